"""`scanlink.exe ui` under wine, driven over HTTP from this machine: the
Windows build's web server (cpp-httplib's single header, Winsock) with the
native emulator on a pseudo-terminal that the wine prefix knows as a COM
port, as tests/windows/wine_e2e.sh runs the command line.

The server is started as a user starts it (`ui --no-browser --port COMn
--jobs DIR`); the test reads the address it prints, takes its token (sent as
Authorization: Bearer, where the session cookie of old is refused), finds
the port in /api/ports, sees a port outside the one offered refused by both
pages (and a field of another kind), lists the scanner's files, writes a
program file through
/api/scanner/write and follows /api/events until the operation is done, then
compares what the emulator stored with the bytes sent. Ctrl-C (SIGINT to the
wine process, which wine turns into the console's Ctrl-C event) ends the
server, which must then exit 0 on its own.

usage: wine_ui.py SCANSIM SCANLINK_EXE PROGRAM_MAKER COM_NUMBER WORK_DIR RUNNER...
RUNNER is the command that runs a Windows program (wine_run.sh ARCH).
Environment: WINEPREFIX. Exits 77 (skipped) when wine cannot run ARCH here
or runs it through qemu-i386, or when the native scansim has not been built
and SCAN_WINE_E2E_REQUIRED is not set.
"""
import http.client
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pysupport"))
import waiting  # noqa: E402

SKIP = 77
# A program start under wine takes seconds, through qemu-i386 tens of them.
START_DEADLINE = 180
# A write of the program file takes some seconds natively; under emulation
# and on a loaded machine, minutes.
OP_DEADLINE = 300
HTTP_TIMEOUT = 120
STOP_DEADLINE = 60
# Q580's program region (index 0): what the scanner holds, head, body and
# zeros after it.
Q580_PROGRAM_REGION = 237568
PROGRAM_SIZE = 150000
HEAD = 64


class Failed(Exception):
    pass


def log(text):
    print(text, flush=True)


def wait_until(what, check, timeout, step=0.1):
    return waiting.wait_until(what, check, timeout, step, error=Failed)


class Http:
    """Plain HTTP/1.1 to the server, a new connection per request."""

    def __init__(self, host, port):
        self.host, self.port = host, port
        self.token = None

    def auth(self):
        return {"Authorization": "Bearer " + self.token} if self.token else {}

    def request(self, method, path, body=None, headers=None, timeout=HTTP_TIMEOUT):
        connection = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        all_headers = self.auth()
        all_headers.update(headers or {})
        connection.request(method, path, body=body, headers=all_headers)
        response = connection.getresponse()
        data = response.read()
        connection.close()
        return response, data

    def json(self, method, path, body=None, headers=None, expect=200):
        response, data = self.request(method, path, body, headers)
        if response.status != expect:
            raise Failed("%s %s: %d %s, expected %d" % (method, path, response.status, data[:500], expect))
        return json.loads(data)


class Events:
    """GET /api/events, read on a thread of its own: (name, data) pairs."""

    def __init__(self, client):
        self.queue = queue.Queue()
        self.connection = http.client.HTTPConnection(client.host, client.port, timeout=HTTP_TIMEOUT)
        self.connection.request("GET", "/api/events", headers=client.auth())
        self.response = self.connection.getresponse()
        if self.response.status != 200:
            raise Failed("GET /api/events: %d" % self.response.status)
        content_type = self.response.getheader("Content-Type", "")
        if not content_type.startswith("text/event-stream"):
            raise Failed("GET /api/events: Content-Type %s" % content_type)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        name, data = None, []
        try:
            while True:
                line = self.response.fp.readline()
                if not line:
                    break
                line = line.decode("utf-8").rstrip("\r\n")
                if line.startswith("event:"):
                    name = line[6:].strip()
                elif line.startswith("data:"):
                    data.append(line[5:].strip())
                elif line == "":
                    if name and data:
                        self.queue.put((name, json.loads("\n".join(data))))
                    name, data = None, []
        except (OSError, ValueError) as e:
            self.queue.put(("error", {"error": str(e)}))
        self.queue.put(None)  # the stream ended

    def until(self, what, match, timeout):
        """The first event for which match(name, data) is true."""
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise Failed("timed out after %.0f s waiting for %s" % (timeout, what))
            try:
                item = self.queue.get(timeout=left)
            except queue.Empty:
                continue
            if item is None:
                raise Failed("the event stream ended while waiting for %s" % what)
            if match(*item):
                return item

    def ended(self, timeout):
        """Whether the stream ends (the server closes it) within `timeout`."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                if self.queue.get(timeout=max(0.01, end - time.monotonic())) is None:
                    return True
            except queue.Empty:
                pass
        return False

    def close(self):
        try:
            self.connection.sock.close()
        except (OSError, AttributeError):
            pass


def main():
    if len(sys.argv) < 7:
        print(__doc__, file=sys.stderr)
        return 2
    scansim, scanlink, maker, work = (os.path.abspath(a) for a in (sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[5]))
    com = sys.argv[4]
    runner = sys.argv[6:]
    if os.path.exists(runner[0]):
        runner[0] = os.path.abspath(runner[0])
    port_name = "COM" + com

    if not os.access(scansim, os.X_OK):
        log("wine_ui: no native emulator at %s (build the dev preset's scansim first)" % scansim)
        return 1 if os.environ.get("SCAN_WINE_E2E_REQUIRED") == "1" else SKIP
    prefix = os.environ.get("WINEPREFIX")
    if not prefix:
        log("wine_ui: WINEPREFIX is not set (use the windows test presets)")
        return 2
    mode = subprocess.run(runner + ["--mode"], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=120).stdout.strip()
    if mode == "none":
        log("wine_ui: wine cannot run these programs here")
        return SKIP
    if mode == "x86-qemu":
        # The server's threads meet the fault of 32-bit wine through
        # qemu-i386 (tests/windows/NOTES.md): "wine client error", "stack
        # smashing detected", before or at its first request.
        log("wine_ui: SKIPPED through qemu-i386 (32-bit wine breaks there with the server's threads)")
        return SKIP

    port_link = os.path.join(prefix, "ports", "com" + com)

    def registered():
        try:
            return os.readlink(os.path.join(prefix, "dosdevices", "com" + com)) == port_link
        except OSError:
            return False

    if not registered():
        # The runner makes the prefix ready (and registers the ports) on its
        # first program.
        subprocess.run(runner + ["cmd", "/c", "exit"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=600)
    if not registered():
        log("wine_ui: %s is not registered in %s (tests/windows/wine_prefix.sh registers it)" % (port_name, prefix))
        return 1

    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.join(work, "store"))
    os.makedirs(os.path.dirname(port_link), exist_ok=True)
    os.chdir(work)

    program_path = os.path.join(work, "program.bin")
    subprocess.run([sys.executable, maker, program_path, str(PROGRAM_SIZE)], check=True, timeout=120)
    with open(program_path, "rb") as f:
        program = f.read()

    # A wineserver started here keeps its output off the test's: it takes
    # the terminal as its controlling one and reports each hang-up of the
    # emulator. It ends by itself once its last program has.
    subprocess.run(["/usr/lib/wine/wineserver"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60)

    sim = server = events = scratch = None
    sim_log = open("scansim.log", "w")
    server_err_path = os.path.join(work, "scanlink-ui.err")
    server_err = open(server_err_path, "w")
    failures = []
    try:
        if os.path.lexists(port_link):
            os.remove(port_link)
        sim = subprocess.Popen([scansim, "Q580", "--store", "store", "--link", port_link, "--still-clock", "-v"],
                               stdin=subprocess.DEVNULL, stdout=sim_log, stderr=subprocess.STDOUT)
        wait_until("scansim's terminal at " + port_link, lambda: os.path.islink(port_link) or sim.poll() is not None,
                   timeout=10)
        if sim.poll() is not None:
            raise Failed("scansim exited with %d" % sim.returncode)

        # Its own process group: whatever it leaves running at the end goes
        # with one signal. Its standard input stays open (a console program
        # whose input ends goes on; the pipe is closed at the end).
        # Two jobs (one alone would lock the pages to the station).
        os.makedirs(os.path.join(work, "jobs"), exist_ok=True)
        for name in ("a.toml", "b.toml"):
            with open(os.path.join(work, "jobs", name), "w") as f:
                f.write('model = "Q580"\n[[write]]\nindex = 0\nfile = "../program.bin"\n')
        log("+ scanlink ui --no-browser --port %s --jobs jobs" % port_name)
        server = subprocess.Popen(runner + [scanlink, "ui", "--no-browser", "--port", port_name, "--jobs", "jobs"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=server_err,
                                  start_new_session=True)
        lines = queue.Queue()

        def read_lines():
            for raw in server.stdout:
                lines.put(raw.decode("utf-8", "replace").rstrip("\r\n"))
            lines.put(None)

        threading.Thread(target=read_lines, daemon=True).start()
        url = None
        printed = []
        end = time.monotonic() + START_DEADLINE
        while url is None:
            try:
                line = lines.get(timeout=max(0.01, end - time.monotonic()))
            except queue.Empty:
                raise Failed("scanlink ui printed no address within %d s" % START_DEADLINE)
            if line is None:
                raise Failed("scanlink ui ended (%s) before printing its address" % server.poll())
            printed.append(line)
            log(line)
            if line.startswith("scanlink ui: http://"):
                url = line.split(": ", 1)[1]
        prefix_text = "http://127.0.0.1:"
        if not url.startswith(prefix_text) or "/?token=" not in url:
            raise Failed("unexpected address %s" % url)
        address, token = url[len(prefix_text):].split("/?token=", 1)
        client = Http("127.0.0.1", int(address))

        # No token: refused.
        response, _ = client.request("GET", "/api/state")
        if response.status != 403:
            failures.append("GET /api/state without the token answered %d, not 403" % response.status)

        # The session cookie of old: refused.
        response, _ = client.request("GET", "/api/state", headers={"Cookie": "scanlink_session=" + token})
        if response.status != 403:
            failures.append("GET /api/state with the old session cookie answered %d, not 403" % response.status)
        # The printed address: the page, handed the token; no cookie, no redirect.
        response, page = client.request("GET", "/?token=" + token)
        if response.status != 200 or ('content="%s"' % token).encode() not in page:
            raise Failed("GET /?token=: %d, %d bytes, without the token" % (response.status, len(page)))
        if response.getheader("Set-Cookie") or response.getheader("Location"):
            failures.append("GET /?token=: a cookie %r or a redirect %r" % (response.getheader("Set-Cookie"),
                                                                             response.getheader("Location")))
        client.token = token
        response, _ = client.request("GET", "/api/state")
        if response.status != 200:
            failures.append("GET /api/state with the token as Bearer: %d" % response.status)

        ports = client.json("GET", "/api/ports")["ports"]
        if [p.get("port") for p in ports] != [port_name]:
            raise Failed("GET /api/ports: %s, expected %s alone" % (json.dumps(ports), port_name))

        events = Events(client)
        events.until("the ports event", lambda n, d: n == "ports"
                     and port_name in [p.get("port") for p in d.get("ports", [])], timeout=60)

        page_headers = {"X-Scanlink": "1", "Content-Type": "application/json"}
        # A state-changing request without the pages' header: refused.
        response, _ = client.request("POST", "/api/scanner/files", json.dumps({"port": port_name}),
                                     {"Content-Type": "application/json"})
        if response.status != 403:
            failures.append("POST /api/scanner/files without X-Scanlink answered %d, not 403" % response.status)

        # A port outside the one offered: refused before anything opens it,
        # on either page, and a field of another kind is said to be one.
        outside = "COM1" if port_name != "COM1" else "COM2"
        for path, body in (("/api/scanner/detect", {"port": outside}),
                           ("/api/jobs/dry-run", {"job": "a.toml", "ports": [outside]}),
                           ("/api/station/start", {"job": "a.toml", "ports": [outside]})):
            answer = client.json("POST", path, json.dumps(body), page_headers, expect=400)
            if answer.get("error") != "not a port of this station: " + outside:
                failures.append("POST %s on %s: %s" % (path, outside, json.dumps(answer)))
        answer = client.json("POST", "/api/scanner/detect", json.dumps({"port": 5}), page_headers, expect=400)
        if answer.get("error") != "port must be a string, not a whole number":
            failures.append("POST /api/scanner/detect with a number for the port: %s" % json.dumps(answer))

        listing = client.json("POST", "/api/scanner/files", json.dumps({"port": port_name}), page_headers)
        if not listing.get("ok") or listing.get("model") != "Q580":
            raise Failed("POST /api/scanner/files: %s" % json.dumps(listing))
        first = listing["files"][0]
        if first.get("device_file") != "Q580.EXE" or first.get("size") != Q580_PROGRAM_REGION or first.get("held"):
            failures.append("files: the first row is %s" % json.dumps(first))

        log("+ POST /api/scanner/write?port=%s&index=0 (%d bytes)" % (port_name, len(program)))
        started = client.json("POST", "/api/scanner/write?port=%s&index=0&name=program.bin" % port_name, program,
                              {"X-Scanlink": "1", "Content-Type": "application/octet-stream"}, expect=202)
        op = started["op"]
        _, done = events.until("op %d to end" % op, lambda n, d: n == "op" and d.get("id") == op
                               and d.get("state") in ("done", "failed"), timeout=OP_DEADLINE)
        log("op event: %s" % json.dumps(done))
        if done["state"] != "done" or done.get("kind") != "write" or done.get("port") != port_name:
            raise Failed("the write ended %s" % json.dumps(done))

        # The scanner holds the head Ferrix prepared, then the file's body,
        # zero-filled to the region.
        with open(os.path.join("store", "Q580.EXE"), "rb") as f:
            stored = f.read()
        if len(stored) != Q580_PROGRAM_REGION:
            failures.append("store/Q580.EXE is %d bytes, not %d" % (len(stored), Q580_PROGRAM_REGION))
        if stored[:12] != program[:12]:
            failures.append("store/Q580.EXE's head does not name the model as program.bin's does")
        if stored[HEAD:len(program)] != program[HEAD:]:
            failures.append("store/Q580.EXE does not hold program.bin's body")
        if stored[len(program):].strip(b"\0"):
            failures.append("store/Q580.EXE is not zero-filled after the body")
        listing = client.json("POST", "/api/scanner/files", json.dumps({"port": port_name}), page_headers)
        if not listing["files"][0].get("held"):
            failures.append("files after the write: Q580.EXE is not held: %s" % json.dumps(listing["files"][0]))

        # The server's scratch folder (the op's copy of the file sent lies in
        # it), which it removes when it ends.
        scratch = None
        windows_file = done.get("result", {}).get("file", "")
        if windows_file[:3].upper() == "C:\\":
            parts = windows_file[3:].split("\\")
            folders = [i for i, part in enumerate(parts) if part.startswith("scanlink-ui-")]
            if folders:
                scratch = os.path.join(prefix, "drive_c", *parts[:folders[0] + 1])
        if not scratch or not os.path.isdir(scratch):
            failures.append("no scratch folder of the server found from %r" % windows_file)
            scratch = None

        # Ctrl-C: the server stops, closes the page's event stream and exits 0.
        log("+ Ctrl-C")
        server.send_signal(signal.SIGINT)
        try:
            code = server.wait(timeout=STOP_DEADLINE)
        except subprocess.TimeoutExpired:
            raise Failed("scanlink ui did not end within %d s of Ctrl-C" % STOP_DEADLINE)
        if code != 0:
            failures.append("scanlink ui exited with %d after Ctrl-C" % code)
        if not events.ended(10):
            failures.append("the event stream did not end with the server")
        with open(server_err_path, errors="replace") as f:
            err = f.read()
        if "scanlink ui: stopping" not in err:
            failures.append("no word of the stop on standard error")
        if scratch and os.path.exists(scratch):
            failures.append("the server left its scratch folder %s" % scratch)

        # --demo: its emulators need pseudo-terminals, which Windows lacks; it says so and starts nothing.
        log("+ scanlink ui --demo --no-browser")
        demo = subprocess.run(runner + [scanlink, "ui", "--demo", "--no-browser"], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, errors="replace", timeout=START_DEADLINE)
        if demo.returncode != 1 or "--demo is not available on Windows" not in demo.stderr:
            failures.append("scanlink ui --demo exited with %d: %r" % (demo.returncode, demo.stderr))
    except (Failed, OSError, ValueError, KeyError, subprocess.SubprocessError) as e:
        failures.append(str(e))
    finally:
        if events:
            events.close()
        if server:
            if server.poll() is None:
                # After a failure: Ctrl-C first, so that it cleans up after
                # itself; then whatever is left goes at once.
                server.send_signal(signal.SIGINT)
                try:
                    server.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    pass
            if server.poll() is None:
                try:
                    os.killpg(server.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                try:
                    server.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    failures.append("scanlink ui outlived SIGKILL")
            # Anything of its group still running (a child it started).
            try:
                os.killpg(server.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
            if server.stdin:
                server.stdin.close()
            # What a server that had to be killed could not remove itself.
            if scratch and os.path.isdir(scratch):
                shutil.rmtree(scratch, ignore_errors=True)
        if sim:
            sim.terminate()
            try:
                sim.wait(timeout=10)
            except subprocess.TimeoutExpired:
                sim.kill()
                sim.wait(timeout=10)
        sim_log.close()
        server_err.close()

    with open(server_err_path, errors="replace") as f:
        err = f.read()
    if err:
        log("--- scanlink ui's standard error\n" + err.rstrip())
    if failures:
        for f in failures:
            log("FAILED: " + f)
        with open("scansim.log", errors="replace") as f:
            log("--- scansim log\n" + f.read().rstrip())
        log("wine_ui: %d failure(s)" % len(failures))
        return 1
    log("wine_ui: scanlink ui over %s passed" % port_name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
