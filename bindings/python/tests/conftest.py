"""A scansim per test: the emulator on a pseudo-terminal reached through a
link in the test's folder. SCANSIM names the program (default: scansim on
PATH)."""
import os
import shutil
import subprocess
import time

import pytest


def _scansim():
    program = os.environ.get("SCANSIM") or shutil.which("scansim")
    if not program:
        pytest.fail("scansim not found: set SCANSIM or put it on PATH")
    return program


@pytest.fixture
def device(tmp_path):
    """device(model, *options) starts an emulator and gives its port."""
    started = []

    def start(model="Q580", *options):
        port = tmp_path / ("port-%d" % len(started))
        store = tmp_path / ("store-%d" % len(started))
        proc = subprocess.Popen([_scansim(), model, "--store", str(store), "--link", str(port), *options],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        started.append(proc)
        deadline = time.monotonic() + 10
        while not port.exists():
            if proc.poll() is not None or time.monotonic() > deadline:
                pytest.fail("scansim did not start: %s" % proc.stderr.read().decode(errors="replace"))
            time.sleep(0.02)
        return str(port)

    yield start
    for proc in started:
        proc.terminate()
        proc.wait(timeout=10)


def q580_program(size):
    """A Q580 program file: the device's head format, then patterned bytes."""
    head = bytearray(64)
    head[0:12] = b"\x55\xaaVelmorQ580"
    head[12:39] = b" " * 27
    head[40], head[44], head[46], head[48], head[50] = 0x80, 1, 1, 0x15, 0x01
    body = bytearray()
    x = 0x12345678
    for _ in range(size - 64):
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        body.append(x & 0xFF)
    return bytes(head + body)
