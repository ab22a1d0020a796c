"""Waiting for a condition, always with a deadline: shared by the test
scripts (the ui's tests, the wine ui test, the virtual machine rig)."""
import time


def wait_until(what, check, timeout, step=0.05, error=AssertionError):
    """Calls `check` every `step` seconds until it returns something true,
    and returns that; raises `error` once `timeout` seconds have passed."""
    end = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            raise error("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(step)
