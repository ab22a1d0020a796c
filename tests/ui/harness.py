"""What the tests of `scanlink ui` start and use, without a browser: scansim
emulators on pseudo-terminals, the ui server as a separate process as a
user starts it, test files, and the server's live updates read as a page
reads them.

The programs are taken from SCAN_BIN_DIR (default: build/dev/bin under the
source tree).
"""
import glob
import http.client
import json
import os
import queue
import shutil
import signal
import sqlite3
import subprocess
import sys
import threading
import time
import uuid

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
# tests/pysupport: waiting, and testdata (the bytes the tests send) for the tests that import this.
sys.path.insert(0, os.path.join(ROOT, "tests", "pysupport"))
import testdata  # noqa: E402
import waiting  # noqa: E402
BIN = os.path.abspath(os.environ.get("SCAN_BIN_DIR", os.path.join(ROOT, "build", "dev", "bin")))

# Every wait of these tests ends by this many seconds.
DEADLINE = float(os.environ.get("SCAN_UI_DEADLINE", "60"))


# ---- Files ---------------------------------------------------------------------------

def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return str(path)


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def store_snapshot(store):
    """Every file of an emulator's store with its bytes."""
    if not os.path.isdir(store):
        return {}
    return {name: read_file(os.path.join(store, name)) for name in sorted(os.listdir(store))
            if os.path.isfile(os.path.join(store, name))}


def wait_until(what, check, timeout=DEADLINE, step=0.05):
    """Polls `check` until it returns something true, at most `timeout` seconds."""
    return waiting.wait_until(what, check, timeout, step)


# ---- Processes -------------------------------------------------------------------------

class Emulator:
    """`scansim MODEL --store STORE --link LINK -v ARGS...`, its log in NAME.log."""

    def __init__(self, folder, name, model="Q580", args=()):
        self.name = name
        self.link = os.path.join(folder, name)
        self.store = os.path.join(folder, name + "-store")
        self.log_path = os.path.join(folder, name + ".log")
        self.log_file = open(self.log_path, "w")
        self.process = subprocess.Popen([os.path.join(BIN, "scansim"), model, "--store", self.store, "--link", self.link,
                                         "-v"] + list(args), stdin=subprocess.DEVNULL, stdout=self.log_file,
                                        stderr=subprocess.STDOUT)
        wait_until("scansim's link " + self.link,
                   lambda: os.path.islink(self.link) or self.process.poll() is not None, timeout=10)
        assert self.process.poll() is None, "scansim exited: " + self.log()

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def changed(self):
        """Whether the emulator was asked to change anything."""
        text = self.log()
        return any(op in text for op in ("Delete_File", "Write_File", "WriteData", "SetRTC", "DeleteBlock"))

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)
        self.log_file.close()


class UiServer:
    """`scanlink ui --no-browser --port P... [--jobs DIR]`, its address read from the line it prints."""

    def __init__(self, folder, ports, jobs, extra=(), env=None, browser=False):
        self.err_path = os.path.join(folder, "scanlink-ui.err")
        self.err = open(self.err_path, "w")
        args = [os.path.join(BIN, "scanlink"), "ui"] + ([] if browser else ["--no-browser"])
        if jobs:
            args += ["--jobs", str(jobs)]
        for p in ports:
            args += ["--port", p]
        args += list(extra)
        # `env` adds to this environment; a value of None takes a variable out.
        changes = env or {}
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(folder, "data"))
        env.update({k: v for k, v in changes.items() if v is not None})
        for k in [k for k, v in changes.items() if v is None]:
            env.pop(k, None)
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self.err,
                                        text=True, env=env)
        self.temp = temp_folder(env)
        self.lines = []
        lines = queue.Queue()

        def reader():
            for line in self.process.stdout:
                self.lines.append(line)
                lines.put(line)
            lines.put(None)

        threading.Thread(target=reader, daemon=True).start()
        self.url = None
        end = time.monotonic() + 20
        while self.url is None:
            try:
                line = lines.get(timeout=max(0.01, end - time.monotonic()))
            except queue.Empty:
                line = None
            if line is None:
                self.stop()
                raise AssertionError("scanlink ui printed no address: " + self.stderr())
            if line.startswith("scanlink ui: http"):
                self.url = line.split(": ", 1)[1].strip()
        self.base = self.url.split("/?", 1)[0]
        self.port = int(self.base.rsplit(":", 1)[1])
        self.token = self.url.split("token=", 1)[1]
        # The lines printed with the address.
        wait_until("scanlink ui's greeting", lambda: any("Ctrl-C" in line for line in self.lines), timeout=10)

    def auth(self):
        """The headers of a request of this server's own page: its Host and the session's token."""
        return {"Host": "127.0.0.1:%d" % self.port, "Authorization": "Bearer " + self.token}

    def stdout_text(self):
        return "".join(self.lines)

    def stderr(self):
        with open(self.err_path, errors="replace") as f:
            return f.read()

    def events(self, until, timeout=DEADLINE):
        """Reads the live updates as a page does, from the latest state on,
        until `until(name, data)` is true; returns that event's data."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        conn.request("GET", "/api/events", headers=self.auth())
        r = conn.getresponse()
        assert r.status == 200
        end = time.monotonic() + timeout
        name = None
        try:
            while time.monotonic() < end:
                line = r.fp.readline().decode()
                if not line:
                    break
                line = line.rstrip("\n")
                if line.startswith("event: "):
                    name = line[7:]
                elif line.startswith("data: "):
                    data = json.loads(line[6:])
                    if until(name, data):
                        return data
        finally:
            conn.close()
        raise AssertionError("the awaited event did not come within %.0f s" % timeout)

    def wait_op(self, op, timeout=DEADLINE):
        """The end of a scanner page operation: its last `op` event."""
        return self.events(lambda name, d: name == "op" and d.get("id") == op and d.get("state") in ("done", "failed"),
                           timeout)

    def scratch_folders(self):
        """The scratch folders in the temporary folder named by this server's process."""
        return scratch_folders(self.temp, self.process.pid)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)
        # What a server that had to be killed (or was killed by its test)
        # could not remove itself.
        for folder in self.scratch_folders():
            shutil.rmtree(folder, ignore_errors=True)
        self.err.close()


def processes_naming(text):
    """The command lines of the processes whose arguments hold `text`."""
    found = []
    for pid in os.listdir("/proc"):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                words = f.read()
        except OSError:
            continue
        if text.encode() in words:
            found.append(words.replace(b"\0", b" ").decode(errors="replace"))
    return found


def temp_folder(env):
    """The temporary folder that a program started with `env` uses."""
    for name in ("TMPDIR", "TMP", "TEMP", "TEMPDIR"):
        if env.get(name):
            return env[name]
    return "/tmp"


def scratch_folders(temp, pid):
    """The ui scratch folders in `temp` named by process `pid`."""
    return sorted(glob.glob(os.path.join(glob.escape(temp), "scanlink-ui-%d-*" % pid)))


def scanlink(*args, timeout=60):
    """scanlink run to its end; its exit code, standard output and error."""
    r = subprocess.run([os.path.join(BIN, "scanlink")] + list(args), stdin=subprocess.DEVNULL, capture_output=True,
                       text=True, timeout=timeout)
    return r


# ---- Histories of many units ---------------------------------------------------------------

def new_history(folder, db):
    """An empty history file `db` of the schema scanlink makes: made by one write on an emulator, its
    record then removed."""
    emu = Emulator(folder, "history-maker")
    data = write_file(os.path.join(folder, "history-maker.bin"), testdata.program_file(2000, 1))
    try:
        r = scanlink("--port", emu.link, "--history", db, "write", "0", data)
        assert r.returncode == 0, r.stderr
    finally:
        emu.stop()
    with sqlite3.connect(db) as con:
        con.execute("DELETE FROM records")
        con.execute("DELETE FROM units")
    con.close()


def add_units(db, units):
    """Adds to the history file `db` one single write for each unit given as a dict (time_utc, station,
    port, port_by_path, ok, seconds, error): a record each, which the file's trigger makes a unit."""
    with sqlite3.connect(db) as con:
        for u in units:
            con.execute("INSERT INTO records (uuid, time_utc, station, operator, command, port, port_by_path, model,"
                        " file_index, device_file, ok, error, tries, seconds) VALUES (?, ?, ?, 'ana', 'write', ?, ?,"
                        " 'Q580', 0, 'Q580.EXE', ?, ?, 1, ?)",
                        (str(uuid.uuid4()), u["time_utc"], u["station"], u["port"], u.get("port_by_path", ""),
                         1 if u["ok"] else 0, u.get("error", "" if u["ok"] else "no answer"), u.get("seconds", 2.0)))
    con.close()


def three_cradles():
    """The units of a small known history: station line-1, three cradles of 30 single writes each on
    2026-12-01..03 (ten a day each). Cradle 1 failed ten (its units 0-9), cradle 3 one (its unit 0),
    cradle 2 none; a unit took 3, 7, 11, 15, 19 or 23 s (3 + 4 * (its number % 6))."""
    units = []
    for c in (1, 2, 3):
        for i in range(30):
            failed = (c == 1 and i < 10) or (c == 3 and i == 0)
            units.append({"time_utc": "2026-12-0%dT08:%02d:%02d.000Z" % (1 + i % 3, c * 10 + i // 3, i),
                          "station": "line-1", "port": "/dev/ttyUSB%d" % c,
                          "port_by_path": "/dev/serial/by-path/cradle-%d" % c, "ok": not failed,
                          "error": "no answer" if failed else "", "seconds": 3.0 + 4 * (i % 6)})
    return units
