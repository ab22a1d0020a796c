"""The binding's message table against Ferrix's own (kErrorTexts, in
transfer/src): the same numbers with the same texts, character for
character, since ScanError finds a message's number by its text."""
import pathlib
import re

import pytest

import scanlink

SOURCES = pathlib.Path(__file__).resolve().parents[3] / "transfer" / "src"
ESCAPES = {"\\\\": "\\", '\\"': '"', "\\'": "'"}


def ferrix_table(text):
    block = re.search(r"kErrorTexts\[\]\s*=\s*\{(.*?)\n\};", text, re.S)
    assert block, "no kErrorTexts table"
    rows = re.findall(r'\{\s*(0[xX][0-9A-Fa-f]+|\d+)\s*,\s*u"((?:[^"\\]|\\.)*)"\s*\}', block.group(1))
    assert len(rows) == block.group(1).count('u"'), "a row of kErrorTexts was not understood"
    table = {}
    for number, message in rows:
        for escape in re.findall(r"\\.", message):
            assert escape in ESCAPES, "escape %s in a message: extend ESCAPES" % escape
        table[int(number, 0)] = re.sub(r"\\.", lambda m: ESCAPES[m.group(0)], message)
    return table


def test_the_message_table_is_ferrix_own():
    holders = [p for p in sorted(SOURCES.glob("*.[ch]pp")) if "kErrorTexts[]" in p.read_text(encoding="utf-8")]
    if len(holders) != 1:
        pytest.fail("not one file in %s defines kErrorTexts: %s" % (SOURCES, holders))
    ferrix = ferrix_table(holders[0].read_text(encoding="utf-8"))
    assert len(ferrix) >= 29
    ours = {number: message for message, number in scanlink._MESSAGE_NUMBERS.items()}
    assert len(ours) == len(scanlink._MESSAGE_NUMBERS), "two messages share a number"
    assert ours == ferrix


def test_the_table_reader_takes_hex_numbers_and_escapes():
    sample = 'constexpr ErrorText kErrorTexts[] = {\n    {7, u"Can\'t not open file!"},\n' \
             '    {0x8A, u"Say \\"hi\\"\\\\"},\n};\n'
    assert ferrix_table(sample) == {7: "Can't not open file!", 0x8A: 'Say "hi"\\'}
