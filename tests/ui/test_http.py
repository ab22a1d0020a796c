"""scanlink ui over plain HTTP: who may drive it (the session token, the Host
header, the origin of a change), what the browser can never name (a path),
the limits on what it sends, and a burst of bad requests during a transfer.

Every request goes to the loopback address.
"""
import hashlib
import http.client
import json
import os
import re
import select
import signal
import socket
import subprocess
import time
import urllib.parse

import pytest

from harness import (BIN, DEADLINE, Emulator, UiServer, read_file, scanlink, wait_until, write_file)
from testdata import program_file  # tests/pysupport, on the path by harness


def request(server, method, path, body=None, headers=None, host=None, cookie=True, token=None):
    """One request on a connection of its own: (status, headers, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=DEADLINE)
    h = {"Host": host or "127.0.0.1:%d" % server.port}
    if cookie:
        h["Cookie"] = "scanlink_session=" + server.token
    if token:
        path += ("&" if "?" in path else "?") + "token=" + token
    if method == "POST":
        h.setdefault("X-Scanlink", "1")
        h["Origin"] = "http://" + h["Host"]
    h.update(headers or {})
    h = {k: v for k, v in h.items() if v is not None}
    if isinstance(body, (dict, list)):
        body = json.dumps(body).encode()
        h.setdefault("Content-Type", "application/json")
    conn.request(method, path, body=body, headers=h)
    r = conn.getresponse()
    data = r.read()
    conn.close()
    return r.status, dict(r.getheaders()), data


def start_write(server, port, data, index=0, name="p.bin"):
    """A Scanner page write of `data` to `port`: the operation's number."""
    status, _, body = request(server, "POST", "/api/scanner/write?port=%s&index=%d&name=%s" % (port, index, name), data,
                              headers={"Content-Type": "application/octet-stream"})
    assert status == 202, body
    return json.loads(body)["op"]


@pytest.fixture
def station(tmp_path):
    jobs = tmp_path / "jobs"
    jobs.mkdir()
    write_file(jobs / "program.bin", program_file(30000, 1))
    (jobs / "load.toml").write_text('model = "Q580"\n[[write]]\nindex = 0\nfile = "program.bin"\n')
    (jobs / "other.toml").write_text('model = "Q580"\n[[write]]\nindex = 0\nfile = "program.bin"\n')
    # A job outside the folder, and a link to it from inside.
    (tmp_path / "outside.toml").write_text('model = "Q580"\n')
    os.symlink(tmp_path / "outside.toml", jobs / "linked.toml")
    emu = Emulator(tmp_path, "q580", args=["--fault", "WriteData#*:delay=2"])
    server = UiServer(tmp_path, [emu.link], str(jobs))
    yield server, emu, tmp_path
    server.stop()
    emu.stop()


def test_the_session_token_is_needed_and_kept_in_a_strict_cookie(station):
    server, emu, _ = station
    status, _, _ = request(server, "GET", "/", cookie=False)
    assert status == 403
    status, _, _ = request(server, "GET", "/api/state", cookie=False)
    assert status == 403
    # The address's token: a cookie, and the address without it.
    status, headers, _ = request(server, "GET", "/", cookie=False, token=server.token)
    assert status == 303
    assert headers["Location"] == "/"
    cookie = headers["Set-Cookie"]
    assert cookie.startswith("scanlink_session=" + server.token + ";")
    assert "HttpOnly" in cookie and "SameSite=Strict" in cookie
    status, headers, body = request(server, "GET", "/")
    assert status == 200 and b"<html" in body.lower()
    assert "frame-ancestors 'none'" in headers["Content-Security-Policy"]
    # A wrong token, or one cut short.
    for wrong in ("0" * 64, server.token[:-1]):
        status, _, _ = request(server, "GET", "/api/state", cookie=False, token=wrong)
        assert status == 403, wrong
        status, _, _ = request(server, "GET", "/api/state", cookie=False,
                               headers={"Cookie": "scanlink_session=" + wrong})
        assert status == 403, wrong


def test_the_pages_modules_are_all_served_as_scripts_the_policy_allows(station):
    """From index.html's entry module through every module it imports: each
    is served (so pages.cmake lists it) as JavaScript under the page's
    policy, needs the session, and builds no address with the token and
    keeps nothing in the browser's storage."""
    server, _, _ = station
    status, _, index = request(server, "GET", "/")
    assert status == 200
    entries = re.findall(rb'<script type="module" src="([^"]+)"></script>', index)
    assert entries == [b"ui.js"], entries
    todo, seen = ["ui.js"], set()
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        seen.add(name)
        status, headers, body = request(server, "GET", "/" + name)
        assert status == 200, name
        assert headers["Content-Type"].startswith("text/javascript"), (name, headers["Content-Type"])
        assert headers["X-Content-Type-Options"] == "nosniff", name
        assert "script-src 'self'" in headers["Content-Security-Policy"], name
        assert request(server, "GET", "/" + name, cookie=False)[0] == 403, name
        for bad in (b"token=", b"localStorage", b"sessionStorage", b"http://", b"https://"):
            assert bad not in body, (name, bad)
        imports = re.findall(rb"^import [^;]*? from '\./([\w-]+\.js)';", body, re.M | re.S)
        imports += re.findall(rb"^import '\./([\w-]+\.js)';", body, re.M)
        todo += [i.decode() for i in imports]
    assert {"ui.js", "state.js", "common.js", "scanner.js", "station.js", "history.js"} <= seen, seen


@pytest.mark.parametrize("host", ["evil.example:%d", "localhost.evil.example:%d", "127.0.0.1:1", "%d"])
def test_a_host_header_that_names_another_server_is_refused(station, host):
    server, emu, _ = station
    host = host % server.port if "%d" in host else host
    status, _, _ = request(server, "GET", "/api/state", host=host)
    assert status == 403
    before = emu.log()
    status, _, _ = request(server, "POST", "/api/scanner/detect", {"port": emu.link}, host=host)
    assert status == 403
    assert emu.log() == before


@pytest.mark.parametrize("headers", [
    {"Origin": "http://evil.example"},
    {"Origin": "http://127.0.0.1:1"},
    {"Origin": "null"},
    {"X-Scanlink": None},  # a plain form or fetch without the page's header
])
def test_a_change_from_another_page_is_refused(station, headers):
    server, emu, _ = station
    before = emu.log()
    for path, body in (("/api/scanner/delete", {"port": emu.link, "index": 0}),
                       ("/api/station/start", {"job": "load.toml"}),
                       ("/api/station/stop", {})):
        status, _, _ = request(server, "POST", path, body, headers=headers)
        assert status == 403, path
    assert emu.log() == before
    # The same change from the page goes through.
    status, _, body = request(server, "POST", "/api/scanner/detect", {"port": emu.link})
    assert status == 200 and json.loads(body)["model"] == "Q580"


def test_the_state_names_the_models_with_a_clock_and_the_default_retries(station):
    server, _, _ = station
    status, _, body = request(server, "GET", "/api/state")
    assert status == 200
    state = json.loads(body)
    assert state["has_clock"] == ["Q580"]
    assert state["retries"] == 2
    assert state["jobs"] == ["load.toml", "other.toml"]


@pytest.mark.parametrize("job", ["../outside.toml", "/etc/passwd", "linked.toml", "..", "load.toml/..",
                                 "sub/load.toml", "load", ".hidden.toml", "missing.toml"])
def test_jobs_are_chosen_by_name_from_the_folder_alone(station, job):
    server, emu, _ = station
    before = emu.log()
    status, _, body = request(server, "POST", "/api/station/start", {"job": job, "ports": [emu.link]})
    assert status == 400, body
    status, _, body = request(server, "POST", "/api/jobs/dry-run", {"job": job, "ports": [emu.link]})
    assert status == 400, body
    assert emu.log() == before
    status, _, body = request(server, "GET", "/api/jobs")
    assert sorted(j["name"] for j in json.loads(body)) == ["load.toml", "other.toml"]


def test_ports_outside_the_stations_list_are_refused(station, tmp_path):
    server, emu, _ = station
    other = Emulator(tmp_path, "other")
    try:
        before = other.log()
        status, _, _ = request(server, "POST", "/api/scanner/detect", {"port": other.link})
        assert status == 400
        status, _, _ = request(server, "POST", "/api/station/start", {"job": "load.toml", "ports": [other.link]})
        assert status == 400
        assert other.log() == before
    finally:
        other.stop()


def test_uploads_are_limited(station):
    server, emu, _ = station
    # More than the largest region and a head: refused by the server.
    status, _, _ = request(server, "POST", "/api/scanner/write?port=%s&index=1" % emu.link, b"\0" * (0x3A000 + 64 + 8192),
                           headers={"Content-Type": "application/octet-stream"})
    assert status == 413
    # Larger than its row (a 2 KiB data file): refused before anything is sent.
    before = emu.log()
    status, _, body = request(server, "POST", "/api/scanner/write?port=%s&index=1&name=big.dat" % emu.link,
                              b"\1" * 4096, headers={"Content-Type": "application/octet-stream"})
    assert status == 202
    op = json.loads(body)["op"]
    end = server.wait_op(op)
    assert end["state"] == "failed"
    assert "4096" in end["error"] or "larger" in end["error"] or "too" in end["error"], end
    assert "WriteData" not in emu.log()[len(before):] and "Write_File" not in emu.log()[len(before):]
    assert not os.path.exists(os.path.join(emu.store, "Q580T.DAT"))


def test_a_burst_of_bad_requests_does_not_disturb_a_transfer(station):
    server, emu, _ = station
    program = program_file(60000, 7)
    op = start_write(server, emu.link, program)
    bad = [
        b"GARBAGE\r\n\r\n",
        b"GET /api/state HTTP/1.1\r\nHost: evil.example\r\n\r\n",
        b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nCookie: scanlink_session=%s\r\n\r\n" % (server.port, b"1" * 64),
        b"POST /api/scanner/write?port=x&index=0 HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: 99999999\r\n\r\n" % server.port,
        b"GET /" + b"a" * 20000 + b" HTTP/1.1\r\n\r\n",
        b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + os.urandom(64),  # a TLS hello
        b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % server.port,
        b"",
    ]
    answered = 0
    for i in range(240):
        with socket.create_connection(("127.0.0.1", server.port), timeout=5) as s:
            s.sendall(bad[i % len(bad)])
            s.shutdown(socket.SHUT_WR)
            # Each is answered or closed at once: none holds the server.
            try:
                while s.recv(4096):
                    pass
                answered += 1
            except ConnectionResetError:
                answered += 1
    assert answered == 240
    assert server.process.poll() is None
    status, _, _ = request(server, "GET", "/api/state")
    assert status == 200
    end = server.wait_op(op)
    assert end["state"] == "done", end
    assert read_file(os.path.join(emu.store, "Q580.EXE"))[64:len(program)] == program[64:]



# ---- What arrives is bounded -------------------------------------------------------------------

def scratch_files_in(temp):
    """The files in scanlink ui's scratch folders under `temp`."""
    return sorted(str(p) for p in temp.glob("scanlink-ui-*/**/*") if p.is_file())


def server_threads(server):
    with open("/proc/%d/status" % server.process.pid) as f:
        return int(re.search(r"^Threads:\s+(\d+)", f.read(), re.M).group(1))


@pytest.fixture
def bare(tmp_path):
    """scanlink ui with one emulator and its scratch folder under TMPDIR of the test's own: (server, emulator,
    that folder)."""
    emu = Emulator(tmp_path, "q580")
    temp = tmp_path / "temp"
    temp.mkdir()
    server = UiServer(tmp_path, [emu.link], None, env={"TMPDIR": str(temp)})
    yield server, emu, temp
    server.stop()
    emu.stop()


@pytest.mark.parametrize("framing", ["content-length", "chunked"])
def test_a_body_over_the_limit_is_refused_with_a_sentence_however_it_is_framed(bare, framing):
    """40 MB sent as fast as the server reads: it answers 413 with its reason long before the end, and keeps
    nothing of it (no file in its scratch folder, nothing sent to the scanner)."""
    server, emu, temp = bare
    total = 40 * 1024 * 1024
    piece = b"\x5a" * 65536
    head = ("POST /api/scanner/write?port=%s&index=0&name=big.bin HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
            "Cookie: scanlink_session=%s\r\nX-Scanlink: 1\r\nContent-Type: application/octet-stream\r\n"
            % (urllib.parse.quote(emu.link), server.port, server.token))
    head += "Transfer-Encoding: chunked\r\n\r\n" if framing == "chunked" else "Content-Length: %d\r\n\r\n" % total
    if framing == "chunked":
        piece = b"%x\r\n" % len(piece) + piece + b"\r\n"
    s = socket.create_connection(("127.0.0.1", server.port), timeout=DEADLINE)
    sent = 0
    try:
        s.sendall(head.encode())
        end = time.monotonic() + DEADLINE
        while sent < total and time.monotonic() < end:
            readable, writable, _ = select.select([s], [s], [], 1)
            if readable:
                break
            if writable:
                try:
                    sent += s.send(piece)
                except (BrokenPipeError, ConnectionResetError):
                    break
        r = http.client.HTTPResponse(s)
        r.begin()
        body = r.read()
    finally:
        s.close()
    assert r.status == 413, (r.status, body)
    assert "larger than" in json.loads(body)["error"], body
    # Answered when a few pieces beyond the limit had come, not after all of it.
    assert sent < 16 * 1024 * 1024, sent
    assert scratch_files_in(temp) == []
    assert "Write_File" not in emu.log() and "WriteData" not in emu.log()
    assert request(server, "GET", "/api/state")[0] == 200



def read_answer(f):
    """One answer from `f` (a socket's file), after any 100 Continue: (status, the statuses before it, body)."""
    before = []
    while True:
        status = int(f.readline().split()[1])
        headers = {}
        for line in iter(f.readline, b"\r\n"):
            name, value = line.decode().split(":", 1)
            headers[name.strip().lower()] = value.strip()
        if status != 100:
            break
        before.append(status)
    return status, before, f.read(int(headers.get("content-length", "0")))


@pytest.mark.parametrize("framing", ["chunked", "expect-100-continue"])
def test_a_body_within_the_limit_comes_through_however_it_is_framed(bare, framing):
    server, emu, _ = bare
    program = program_file(5000, 4)
    head = ("POST /api/scanner/write?port=%s&index=0&name=p.bin HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
            "Cookie: scanlink_session=%s\r\nX-Scanlink: 1\r\nContent-Type: application/octet-stream\r\n"
            % (urllib.parse.quote(emu.link), server.port, server.token))
    with socket.create_connection(("127.0.0.1", server.port), timeout=DEADLINE) as s:
        if framing == "chunked":
            s.sendall(head.encode() + b"Transfer-Encoding: chunked\r\n\r\n")
            for at in range(0, len(program), 1500):
                part = program[at:at + 1500]
                s.sendall(b"%x;ext=1\r\n" % len(part) + part + b"\r\n")
            s.sendall(b"0\r\nX-Trailer: dropped\r\n\r\n")
        else:  # the client waits for the server's consent before the body
            s.sendall(head.encode() + b"Content-Length: %d\r\nExpect: 100-continue\r\n\r\n" % len(program))
            assert s.recv(25) == b"HTTP/1.1 100 Continue\r\n\r\n"
            s.sendall(program)
        status, _, body = read_answer(s.makefile("rb"))
    assert status == 202, body
    assert server.wait_op(json.loads(body)["op"])["state"] == "done"
    assert read_file(os.path.join(emu.store, "Q580.EXE"))[64:len(program)] == program[64:]


def test_requests_sent_together_on_one_connection_are_answered_in_turn(bare):
    server, _, _ = bare
    one = b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nCookie: scanlink_session=%s\r\n\r\n" % (
        server.port, server.token.encode())
    with socket.create_connection(("127.0.0.1", server.port), timeout=DEADLINE) as s:
        s.sendall(one + one.replace(b"GET /api/state", b"GET /api/jobs") + one.replace(b"Cookie", b"X-No"))
        f = s.makefile("rb")
        answers = []
        for _ in range(3):
            status, _, body = read_answer(f)
            answers.append((status, body[:1]))
    assert answers == [(200, b"{"), (200, b"["), (403, b"{")], answers


def test_slow_clients_without_a_token_cannot_keep_the_server_from_answering(bare):
    """200 connections that send their headers a byte at a time, or a body a byte at a time: the page's requests
    are answered at once all along, and the slow headers are ended by the server within seconds."""
    server, emu, _ = bare
    slow_heads, slow_bodies = [], []
    for i in range(200):
        s = socket.create_connection(("127.0.0.1", server.port), timeout=5)
        s.setblocking(False)
        if i % 2:
            s.send(b"POST /api/scanner/write?port=x&index=0 HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                   b"Content-Length: 1000\r\n\r\n" % server.port)
            slow_bodies.append(s)
        else:
            slow_heads.append(s)
    text = b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUser-Agent: slow\r\n" % server.port
    ended = set()
    started = time.monotonic()
    try:
        for step in range(16):
            for n, s in enumerate(slow_heads + slow_bodies):
                if s in ended:
                    continue
                try:
                    s.send(text[step % len(text):step % len(text) + 1] if n < len(slow_heads) else b"x")
                except (BlockingIOError, BrokenPipeError, ConnectionResetError):
                    ended.add(s)
            asked = time.monotonic()
            conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=3)
            try:
                conn.request("GET", "/api/state", headers={"Host": "127.0.0.1:%d" % server.port,
                                                          "Cookie": "scanlink_session=" + server.token})
                r = conn.getresponse()
                assert r.status == 200 and json.loads(r.read())["version"]
            finally:
                conn.close()
            assert time.monotonic() - asked < 3
            time.sleep(max(0, started + 0.5 * (step + 1) - time.monotonic()))
        # Each slow header has been ended by now (about 8 s in): a 408, or the connection closed.
        for s in slow_heads:
            try:
                data = s.recv(4096)
                assert data == b"" or data.startswith(b"HTTP/1.1 408"), data
            except ConnectionResetError:
                pass
            except BlockingIOError:
                raise AssertionError("a connection still sending its headers after %.0f s was not ended"
                                     % (time.monotonic() - started))
    finally:
        for s in slow_heads + slow_bodies:
            s.close()


def test_open_pages_streams_take_no_thread_each(bare):
    """60 open pages, each reading its live updates: each gets the ports at once, the page's requests are
    answered at once, and the server runs no more threads than with none open."""
    server, emu, _ = bare
    threads = server_threads(server)
    pages = []
    try:
        for _ in range(60):
            conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=5)
            conn.request("GET", "/api/events", headers={"Host": "127.0.0.1:%d" % server.port,
                                                        "Cookie": "scanlink_session=" + server.token})
            r = conn.getresponse()
            assert r.status == 200 and r.getheader("Content-Type") == "text/event-stream"
            pages.append((conn, r))
        for conn, r in pages:
            # Each page's first events hold the ports, within seconds.
            while r.readline() != b"event: ports\n":
                pass
            assert json.loads(r.readline()[6:])["ports"][0]["port"] == emu.link
        asked = time.monotonic()
        status, _, body = request(server, "POST", "/api/scanner/detect", {"port": emu.link})
        assert status == 200 and json.loads(body)["model"] == "Q580"
        assert request(server, "GET", "/api/state")[0] == 200
        assert time.monotonic() - asked < 5
        assert server_threads(server) <= threads
        # An event reaches every page.
        status, _, body = request(server, "POST", "/api/scanner/delete", {"port": emu.link, "index": 4})
        assert status == 202
        op = json.loads(body)["op"]
        for conn, r in pages:
            end = time.monotonic() + 10
            while time.monotonic() < end:
                line = r.readline()
                if line.startswith(b"data: ") and b'"id":%d' % op in line:
                    break
            else:
                raise AssertionError("a page was not told of the operation")
    finally:
        for conn, _ in pages:
            conn.close()



def test_a_page_beyond_the_streams_limit_takes_the_place_of_the_one_open_longest(bare):
    server, emu, _ = bare

    def open_page():
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=5)
        conn.request("GET", "/api/events", headers={"Host": "127.0.0.1:%d" % server.port,
                                                    "Cookie": "scanlink_session=" + server.token})
        r = conn.getresponse()
        assert r.status == 200
        while r.readline() != b"event: ports\n":
            pass
        return conn, r

    pages = []
    try:
        for _ in range(64):
            pages.append(open_page())
        pages.append(open_page())
        # The first page's stream is closed by the server; every other one stays.
        try:
            while pages[0][1].readline():
                pass
        except (http.client.IncompleteRead, ConnectionResetError):
            pass
        status, _, body = request(server, "POST", "/api/scanner/delete", {"port": emu.link, "index": 4})
        assert status == 202
        op = b'"id":%d' % json.loads(body)["op"]
        for conn, r in pages[1:]:
            line = b""
            while not (line.startswith(b"data: ") and op in line):
                line = r.readline()
                assert line, "a page's stream was closed"
    finally:
        for conn, _ in pages:
            conn.close()


def children_of(pid):
    """The processes whose parent is `pid`, with their command lines."""
    out = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmdline = f.read().split(b"\0")
        except (OSError, IndexError, ValueError):
            continue
        if ppid == pid:
            out[int(entry)] = [w.decode(errors="replace") for w in cmdline if w]
    return out


def test_an_operation_whose_process_dies_fails_alone_and_the_server_goes_on(station):
    server, emu, _ = station
    program = program_file(60000, 7)
    op = start_write(server, emu.link, program)
    # The write's own process, killed in the middle of the download.
    writer = wait_until("the write's process", lambda: [p for p, words in children_of(server.process.pid).items()
                                                         if "write" in words])
    wait_until("the download under way", lambda: emu.log().count("WriteData") >= 20)
    os.kill(writer[0], signal.SIGKILL)
    end = server.wait_op(op)
    assert end["state"] == "failed" and end.get("error"), end
    # The server, the port and the scanner go on. The cut write's last reply
    # came after its process had gone and waits on the line: the next link
    # must not take it for its own (it made a Q580 answer as a K410).
    assert server.process.poll() is None
    status, _, body = request(server, "POST", "/api/scanner/detect", {"port": emu.link})
    assert status == 200 and json.loads(body).get("model") == "Q580", body
    again = server.wait_op(start_write(server, emu.link, program))
    assert again["state"] == "done", again
    assert read_file(os.path.join(emu.store, "Q580.EXE"))[64:len(program)] == program[64:]


def test_a_read_is_served_once_and_its_file_removed(tmp_path):
    emu = Emulator(tmp_path, "q580")
    # The server's scratch folder in a temporary folder of this test's own.
    temp = tmp_path / "temp"
    temp.mkdir()
    server = UiServer(tmp_path, [emu.link], None, env={"TMPDIR": str(temp)})

    def scratch_files():
        return sorted(str(p.relative_to(temp)) for p in temp.glob("scanlink-ui-*/**/*") if p.is_file())

    def read(index):
        status, _, body = request(server, "POST", "/api/scanner/read", {"port": emu.link, "index": index})
        assert status == 202, body
        op = json.loads(body)["op"]
        end = server.wait_op(op)
        assert end["state"] == "done", end
        return op

    try:
        program = program_file(9000, 5)
        assert server.wait_op(start_write(server, emu.link, program))["state"] == "done"

        # A new read on the port replaces the one before, never fetched.
        first = read(0)
        assert len(scratch_files()) == 1, scratch_files()
        second = read(0)
        assert len(scratch_files()) == 1, scratch_files()
        status, _, _ = request(server, "GET", "/api/download/%d" % first)
        assert status == 404

        status, headers, body = request(server, "GET", "/api/download/%d" % second)
        assert status == 200
        assert headers["Content-Disposition"] == 'attachment; filename="Q580.EXE"'
        assert body == read_file(os.path.join(emu.store, "Q580.EXE"))
        assert scratch_files() == []
        status, _, _ = request(server, "GET", "/api/download/%d" % second)
        assert status == 404

        # One left unfetched goes with the server.
        read(0)
        assert len(scratch_files()) == 1
    finally:
        server.stop()
        emu.stop()
    assert server.process.returncode == 0
    assert list(temp.iterdir()) == []


def test_a_new_page_gets_only_the_last_finished_operations(station):
    server, emu, _ = station
    ops = []
    for _ in range(20):
        status, _, body = request(server, "POST", "/api/scanner/delete", {"port": emu.link, "index": 4})
        assert status == 202, body
        ops.append(json.loads(body)["op"])
        assert server.wait_op(ops[-1])["state"] in ("done", "failed")
    # What a new page gets first: the latest of every key, in one piece;
    # then nothing for a while.
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=DEADLINE)
    conn.request("GET", "/api/events", headers={"Host": "127.0.0.1:%d" % server.port,
                                                "Cookie": "scanlink_session=" + server.token})
    r = conn.getresponse()
    assert r.status == 200
    conn.sock.settimeout(2)
    replayed = []
    name = None
    try:
        while True:
            line = r.fp.readline().decode().rstrip("\n")
            if line.startswith("event: "):
                name = line[7:]
            elif line.startswith("data: ") and name == "op":
                replayed.append(json.loads(line[6:])["id"])
    except socket.timeout:
        pass
    finally:
        conn.close()
    assert replayed == ops[-16:]


def test_listening_on_every_address_keeps_the_token_and_says_so(tmp_path):
    emu = Emulator(tmp_path, "q580")
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    server = UiServer(tmp_path, [emu.link], None, extra=["--listen", "0.0.0.0:%d" % port])
    try:
        assert server.port == port
        assert ("scanlink ui: listening on every address of this machine (0.0.0.0:%d); every page still needs "
                "the session token above\n" % port) in server.stdout_text()
        status, _, _ = request(server, "GET", "/api/state", cookie=False)
        assert status == 403
        status, _, _ = request(server, "GET", "/api/state", host="192.0.2.7:%d" % port)
        assert status == 200
        status, _, _ = request(server, "GET", "/api/state", host="rebound.example:%d" % port)
        assert status == 403
    finally:
        server.stop()
        emu.stop()


def test_by_default_only_the_loopback_address_answers(station):
    server, emu, _ = station
    # Another address of this machine, where it has one.
    addresses = set()
    try:
        for info in socket.getaddrinfo(socket.gethostname(), None, socket.AF_INET):
            addresses.add(info[4][0])
    except OSError:
        pass
    addresses = [a for a in addresses if not a.startswith("127.")]
    if not addresses:
        pytest.skip("this machine has no address but the loopback one")
    with pytest.raises(OSError):
        socket.create_connection((addresses[0], server.port), timeout=3).close()


def test_ctrl_c_lets_a_transfer_finish_and_then_ends_the_server(station):
    server, emu, _ = station
    program = program_file(40000, 3)
    op = start_write(server, emu.link, program)
    server.events(lambda name, d: name == "op" and d.get("id") == op and d.get("pct", 0) >= 5)
    server.process.send_signal(signal.SIGINT)
    # A new operation is refused while it stops; the write goes on.
    time.sleep(0.3)
    assert server.process.poll() is None
    status, _, _ = request(server, "POST", "/api/scanner/delete", {"port": emu.link, "index": 0})
    assert status == 409
    assert server.process.wait(timeout=DEADLINE) == 0
    assert read_file(os.path.join(emu.store, "Q580.EXE"))[64:len(program)] == program[64:]
    assert "transfers in progress finish" in server.stderr()


def test_ctrl_c_ends_an_idle_server_at_once(station):
    server, emu, _ = station
    started = time.monotonic()
    server.process.send_signal(signal.SIGINT)
    assert server.process.wait(timeout=DEADLINE) == 0
    assert time.monotonic() - started < 5


# ---- The history -------------------------------------------------------------------------------

@pytest.fixture
def recorded(tmp_path):
    """A history file with three operations made by the command line (a write, a failed write, a
    read), and scanlink ui reading it: (server, emulator, the history file, the program's bytes)."""
    db = str(tmp_path / "records.sqlite3")
    emu = Emulator(tmp_path, "q580", args=["--fault", "Write_File#2:error=0x88"])
    program = program_file(9000, 2)
    write_file(tmp_path / "prog.bin", program)
    write_file(tmp_path / "t.dat", bytes(1500))
    for args, code in ((["write", "0", str(tmp_path / "prog.bin")], 0), (["write", "1", str(tmp_path / "t.dat")], 1),
                       (["read", "0", str(tmp_path / "back.bin")], 0)):
        assert scanlink("--port", emu.link, "--history", db, *args).returncode == code, args
    server = UiServer(tmp_path, [emu.link], None, ["--history", db])
    yield server, emu, db, program
    server.stop()
    emu.stop()


def cli_history(db, *args):
    """`scanlink history --history DB ARGS...` run directly: its exit code and its output's bytes."""
    r = subprocess.run([os.path.join(BIN, "scanlink"), "history", "--history", db] + list(args),
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=DEADLINE)
    return r.returncode, r.stdout


@pytest.mark.parametrize("filters, count", [
    ({}, 3),
    ({"failed": "1"}, 1),
    ({"file": "t.dat"}, 1),
    ({"file": "Q580.EXE"}, 2),
    ({"model": "K410"}, 0),
    ({"model": "q580", "limit": "2"}, 2),
    ({"since": "1h", "until": "2099-01-01"}, 3),
    ({"until": "1h"}, 0),
    ({"sha256": "PROGRAM"}, 1),
    ({"port": "LINK", "failed": "0"}, 3),
])
def test_the_history_api_gives_what_scanlink_history_gives(recorded, filters, count):
    server, emu, db, program = recorded
    filters = {k: {"PROGRAM": hashlib.sha256(program).hexdigest()[:9].upper(), "LINK": emu.link}.get(v, v)
               for k, v in filters.items()}
    query = urllib.parse.urlencode(filters)
    cli = []
    for k, v in filters.items():
        if k == "failed":
            cli += ["--failed"] if v == "1" else []
        else:
            cli += ["--" + k, v]
    code, direct = cli_history(db, "--json", *cli)
    assert code == 0, direct
    status, _, body = request(server, "GET", "/api/history?" + query)
    assert status == 200, body
    got = json.loads(body)
    assert len(got["records"]) == count
    assert got == json.loads(direct)
    status, headers, body = request(server, "GET", "/api/history.csv?" + query)
    assert status == 200
    assert headers["Content-Disposition"] == 'attachment; filename="history.csv"'
    assert headers["Content-Type"].startswith("text/csv")
    assert body == cli_history(db, "--csv", *cli)[1]


@pytest.mark.parametrize("name, value", [("since", "yesterday"), ("until", "2026-13-45"), ("sha256", "xyz"),
                                         ("sha256", "a" * 65), ("limit", "-1")])
def test_a_history_filter_that_cannot_be_read_is_answered_as_the_command_line_answers(recorded, name, value):
    server, _, db, _ = recorded
    code, direct = cli_history(db, "--json", "--" + name, value)
    assert code == 2
    expected = json.loads(direct)["error"]
    assert expected.startswith("cannot read --%s %s (" % (name, value))
    for path in ("/api/history", "/api/history.csv"):
        status, _, body = request(server, "GET", path + "?" + urllib.parse.urlencode({name: value}))
        assert status == 400, path
        assert json.loads(body) == {"error": expected}


@pytest.mark.parametrize("query", ["limit=ten", "limit=99999999999", "failed=yes"])
def test_history_values_that_are_no_number_or_flag_are_refused(recorded, query):
    server, _, _, _ = recorded
    status, _, body = request(server, "GET", "/api/history?" + query)
    assert status == 400
    assert query.split("=")[1] in json.loads(body)["error"]


def test_the_history_needs_the_session_and_the_own_host(recorded):
    server, _, _, _ = recorded
    for path in ("/api/history", "/api/history.csv?failed=1"):
        status, _, body = request(server, "GET", path, cookie=False)
        assert status == 403 and b"session" in body, path
        status, _, _ = request(server, "GET", path, host="evil.example:%d" % server.port)
        assert status == 403, path
        status, _, _ = request(server, "GET", path, cookie=False, token=server.token)
        assert status == 200, path


def test_without_history_the_state_and_the_history_api_say_so(tmp_path):
    emu = Emulator(tmp_path, "q580")
    server = UiServer(tmp_path, [emu.link], None, ["--no-history"])
    try:
        status, _, body = request(server, "GET", "/api/state")
        assert json.loads(body)["history"] == {"on": False}
        for path in ("/api/history", "/api/history.csv"):
            status, _, body = request(server, "GET", path)
            assert status == 409
            assert "--no-history" in json.loads(body)["error"]
    finally:
        server.stop()
        emu.stop()


@pytest.mark.parametrize("name, recorded_as", [("--help", "--help"), ("-v.bin", "-v.bin"), ("../../up/x.bin", "x.bin")])
def test_a_page_write_is_recorded_under_the_browsers_file_name(recorded, name, recorded_as):
    server, emu, _, _ = recorded
    data = program_file(5000, 8)
    status, _, body = request(server, "POST", "/api/scanner/write?" + urllib.parse.urlencode(
        {"port": emu.link, "index": 0, "name": name}), data, headers={"Content-Type": "application/octet-stream"})
    assert status == 202, body
    end = server.wait_op(json.loads(body)["op"])
    assert end["state"] == "done", end
    status, _, body = request(server, "GET", "/api/history?limit=1")
    newest = json.loads(body)["records"][0]
    assert (newest["command"], newest["pc_file"], newest["pc_size"]) == ("write", recorded_as, len(data))
    assert newest["pc_sha256"] == hashlib.sha256(data).hexdigest()


def test_the_port_list_follows_scanners_that_come_and_go(tmp_path):
    # Pseudo-terminals and links (an emulator's, or the stable names udev
    # makes after the kernel's event) come with no event of their own. One
    # page's stream, open all along: it is told of each change.
    first = Emulator(tmp_path, "cradle1")
    server = UiServer(tmp_path, [str(tmp_path / "cradle*")], None)
    second = None
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=DEADLINE)
    try:
        conn.request("GET", "/api/events", headers={"Host": "127.0.0.1:%d" % server.port,
                                                    "Cookie": "scanlink_session=" + server.token})
        r = conn.getresponse()
        assert r.status == 200
        conn.sock.settimeout(10)

        def listed(ports):
            name = None
            while True:
                try:
                    line = r.fp.readline().decode().rstrip("\n")
                except socket.timeout:
                    raise AssertionError("the page was not told of the ports %s within 10 s" % sorted(ports))
                if line.startswith("event: "):
                    name = line[7:]
                elif line.startswith("data: ") and name == "ports":
                    if {p["port"] for p in json.loads(line[6:])["ports"]} == ports:
                        return

        listed({first.link})
        second = Emulator(tmp_path, "cradle2")
        listed({first.link, second.link})
        second.stop()
        listed({first.link})
    finally:
        conn.close()
        server.stop()
        first.stop()
        if second is not None:
            second.stop()


@pytest.mark.parametrize("session", [{"DISPLAY": ":99"}, {"WAYLAND_DISPLAY": "wayland-0"}, {}])
def test_the_browser_opens_at_the_address_with_its_token_in_a_graphical_session_only(tmp_path, session):
    # xdg-open, as this machine has none that opens anything: it notes the
    # words it was given.
    fake = tmp_path / "bin"
    fake.mkdir()
    opened = tmp_path / "opened"
    (fake / "xdg-open").write_text('#!/bin/sh\nfor word in "$@"; do printf "%%s\\n" "$word"; done > "%s"\n' % opened)
    os.chmod(fake / "xdg-open", 0o755)
    env = {"DISPLAY": None, "WAYLAND_DISPLAY": None, "PATH": str(fake) + os.pathsep + os.environ.get("PATH", "")}
    env.update(session)
    emu = Emulator(tmp_path, "q580")
    server = UiServer(tmp_path, [emu.link], None, env=env, browser=True)
    try:
        if session:
            wait_until("xdg-open to be run", lambda: opened.exists() and opened.read_text().endswith("\n"), timeout=10)
            assert opened.read_text().splitlines() == [server.url]
        else:
            # No graphical session: no browser, and the address to open by hand.
            time.sleep(1)
            assert not opened.exists()
            assert server.url.startswith("http://127.0.0.1:")
    finally:
        server.stop()
        emu.stop()

