"""Interruptions during a transfer: a progress callback that raises, Ctrl-C
(SIGINT to the process, once or twice) and _thread.interrupt_main() all
reach the caller only after the library's call has ended; the transfer
object is unlinked and released once, after that; the Scanner stays usable
and the files hold complete transfers."""
import _thread
import os
import signal
import threading
import time

import pytest

import scanlink
from conftest import q580_program

PROGRAM = q580_program(20000)

# Every third block of the program row's 928 answered 5 ms late (well
# within the 50 ms reply window): a transfer then lasts over a second,
# long enough to be interrupted mid-way on any machine.
SLOW = ["--fault"] + ["%s#%d:delay=5" % (command, n)
                      for command in ("WriteData", "ReadData") for n in range(3, 929, 3)]


class Boom(Exception):
    pass


@pytest.fixture
def calls(monkeypatch):
    """(name, first argument, result, monotonic time) of every finished
    ObWrite, ObRead, ObOffLink and ReleaseObj call, in the order they
    ended; for the transfers, the percent cell's value at the end too."""
    log = []

    def wrap(name):
        real = getattr(scanlink, name)

        def call(*args):
            result = real(*args)
            cell = args[-1]._obj.value if name in ("_ObWrite", "_ObRead") else None
            log.append({"name": name, "handle": args[0], "result": result, "cell": cell,
                        "at": time.monotonic()})
            return result

        monkeypatch.setattr(scanlink, name, call)

    for name in ("_ObWrite", "_ObRead", "_ObOffLink", "_ReleaseObj"):
        wrap(name)
    return log


def _fire(how, senders):
    if how == "progress raises":
        raise Boom("from the progress callback")

    def send():
        if how == "interrupt_main":
            _thread.interrupt_main()
        else:
            for _ in range(2 if how == "SIGINT twice" else 1):
                os.kill(os.getpid(), signal.SIGINT)
                time.sleep(0.01)

    sender = threading.Thread(target=send, daemon=True)
    senders.append(sender)
    sender.start()


def _interrupting(how, fired, senders):
    """A progress callback that sets off `how` once the transfer is under
    way; fired gets (percent, time) then."""
    def progress(percent):
        if fired and how == "progress raises":
            pytest.fail("progress called again after it raised")
        if fired or percent < 5:
            return
        fired.append((percent, time.monotonic()))
        _fire(how, senders)
    return progress


def _one(log, name, handle):
    found = [c for c in log if c["name"] == name and c["handle"] == handle]
    assert len(found) == 1, "%s called %d times for the object" % (name, len(found))
    return found[0]


def _attempts(attempt, tries=3):
    """Runs attempt(folder) until one returns True. An attempt returns False
    when the library itself failed a transfer (a busy machine can make it
    miss a 50 ms reply window), after checking what holds all the same."""
    for n in range(tries):
        if attempt(n):
            return
    pytest.fail("the library's transfers failed in all %d attempts (a busy machine?)" % tries)


@pytest.mark.parametrize(
    "operation, how",
    [
        ("write", "progress raises"),
        ("read", "progress raises"),
        ("write", "SIGINT"),
        ("read", "SIGINT twice"),
        ("write", "interrupt_main"),
        ("read", "interrupt_main"),
    ],
)
def test_interruption_reaches_the_caller_after_the_transfer_ended(device, tmp_path, calls, operation, how):
    source = tmp_path / "program.bin"
    source.write_bytes(PROGRAM)
    old = b"the user's old upload"
    expected = Boom if how == "progress raises" else KeyboardInterrupt

    def attempt(n):
        port = device("Q580", *SLOW)
        folder = tmp_path / ("attempt-%d" % n)
        folder.mkdir()
        upload = folder / "upload.bin"
        upload.write_bytes(old)
        fired, senders = [], []
        del calls[:]
        with scanlink.Scanner(port, model="Q580") as scanner:
            handle = scanner._obj.handle
            if operation == "read":
                try:
                    scanner.write(0, source)
                except scanlink.ScanError:
                    return False
                del calls[:]
            with pytest.raises(expected):
                if operation == "write":
                    scanner.write(0, source, progress=_interrupting(how, fired, senders))
                else:
                    scanner.read(0, upload, progress=_interrupting(how, fired, senders))
            returned = time.monotonic()
            for sender in senders:
                sender.join(10)
            transfer = _one(calls, "_ObWrite" if operation == "write" else "_ObRead", handle)
            assert fired and fired[0][0] < 100, "the interruption did not come mid-transfer: %s" % fired
            assert fired[0][1] < transfer["at"] <= returned, "returned before the library's call ended"
            assert not [c for c in calls if c["name"] != transfer["name"]], "unlinked or released during the transfer"
            assert source.read_bytes() == PROGRAM
            assert [p.name for p in folder.iterdir()] == ["upload.bin"], "a backup was left behind"
            if not transfer["result"]:
                assert upload.read_bytes() == old, "a failed upload did not restore the PC file"
                return False
            assert transfer["cell"] == 100

            # The same object carries on; the files hold whole transfers.
            check = tmp_path / ("check-%d.bin" % n)
            try:
                scanner.read(0, check)
            except scanlink.ScanError:
                return False
        got = (upload if operation == "read" else check).read_bytes()
        assert got[64:len(PROGRAM)] == PROGRAM[64:] and not any(got[len(PROGRAM):])
        offlink, release = _one(calls, "_ObOffLink", handle), _one(calls, "_ReleaseObj", handle)
        assert transfer["at"] < offlink["at"] <= release["at"]
        return True

    _attempts(attempt)


def test_ctrl_c_out_of_the_with_block_unlinks_and_releases_once_after_the_transfer(device, tmp_path, calls):
    source = tmp_path / "program.bin"
    source.write_bytes(PROGRAM)

    def attempt(n):
        port = device("Q580", *SLOW)
        fired, senders = [], []
        del calls[:]
        with pytest.raises(KeyboardInterrupt):
            with scanlink.Scanner(port, model="Q580") as scanner:
                handle = scanner._obj.handle
                scanner.write(0, source, progress=_interrupting("SIGINT", fired, senders))
                pytest.fail("the interrupted write returned normally")
        write = _one(calls, "_ObWrite", handle)
        offlink, release = _one(calls, "_ObOffLink", handle), _one(calls, "_ReleaseObj", handle)
        assert fired[0][1] < write["at"] < offlink["at"] <= release["at"]
        if not write["result"]:
            return False
        assert write["cell"] == 100
        # The port was given back: a new link sees the whole program.
        copy = tmp_path / ("copy-%d.bin" % n)
        try:
            with scanlink.Scanner(port, model="Q580") as scanner:
                scanner.read(0, copy)
        except scanlink.ScanError:
            return False
        got = copy.read_bytes()
        assert got[64:len(PROGRAM)] == PROGRAM[64:]
        return True

    _attempts(attempt)


def test_sigint_handler_is_put_back_and_sees_the_held_interrupt(device, tmp_path):
    port = device("Q580", *SLOW)
    source = tmp_path / "program.bin"
    source.write_bytes(PROGRAM)
    seen = []

    def handler(signum, frame):
        seen.append(signum)

    previous = signal.signal(signal.SIGINT, handler)
    try:
        with scanlink.Scanner(port, model="Q580") as scanner:
            fired, senders = [], []
            scanner.write(0, source, progress=_interrupting("SIGINT", fired, senders))  # the handler does not raise
            assert signal.getsignal(signal.SIGINT) is handler
            assert seen == [signal.SIGINT]
    finally:
        signal.signal(signal.SIGINT, previous)


def test_a_transfer_past_its_deadline_is_abandoned_not_released(device, tmp_path, calls, monkeypatch):
    port = device("Q580", *SLOW)
    source = tmp_path / "program.bin"
    source.write_bytes(PROGRAM)
    monkeypatch.setattr(scanlink, "_transfer_deadline", lambda baud: 0.3)
    with scanlink.Scanner(port, model="Q580") as scanner:
        handle = scanner._obj.handle
        started = time.monotonic()
        with pytest.raises(scanlink.ScanError) as late:
            scanner.write(0, source)
        assert time.monotonic() - started < 5
        assert late.value.number == -1 and "did not end" in late.value.message
        with pytest.raises(RuntimeError):
            scanner.delete(1)
    obj, cell, worker = scanlink._abandoned[-1]
    try:
        assert obj.handle == handle
        worker.join(120)
        assert not worker.is_alive()
        assert [c["name"] for c in calls if c["handle"] == handle] == ["_ObWrite"], \
            "an abandoned object was unlinked or released"
    finally:
        if not worker.is_alive():
            scanlink._abandoned.pop()
            scanlink._ObOffLink(handle)
            obj.close()
