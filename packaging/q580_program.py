"""Writes a Q580 program file for the packaging tests: the device's head
format, then patterned bytes.  usage: q580_program.py OUT SIZE"""
import sys

head = bytearray(64)
head[0:12] = b"\x55\xaaVelmorQ580"
head[12:39] = b" " * 27
head[40], head[44], head[46], head[48], head[50] = 0x80, 1, 1, 0x15, 0x01
x, body = 0x12345678, bytearray()
for _ in range(int(sys.argv[2]) - 64):
    x ^= (x << 13) & 0xFFFFFFFF
    x ^= x >> 17
    x ^= (x << 5) & 0xFFFFFFFF
    body.append(x & 0xFF)
with open(sys.argv[1], "wb") as out:
    out.write(head + body)
