"""The error constants of the public headers, read from the headers
themselves (wirelane.h, ferrix.h), so that a binding's table is checked
against the real thing and not against a copy."""
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[3]
HEADERS = (ROOT / "link" / "include" / "wirelane.h", ROOT / "transfer" / "include" / "ferrix.h")

_ENUM = re.compile(r"\benum\s+(\w+)\s*\{(.*?)\};", re.S)
_ENTRY = re.compile(r"^\s*(\w+)\s*=\s*(0[xX][0-9A-Fa-f]+|\d+)\s*,?\s*$")


def enum_constants(text, enums=("WirelaneError", "WirelaneDeviceError", "FerrixError")):
    """{name: value} of the named enums in a header's text; every line of
    them that is neither a comment nor an entry fails the read."""
    found = {}
    for name, body in _ENUM.findall(text):
        if name not in enums:
            continue
        body = re.sub(r"/\*.*?\*/", "", body, flags=re.S)
        for line in body.splitlines():
            if not line.strip():
                continue
            entry = _ENTRY.match(line)
            assert entry, "a line of enum %s was not understood: %r" % (name, line)
            assert entry.group(1) not in found, "%s named twice" % entry.group(1)
            found[entry.group(1)] = int(entry.group(2), 0)
    return found


def header_constants():
    constants = {}
    for header in HEADERS:
        constants.update(enum_constants(header.read_text(encoding="utf-8")))
    return constants
