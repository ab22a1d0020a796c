"""The error constants of both bindings (this package and
bindings/dotnet/Scanlink.cs) against the ones of wirelane.h and ferrix.h,
read from the headers: the same names with the same values, none missing
and none extra."""
import re

import scanlink
from header_names import ROOT, header_constants

CSHARP = ROOT / "bindings" / "dotnet" / "Scanlink.cs"
PREFIXES = ("WIRELANE_", "FERRIX_")


def csharp_constants(text):
    """{name: value} of the `public const int` constants of class ErrorCodes."""
    block = re.search(r"public static class ErrorCodes\s*\{(.*?)\n    \}", text, re.S)
    assert block, "no class ErrorCodes in Scanlink.cs"
    body = block.group(1)
    rows = re.findall(r"public const int (\w+) = (0x[0-9A-Fa-f]+|\d+);", body)
    assert len(rows) == body.count("public const"), "a constant of ErrorCodes was not understood"
    return {name: int(value, 0) for name, value in rows}


def test_the_headers_have_every_number():
    names = header_constants()
    assert len(names) == 6 + 16 + 9
    assert sorted(v for n, v in names.items() if n.startswith("FERRIX_")) == list(range(6, 15))
    assert sorted(v for n, v in names.items() if n.startswith("WIRELANE_DEVICE_")) == list(range(0x81, 0x91))


def test_python_constants_are_the_headers():
    ours = {name: getattr(scanlink, name) for name in dir(scanlink) if name.startswith(PREFIXES)}
    assert ours == header_constants()


def test_csharp_constants_are_the_headers():
    assert csharp_constants(CSHARP.read_text(encoding="utf-8")) == header_constants()


def test_the_csharp_reader_catches_a_wrong_table():
    sample = ("    public static class ErrorCodes\n    {\n        public const int FERRIX_ERROR_OPEN_FILE = 7;\n"
              "        public const int WIRELANE_DEVICE_FAIL = 0x8E;\n    }\n")
    assert csharp_constants(sample) == {"FERRIX_ERROR_OPEN_FILE": 7, "WIRELANE_DEVICE_FAIL": 0x8E}
    wrong = sample.replace("= 7;", "= 8;")
    assert csharp_constants(wrong) != header_constants()
