"""The binding's message table against Ferrix's own (kErrorTexts, in
transfer/src): the same numbers with the same texts, character for
character, since ScanError finds the number of a message of Ferrix's own
by its text. The link's numbers and the device's codes come from GetError
instead, so every other row must be one of wirelane.h's constants."""
import pathlib
import re

import pytest

import scanlink
from header_names import enum_constants, header_constants

SOURCES = pathlib.Path(__file__).resolve().parents[3] / "transfer" / "src"
ESCAPES = {"\\\\": "\\", '\\"': '"', "\\'": "'"}


def ferrix_table(text, names):
    """{number: message} of kErrorTexts; a row's number may be a literal or
    one of `names` (the headers' constants)."""
    block = re.search(r"kErrorTexts\[\]\s*=\s*\{(.*?)\n\};", text, re.S)
    assert block, "no kErrorTexts table"
    rows = re.findall(r'\{\s*(0[xX][0-9A-Fa-f]+|\d+|[A-Z][A-Z0-9_]*)\s*,\s*u"((?:[^"\\]|\\.)*)"\s*\}',
                      block.group(1))
    assert len(rows) == block.group(1).count('u"'), "a row of kErrorTexts was not understood"
    table = {}
    for number, message in rows:
        for escape in re.findall(r"\\.", message):
            assert escape in ESCAPES, "escape %s in a message: extend ESCAPES" % escape
        if number[0].isdigit():
            value = int(number, 0)
        else:
            assert number in names, "kErrorTexts names %s, which no header defines" % number
            value = names[number]
        assert value not in table, "kErrorTexts has two rows for %d" % value
        table[value] = re.sub(r"\\.", lambda m: ESCAPES[m.group(0)], message)
    return table


def test_the_message_table_is_ferrix_own():
    holders = [p for p in sorted(SOURCES.glob("*.[ch]pp")) if "kErrorTexts[]" in p.read_text(encoding="utf-8")]
    if len(holders) != 1:
        pytest.fail("not one file in %s defines kErrorTexts: %s" % (SOURCES, holders))
    names = header_constants()
    ferrix = ferrix_table(holders[0].read_text(encoding="utf-8"), names)
    assert len(ferrix) >= 29
    ours = {number: message for message, number in scanlink._MESSAGE_NUMBERS.items()}
    assert len(ours) == len(scanlink._MESSAGE_NUMBERS), "two messages share a number"
    own = {value for name, value in names.items() if name.startswith("FERRIX_")}
    assert ours == {number: message for number, message in ferrix.items() if number in own}
    # Every other message is shown for a value of GetError, which gives the number.
    link = {value for name, value in names.items() if name.startswith("WIRELANE_")}
    assert set(ferrix) - own <= link, "a message of kErrorTexts has a number neither header names"


def test_the_table_reader_takes_hex_numbers_names_and_escapes():
    sample = 'constexpr ErrorText kErrorTexts[] = {\n    {7, u"Can\'t not open file!"},\n' \
             '    {0x8A, u"Say \\"hi\\"\\\\"},\n    {WIRELANE_ERROR_SEND, u"Transfer fail!"},\n};\n'
    assert ferrix_table(sample, {"WIRELANE_ERROR_SEND": 4}) == {
        7: "Can't not open file!", 0x8A: 'Say "hi"\\', 4: "Transfer fail!"}
    with pytest.raises(AssertionError, match="no header defines"):
        ferrix_table(sample, {})


def test_the_header_reader_refuses_what_it_does_not_understand():
    assert enum_constants("enum FerrixError {\n    /** six */\n    FERRIX_A = 6,\n    FERRIX_B = 0x0E\n};") == {
        "FERRIX_A": 6, "FERRIX_B": 14}
    with pytest.raises(AssertionError, match="not understood"):
        enum_constants("enum FerrixError {\n    FERRIX_A = 6, FERRIX_B = 7\n};")
    with pytest.raises(AssertionError, match="not understood"):
        enum_constants("enum FerrixError {\n    FERRIX_A = FERRIX_B + 1\n};")
