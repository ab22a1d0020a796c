"""The bytes the test scripts send to scanners: patterned data and Q580
program files, shared by the ui's tests and the central history test. The
same bytes as the C++ end-to-end tests' pattern() and programFile()
(tests/e2e/e2e_support.hpp) for the same size, salt and match code."""

# What makes bytes a Q580 program: its head's model text, the program mark
# and the match code (two bytes, low first) followed by six zero bytes.
Q580_MODEL_TEXT = b"\x55\xaaVelmorQ580"


def pattern(size, salt):
    """Deterministic bytes (a bytearray): xorshift32 from salt * 2654435761 + 1."""
    x = (salt * 2654435761 + 1) & 0xFFFFFFFF
    out = bytearray(size)
    for i in range(size):
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        out[i] = x & 0xFF
    return out


def stamp_program_head(data, match0=0x0015):
    """Makes `data` (a bytearray of at least 56 bytes) a Q580 program in
    place, its other bytes kept; returns it."""
    data[0:12] = Q580_MODEL_TEXT
    data[40] = 0x80
    data[48] = match0 & 0xFF
    data[49] = match0 >> 8
    data[50:56] = bytes(6)
    return data


def program_file(size, salt, match0=0x0015):
    """A Q580 program: a head with the model text and a match code, then a body."""
    return bytes(stamp_program_head(pattern(size, salt), match0))
