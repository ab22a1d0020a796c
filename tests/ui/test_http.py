"""scanlink ui over plain HTTP: who may drive it (the session token, the Host
header, the origin of a change), what the browser can never name (a path),
the limits on what it sends, and a burst of bad requests during a transfer.

Every request goes to the loopback address.
"""
import hashlib
import http.client
import io
import json
import os
import re
import select
import signal
import socket
import subprocess
import time
import urllib.parse
import zipfile

import pytest

from harness import (BIN, DEADLINE, Emulator, UiServer, add_units, new_history, processes_naming, read_file, scanlink,
                     three_cradles, wait_until, write_file)
from testdata import program_file  # tests/pysupport, on the path by harness


def request(server, method, path, body=None, headers=None, host=None, auth=True, token=None):
    """One request on a connection of its own: (status, headers, body). `auth`:
    with the session's token (Authorization: Bearer); `token`: this one in the
    address (?token=)."""
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=DEADLINE)
    h = {"Host": host or "127.0.0.1:%d" % server.port}
    if auth:
        h["Authorization"] = "Bearer " + server.token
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


TOKEN_META = b'<meta name="scanlink-token" content="%s">'


@pytest.mark.parametrize("what,headers,query,status", [
    ("the token as a bearer", "bearer", None, 200),
    ("no token", {}, None, 403),
    ("the old session cookie", {"Cookie": "scanlink_session=%(token)s"}, None, 403),
    ("the token in the address", {}, "%(token)s", 403),
    ("a wrong token", {"Authorization": "Bearer " + "0" * 64}, None, 403),
    ("a token cut short", {"Authorization": "Bearer %(short)s"}, None, 403),
    ("the token under another scheme", {"Authorization": "Basic %(token)s"}, None, 403),
])
def test_the_interface_takes_the_token_from_the_authorization_header_only(station, what, headers, query, status):
    server, _, _ = station
    values = {"token": server.token, "short": server.token[:-1]}
    auth = headers == "bearer"
    headers = {} if auth else {k: v % values for k, v in headers.items()}
    query = query and query % values
    got, answer, body = request(server, "GET", "/api/state", headers=headers, auth=auth, token=query)
    assert got == status, what
    assert "Set-Cookie" not in answer
    if status == 403:
        assert b"session" in body
    # The live updates the same (an event read where allowed).
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=DEADLINE)
    h = server.auth() if auth else {"Host": "127.0.0.1:%d" % server.port}
    h.update(headers)
    conn.request("GET", "/api/events" + ("?token=" + query if query else ""), headers=h)
    r = conn.getresponse()
    assert r.status == status, what
    if status == 200:
        assert r.getheader("Content-Type").startswith("text/event-stream")
        assert r.readline().startswith(b"event: ")
    conn.close()


def test_the_page_is_handed_the_token_of_its_address_without_a_cookie_or_redirect(station):
    server, emu, _ = station
    # The page itself holds no secret: served without a token, and without one.
    status, headers, body = request(server, "GET", "/", auth=False)
    assert status == 200 and b"<html" in body.lower()
    assert b"scanlink-token" not in body
    assert "frame-ancestors 'none'" in headers["Content-Security-Policy"]
    # The printed address: the page itself, handed the token; no cookie, no redirect.
    status, headers, body = request(server, "GET", "/", auth=False, token=server.token)
    assert status == 200, body
    assert TOKEN_META % server.token.encode() in body
    assert "Set-Cookie" not in headers and "Location" not in headers
    assert headers["Cache-Control"] == "no-store"
    # An old address (another server's token), or one cut short.
    for wrong in ("0" * 64, server.token[:-1]):
        status, headers, body = request(server, "GET", "/", auth=False, token=wrong)
        assert status == 403 and server.token.encode() not in body, wrong


@pytest.mark.parametrize("path", ["//evil.example/", "//evil.example/x", "/\\evil.example/", "/%2F%2Fevil.example/"])
def test_no_address_is_answered_with_a_redirect_to_another_site(station, path):
    server, _, _ = station
    status, headers, _ = request(server, "GET", path, auth=False, token=server.token)
    assert not 300 <= status < 400, (path, status)
    assert "Location" not in headers, headers


@pytest.mark.parametrize("origin,form,status", [
    ("null", "right", 200),        # the launcher page, a file of this machine
    (None, "right", 200),
    ("own", "right", 200),
    ("null", "wrong", 403),
    ("null", None, 403),
    ("http://127.0.0.1:1", "right", 403),  # a page on another local port
    ("http://evil.example", "right", 403),
])
def test_the_launchers_form_posts_the_token_and_is_answered_with_the_page(station, origin, form, status):
    server, _, _ = station
    token = {"right": server.token, "wrong": "0" * 64, None: None}[form]
    body = ("token=" + token).encode() if token else b""
    headers = {"Content-Type": "application/x-www-form-urlencoded", "X-Scanlink": None,
               "Origin": {"own": "http://127.0.0.1:%d" % server.port}.get(origin, origin)}
    got, answer, page = request(server, "POST", "/", body, headers=headers, auth=False)
    assert got == status, page
    assert "Set-Cookie" not in answer and "Location" not in answer
    if status == 200:
        assert TOKEN_META % server.token.encode() in page
        assert answer["Cache-Control"] == "no-store"
    else:
        assert server.token.encode() not in page


def test_the_pages_modules_are_all_served_as_scripts_the_policy_allows(station):
    """From index.html's entry module through every module it imports: each
    is served (so pages.cmake lists it) as JavaScript under the page's
    policy, without the session (a module holds no secret), builds no
    address with the token and keeps nothing in the browser's lasting
    storage (the token stays in its tab's sessionStorage)."""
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
        assert request(server, "GET", "/" + name, auth=False)[0] == 200, name
        for bad in (b"token=", b"localStorage", b"document.cookie", b"EventSource(", b"http://", b"https://"):
            assert bad not in body, (name, bad)
        imports = re.findall(rb"^import [^;]*? from '\./([\w-]+\.js)';", body, re.M | re.S)
        imports += re.findall(rb"^import '\./([\w-]+\.js)';", body, re.M)
        todo += [i.decode() for i in imports]
    assert {"ui.js", "state.js", "common.js", "scanner.js", "station.js", "history.js", "yield.js",
            "station_figures.js"} <= seen, seen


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
        b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer %s\r\n\r\n" % (server.port, b"1" * 64),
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
            "Authorization: Bearer %s\r\nX-Scanlink: 1\r\nContent-Type: application/octet-stream\r\n"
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
            "Authorization: Bearer %s\r\nX-Scanlink: 1\r\nContent-Type: application/octet-stream\r\n"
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
    one = b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer %s\r\n\r\n" % (
        server.port, server.token.encode())
    with socket.create_connection(("127.0.0.1", server.port), timeout=DEADLINE) as s:
        s.sendall(one + one.replace(b"GET /api/state", b"GET /api/jobs") + one.replace(b"Authorization", b"X-No"))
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
                                                          "Authorization": "Bearer " + server.token})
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
                                                        "Authorization": "Bearer " + server.token})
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
                                                    "Authorization": "Bearer " + server.token})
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


def test_a_killed_servers_scratch_folder_goes_with_the_next_server_and_a_live_ones_stays(tmp_path):
    emu = Emulator(tmp_path, "q580")
    temp = tmp_path / "temp"
    temp.mkdir()
    env = {"TMPDIR": str(temp)}
    servers = []

    def start(name):
        folder = tmp_path / name
        folder.mkdir()
        servers.append(UiServer(folder, [emu.link], None, env=env))
        return servers[-1]

    try:
        live = start("live")
        killed = start("killed")
        [live_folder] = live.scratch_folders()
        [killed_folder] = killed.scratch_folders()
        killed.process.send_signal(signal.SIGKILL)
        killed.process.wait(timeout=10)
        assert os.path.isdir(killed_folder)
        # Folders of other kinds, and one of an older server that names no
        # process, are no server's to remove.
        others = [temp / "scanlink-run-0123456789abcdef", temp / "scanlink-ui-AbC123", temp / "scanlink-uix-1-abc"]
        for folder in others:
            folder.mkdir()
        (temp / ("scanlink-ui-%d-file" % killed.process.pid)).write_text("not a folder")

        start("next")
        assert not os.path.exists(killed_folder)
        assert os.path.isdir(live_folder)
        assert all(folder.is_dir() for folder in others)
        assert (temp / ("scanlink-ui-%d-file" % killed.process.pid)).is_file()
        # The live server goes on, its folder in use.
        status, _, _ = request(live, "GET", "/api/state")
        assert status == 200
    finally:
        for server in servers:
            server.stop()
        emu.stop()
    # Stopped, each server (or the harness, for the killed one) took its folder.
    assert not [p for p in temp.glob("scanlink-ui-*-*") if p.is_dir() and re.match(r"scanlink-ui-\d+-", p.name)]


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_the_demo_offers_its_emulators_alone_and_a_stop_removes_them(tmp_path, sig):
    temp = tmp_path / "temp"
    temp.mkdir()
    server = UiServer(tmp_path, [], None, extra=["--demo"], env={"TMPDIR": str(temp)})
    try:
        status, _, body = request(server, "GET", "/api/state")
        assert status == 200
        demo = json.loads(body)["demo"]
        ports = [e["port"] for e in demo["emulators"]]
        assert len(ports) == 4 and all(os.path.islink(p) for p in ports), demo
        assert sorted(json.loads(body)["jobs"]) == ["q580-clock.toml", "q580-full.toml"]
        # The ports offered are the emulators', and each answers as its model.
        status, _, body = request(server, "GET", "/api/ports")
        assert sorted(p["port"] for p in json.loads(body)["ports"]) == sorted(ports)
        assert len(processes_naming(str(temp))) == 4
    finally:
        if server.process.poll() is None:
            server.process.send_signal(sig)
        code = server.process.wait(timeout=DEADLINE)
        server.err.close()
    assert code == 0, server.stderr()
    assert list(temp.iterdir()) == []
    assert processes_naming(str(temp)) == []


def test_the_demo_takes_no_ports_or_jobs_of_the_users(tmp_path):
    r = scanlink("ui", "--demo", "--no-browser", "--port", "/dev/ttyS0")
    assert r.returncode == 2 and "--demo" in r.stderr, r.stderr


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
        status, _, _ = request(server, "POST", "/api/download/%d" % first)
        assert status == 404

        # Only the page's own POST takes it: a GET (an <img> or a link of
        # any page), one without the token, one from another page leave it.
        for method, headers, auth in (("GET", {}, True), ("GET", {}, False), ("HEAD", {}, True),
                                      ("POST", {}, False), ("POST", {"Origin": "http://127.0.0.1:1"}, True),
                                      ("POST", {"X-Scanlink": None}, True)):
            status, _, body = request(server, method, "/api/download/%d" % second, headers=headers, auth=auth)
            assert status in (403, 404, 405), (method, headers, auth, status)
            assert b"Q580" not in body
            assert len(scratch_files()) == 1, (method, headers, auth)

        status, headers, body = request(server, "POST", "/api/download/%d" % second)
        assert status == 200
        assert headers["Content-Disposition"] == 'attachment; filename="Q580.EXE"'
        assert body == read_file(os.path.join(emu.store, "Q580.EXE"))
        assert scratch_files() == []
        status, _, _ = request(server, "POST", "/api/download/%d" % second)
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
    conn.request("GET", "/api/events", headers=server.auth())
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
        status, _, _ = request(server, "GET", "/api/state", auth=False)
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


# SIGTERM (a service's stop, scanlink-station.service) as Ctrl-C.
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["ctrl-c", "sigterm"])
def test_ctrl_c_lets_a_transfer_finish_and_then_ends_the_server(station, sig):
    server, emu, _ = station
    program = program_file(40000, 3)
    op = start_write(server, emu.link, program)
    server.events(lambda name, d: name == "op" and d.get("id") == op and d.get("pct", 0) >= 5)
    server.process.send_signal(sig)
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
    """A history file with three operations made by the command line (a write, a failed write at
    another station by another operator, a read), and scanlink ui reading it: (server, emulator, the
    history file, the program's bytes)."""
    db = str(tmp_path / "records.sqlite3")
    emu = Emulator(tmp_path, "q580", args=["--fault", "Write_File#2:error=0x88"])
    program = program_file(9000, 2)
    write_file(tmp_path / "prog.bin", program)
    write_file(tmp_path / "t.dat", bytes(1500))
    for args, code in ((["write", "0", str(tmp_path / "prog.bin")], 0),
                       (["--station", "bay-2", "--operator", "ana", "write", "1", str(tmp_path / "t.dat")], 1),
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
    ({"station": "bay-2"}, 1),
    ({"operator": "ana"}, 1),
    ({"station": "bay-2", "operator": "bo"}, 0),
    ({"station": "bay"}, 0),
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
        status, _, body = request(server, "GET", path, auth=False)
        assert status == 403 and b"session" in body, path
        status, _, _ = request(server, "GET", path, host="evil.example:%d" % server.port)
        assert status == 403, path
        # The token in the address is the page's alone.
        status, _, _ = request(server, "GET", path, auth=False, token=server.token)
        assert status == 403, path
        status, _, _ = request(server, "GET", path)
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


def test_a_central_history_that_never_answers_is_said_at_the_deadline(tmp_path):
    """The History page's read of a central history on a loopback socket that takes connections and never
    answers: the server's answer at the read's deadline (10 s), saying so."""
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(8)  # the system completes each connection; nothing ever answers on it
    emu = Emulator(tmp_path, "q580")
    server = UiServer(tmp_path, [emu.link], None,
                      ["--history", "postgresql://scan@127.0.0.1:%d/factory" % silent.getsockname()[1]])
    try:
        started = time.monotonic()
        status, _, body = request(server, "GET", "/api/history?limit=5")
        took = time.monotonic() - started
        assert status == 500, body
        assert json.loads(body)["error"].startswith("the central history did not answer within 10 s"), body
        assert 9 <= took < 20, took
    finally:
        server.stop()
        emu.stop()
        silent.close()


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


def test_a_browser_file_name_that_a_spreadsheet_would_take_for_a_formula_is_a_text_in_the_csv(recorded):
    server, emu, db, _ = recorded
    name = '=HYPERLINK("x")+1.dat'
    status, _, body = request(server, "POST", "/api/scanner/write?" + urllib.parse.urlencode(
        {"port": emu.link, "index": 1, "name": name}), bytes(700), headers={"Content-Type": "application/octet-stream"})
    assert status == 202, body
    assert server.wait_op(json.loads(body)["op"])["state"] == "done"
    status, _, body = request(server, "GET", "/api/history.csv?limit=1")
    assert status == 200
    assert b',"\'=HYPERLINK(""x"")+1.dat",700,' in body, body
    assert body == cli_history(db, "--csv", "--limit", "1")[1]


def test_the_port_list_follows_scanners_that_come_and_go(tmp_path):
    # Pseudo-terminals and links (an emulator's, or the stable names udev
    # makes after the kernel's event) come with no event of their own. One
    # page's stream, open all along: it is told of each change.
    first = Emulator(tmp_path, "cradle1")
    server = UiServer(tmp_path, [str(tmp_path / "cradle*")], None)
    second = None
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=DEADLINE)
    try:
        conn.request("GET", "/api/events", headers=server.auth())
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
def test_the_browser_opens_on_a_private_launcher_page_in_a_graphical_session_only(tmp_path, session):
    # xdg-open, as this machine has none that opens anything: it notes the
    # words it was given.
    fake = tmp_path / "bin"
    fake.mkdir()
    opened = tmp_path / "opened"
    (fake / "xdg-open").write_text('#!/bin/sh\nfor word in "$@"; do printf "%%s\\n" "$word"; done > "%s"\n' % opened)
    os.chmod(fake / "xdg-open", 0o755)
    temp = tmp_path / "temp"
    temp.mkdir()
    env = {"DISPLAY": None, "WAYLAND_DISPLAY": None, "PATH": str(fake) + os.pathsep + os.environ.get("PATH", ""),
           "TMPDIR": str(temp)}
    env.update(session)
    emu = Emulator(tmp_path, "q580")
    server = UiServer(tmp_path, [emu.link], None, env=env, browser=True)
    try:
        if session:
            wait_until("xdg-open to be run", lambda: opened.exists() and opened.read_text().endswith("\n"), timeout=10)
            words = opened.read_text().splitlines()
            # One file, named without the token: a command line every user can read.
            assert len(words) == 1 and server.token not in words[0], words
            page = words[0]
            assert os.path.dirname(os.path.dirname(page)) == str(temp), page
            assert os.stat(page).st_mode & 0o777 == 0o600
            assert os.stat(os.path.dirname(page)).st_mode & 0o777 == 0o700
            html = read_file(page).decode()
            assert '<form method="post" action="%s/">' % server.base in html
            assert 'name="token" value="%s"' % server.token in html
            # The form it posts, as the browser would post it, is answered with the page.
            status, _, body = request(server, "POST", "/", ("token=" + server.token).encode(), auth=False,
                                      headers={"Origin": "null", "X-Scanlink": None,
                                               "Content-Type": "application/x-www-form-urlencoded"})
            assert status == 200 and server.token.encode() in body
        else:
            # No graphical session: no browser, no page with the token, and the address to open by hand.
            time.sleep(1)
            assert not opened.exists()
            assert [p.name for p in temp.iterdir() if not p.name.startswith("scanlink-ui-")] == []
            assert server.url.startswith("http://127.0.0.1:")
    finally:
        server.stop()
        emu.stop()
    # The launcher page goes with the server.
    assert list(temp.iterdir()) == []



# ---- The ports a server offers, and who holds them ------------------------------------------

def error_of(body):
    return json.loads(body).get("error", "")


def test_a_watch_takes_up_no_port_outside_the_stations_that_comes_later(station, tmp_path):
    server, emu, _ = station
    # The pattern matches nothing yet: nothing to refuse when the run starts.
    status, _, body = request(server, "POST", "/api/station/start",
                              {"job": "load.toml", "ports": [str(tmp_path / "late-*")], "watch": True})
    assert status == 200, body
    late = Emulator(tmp_path, "late-1")
    try:
        # The run refuses the port that came, and says so on its tile.
        tile = server.events(lambda name, d: name == "tile" and d.get("port") == late.link and d.get("error"))
        assert tile["error"] == "not a port this run may open: " + late.link, tile
        request(server, "POST", "/api/station/stop")
        server.events(lambda name, d: name == "run" and d.get("state") == "ended")
        assert not late.changed(), late.log()
        assert not os.path.exists(os.path.join(late.store, "Q580.EXE"))
    finally:
        late.stop()


def test_a_dry_run_on_a_port_outside_the_stations_is_refused_before_any_link(station, tmp_path):
    server, emu, _ = station
    other = Emulator(tmp_path, "other")
    try:
        time.sleep(0.2)
        before = other.log()
        status, _, body = request(server, "POST", "/api/jobs/dry-run", {"job": "load.toml", "ports": [other.link]})
        assert status == 400, body
        assert error_of(body) == "not a port of this station: " + other.link
        # Nor through a pattern that takes it in.
        status, _, body = request(server, "POST", "/api/jobs/dry-run",
                                  {"job": "load.toml", "ports": [str(tmp_path / "*")]})
        assert status == 400, body
        time.sleep(0.5)
        assert other.log() == before
    finally:
        other.stop()


def test_without_port_the_server_offers_no_terminal_but_usb_adapters(tmp_path):
    jobs = tmp_path / "jobs"
    jobs.mkdir()
    write_file(jobs / "program.bin", program_file(30000, 1))
    for name in ("a.toml", "b.toml"):
        (jobs / name).write_text('model = "Q580"\n[[write]]\nindex = 0\nfile = "program.bin"\n')
    emu = Emulator(tmp_path, "q580")
    # A terminal of no scanner's: nothing may be sent into it.
    master, slave = os.openpty()
    server = UiServer(tmp_path, [], str(jobs))
    try:
        time.sleep(0.2)
        before = emu.log()
        for port in (emu.link, os.ttyname(slave), "/dev/console", "/dev/tty"):
            status, _, body = request(server, "POST", "/api/scanner/detect", {"port": port})
            assert status == 400, (port, body)
            assert error_of(body).startswith("not a port of this station: " + port), body
        for route in ("/api/station/start", "/api/jobs/dry-run"):
            status, _, body = request(server, "POST", route, {"job": "a.toml", "ports": [emu.link, os.ttyname(slave)]})
            assert status == 400, (route, body)
        # The list shows the USB adapters alone: no console, no terminal.
        status, _, body = request(server, "GET", "/api/ports")
        assert status == 200
        for p in json.loads(body)["ports"]:
            assert p["usb"] and not p["console"], p
        time.sleep(0.5)
        os.set_blocking(master, False)
        try:
            sent = os.read(master, 4096)
        except BlockingIOError:
            sent = b""
        assert sent == b""
        assert emu.log() == before
    finally:
        server.stop()
        emu.stop()
        os.close(master)
        os.close(slave)


def test_the_station_and_the_scanner_page_keep_off_each_others_ports(station):
    server, emu, _ = station
    status, _, body = request(server, "POST", "/api/station/start", {"job": "load.toml", "ports": [emu.link]})
    assert status == 200, body
    wait_until("the run's download", lambda: "WriteData" in emu.log())
    for route, fields in (("/api/scanner/delete", {"index": 0}), ("/api/scanner/detect", {}),
                          ("/api/scanner/read", {"index": 0})):
        status, _, body = request(server, "POST", route, dict(fields, port=emu.link))
        assert (status, error_of(body)) == (409, "busy: the station is running on this port"), route
    status, _, body = request(server, "POST", "/api/scanner/write?port=%s&index=1&name=p.bin" % emu.link, b"\1" * 100,
                              headers={"Content-Type": "application/octet-stream"})
    assert (status, error_of(body)) == (409, "busy: the station is running on this port")
    ended = server.events(lambda name, d: name == "run" and d.get("state") == "ended")
    assert ended["exit_code"] == 0, ended
    assert [r.get("ok") for r in ended["summary"]] == [True], ended
    assert read_file(os.path.join(emu.store, "Q580.EXE"))[64:30000] == program_file(30000, 1)[64:]

    # The other way round: a Scanner page write holds the port.
    op = start_write(server, emu.link, program_file(60000, 7))
    for route in ("/api/station/start", "/api/jobs/dry-run"):
        status, _, body = request(server, "POST", route, {"job": "load.toml", "ports": [emu.link]})
        assert (status, error_of(body)) == (409, "busy: a Scanner page operation is running on " + emu.link), route
    assert server.wait_op(op)["state"] == "done"
    # Once it has ended, the station may run there again.
    status, _, body = request(server, "POST", "/api/jobs/dry-run", {"job": "load.toml", "ports": [emu.link]})
    assert status == 200, body


@pytest.mark.parametrize("route, body, field", [
    ("/api/scanner/detect", {"port": 5}, "port"),
    ("/api/scanner/files", {"port": ["x"]}, "port"),
    ("/api/scanner/clock", {"port": None}, "port"),
    ("/api/scanner/clock/set", {"port": {"a": 1}}, "port"),
    ("/api/scanner/read", {"port": 1.5, "index": 0}, "port"),
    ("/api/scanner/delete", {"port": True, "index": 0}, "port"),
    ("/api/station/start", {"job": 7}, "job"),
    ("/api/station/start", {"job": "load.toml", "ports": "/dev/ttyUSB0"}, "ports"),
    ("/api/station/start", {"job": "load.toml", "ports": [1, 2]}, "ports"),
    ("/api/station/start", {"job": "load.toml", "watch": "yes"}, "watch"),
    ("/api/station/start", {"job": "load.toml", "retries": "2"}, "retries"),
    ("/api/station/start", {"job": "load.toml", "retries": 1.5}, "retries"),
    ("/api/jobs/dry-run", {"job": ["load.toml"]}, "job"),
    ("/api/jobs/dry-run", {"job": "load.toml", "ports": {"p": 1}}, "ports"),
])
def test_a_field_of_another_kind_is_answered_400_saying_which(station, route, body, field):
    server, emu, _ = station
    before = emu.log()
    status, _, answer = request(server, "POST", route, body)
    assert status == 400, answer
    error = error_of(answer)
    assert error.startswith(field + " must be "), error
    assert "json" not in error and "exception" not in error, error
    assert emu.log() == before
    # The server goes on.
    assert request(server, "GET", "/api/state")[0] == 200


# ---- A collect run's files as one zip -------------------------------------------------

COLLECT_JOB = 'model = "Q580"\n[[read]]\nindex = 1\ninto = "collected/{port}/{file}"\n'


@pytest.fixture
def collecting(tmp_path):
    """A station with a collect job and a scanner holding Q580T.DAT."""
    jobs = tmp_path / "jobs"
    jobs.mkdir()
    (jobs / "collect.toml").write_text(COLLECT_JOB)
    (jobs / "other.toml").write_text('model = "Q580"\n')
    data = bytes((i * 31 + 7) & 0xFF for i in range(3000))
    os.makedirs(tmp_path / "q580-store")
    write_file(tmp_path / "q580-store" / "Q580T.DAT", data)
    emu = Emulator(tmp_path, "q580")
    server = UiServer(tmp_path, [emu.link], str(jobs))
    yield server, jobs, data
    server.stop()
    emu.stop()


def run_to_its_end(server, job="collect.toml"):
    status, _, body = request(server, "POST", "/api/station/start", {"job": job})
    assert status == 200, body
    return server.events(lambda name, d: name == "run" and d.get("state") == "ended")


ZIP = "/api/station/collected.zip"


def test_the_collected_zip_holds_the_last_runs_stored_files_and_is_refused_otherwise(collecting):
    server, jobs, data = collecting
    status, _, body = request(server, "POST", ZIP)
    assert (status, error_of(body)) == (404, "no run has ended yet: nothing was collected")

    end = run_to_its_end(server)
    pc_file = "collected/q580/Q580T.DAT"
    assert [(c["pc_file"], c["size"]) for c in end["collected"]] == [(pc_file, len(data))], end
    # Only the page's own POST with the token.
    for method, headers, auth, want in (("GET", {}, True, 405), ("POST", {}, False, 403),
                                        ("POST", {"X-Scanlink": None}, True, 403),
                                        ("POST", {"Origin": "http://127.0.0.1:1"}, True, 403)):
        status, answer, body = request(server, method, ZIP, headers=headers, auth=auth)
        assert status == want, (method, headers, auth, status)
        assert not body.startswith(b"PK"), (method, headers, auth)
    status, answer, _ = request(server, "GET", ZIP)
    assert answer["Allow"] == "POST"

    status, answer, body = request(server, "POST", ZIP)
    assert status == 200, body
    assert answer["Content-Disposition"] == 'attachment; filename="collected.zip"'
    assert answer["Content-Type"] == "application/zip"
    archive = zipfile.ZipFile(io.BytesIO(body))
    assert archive.testzip() is None
    assert archive.namelist() == [pc_file]
    assert archive.read(pc_file) == data == read_file(jobs / pc_file)

    # A copy changed or gone since the run is refused, not sent.
    write_file(jobs / pc_file, data[:-1] + b"\x00")
    status, _, body = request(server, "POST", ZIP)
    assert (status, error_of(body)) == (409, pc_file + " has changed since the run collected it")
    os.remove(jobs / pc_file)
    status, _, body = request(server, "POST", ZIP)
    assert (status, error_of(body)) == (410, pc_file + " is no longer in the jobs folder")

    # A run whose file was unchanged stored nothing: nothing to give.
    write_file(jobs / pc_file, data)
    end = run_to_its_end(server)
    assert [c.get("skipped") for c in end["collected"]] == [True], end
    status, _, body = request(server, "POST", ZIP)
    assert (status, error_of(body)) == (404, "the last run collected no files")
    # And a run that collects nothing says none.
    end = run_to_its_end(server, "other.toml")
    assert "collected" not in end
    status, _, body = request(server, "POST", ZIP)
    assert (status, error_of(body)) == (404, "the last run collected no files")


def test_a_collected_file_that_leads_outside_the_jobs_folder_is_refused(collecting, tmp_path):
    server, jobs, data = collecting
    # The run stores through a link to a folder elsewhere: its summary's
    # name is inside the jobs folder, the file it names is not.
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    os.symlink(elsewhere, jobs / "collected")
    end = run_to_its_end(server)
    assert [c["pc_file"] for c in end["collected"]] == ["collected/q580/Q580T.DAT"], end
    assert read_file(elsewhere / "q580" / "Q580T.DAT") == data
    status, _, body = request(server, "POST", ZIP)
    assert (status, error_of(body)) == (403, "collected/q580/Q580T.DAT leads outside the jobs folder: refused")
    assert b"PK" not in body


# ---- The history's stats -------------------------------------------------------------------------

@pytest.fixture
def three(tmp_path):
    """The history of three cradles (harness.three_cradles) and scanlink ui reading it: (server, file)."""
    db = str(tmp_path / "units.sqlite3")
    new_history(str(tmp_path), db)
    add_units(db, three_cradles())
    server = UiServer(str(tmp_path), [], None, ["--history", db])
    yield server, db
    server.stop()


def cli_stats(db, *args):
    """`scanlink --history DB stats ARGS...` run directly: its exit code and its output's bytes."""
    r = subprocess.run([os.path.join(BIN, "scanlink"), "--history", db, "stats"] + list(args),
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=DEADLINE)
    return r.returncode, r.stdout


@pytest.mark.parametrize("query, groups", [
    ({}, [("/dev/serial/by-path/cradle-1", 30, 10), ("/dev/serial/by-path/cradle-2", 30, 0),
          ("/dev/serial/by-path/cradle-3", 30, 1)]),
    ({"by": "day"}, [("2026-12-01", 30, 5), ("2026-12-02", 30, 3), ("2026-12-03", 30, 3)]),
    ({"by": "day", "since": "2026-12-02", "until": "2026-12-02"}, [("2026-12-02", 30, 3)]),
    ({"by": "port", "port": "/dev/ttyUSB3"}, [("/dev/ttyUSB3", 30, 1)]),
    ({"by": "error", "model": "Q580", "station": "line-1", "operator": "ana"}, [("no answer", 11, 11)]),
    ({"by": "station", "station": "line-2"}, []),
    # Not a filter of stats: left alone, as the command line has no such option.
    ({"by": "station", "failed": "1", "limit": "1", "file": "x"}, [("line-1", 90, 11)]),
])
def test_the_stats_api_gives_what_scanlink_stats_gives(three, query, groups):
    server, db = three
    cli = []
    for k, v in query.items():
        if k not in ("failed", "limit", "file"):
            cli += ["--" + k, v]
    code, direct = cli_stats(db, "--json", *cli)
    assert code == 0, direct
    status, _, body = request(server, "GET", "/api/stats?" + urllib.parse.urlencode(query))
    assert status == 200, body
    got = json.loads(body)
    key = "cradle" if query.get("by", "cradle") == "cradle" else query["by"]
    assert [(g[key], g["units"], g["failed"]) for g in got["groups"]] == groups
    assert got == json.loads(direct)
    status, headers, body = request(server, "GET", "/api/stats.csv?" + urllib.parse.urlencode(query))
    assert status == 200
    assert headers["Content-Disposition"] == 'attachment; filename="stats.csv"'
    assert headers["Content-Type"].startswith("text/csv")
    assert body == cli_stats(db, "--csv", *cli)[1]


def test_the_stats_api_flags_the_bad_cradle_in_the_words_of_the_command_line(three):
    server, _ = three
    status, _, body = request(server, "GET", "/api/stats?by=cradle")
    health = json.loads(body)["cradle_health"]
    assert health["flagged"] == 1
    assert [c["text"] for c in health["cradles"] if c["flagged"]] == [
        "/dev/serial/by-path/cradle-1: 10 of 30 units failed, against 1 of 60 on the other cradles (p < 0.001): "
        "check its contacts and cable"]


def test_the_units_times_are_counted_in_bins_of_equal_width_from_zero(three, tmp_path):
    server, _ = three
    status, _, body = request(server, "GET", "/api/stats/durations")
    assert status == 200, body
    got = json.loads(body)
    # 3, 7, ..., 23 s, fifteen units each: bins of 2 s from 0 to 24 s.
    assert (got["bin_seconds"], got["units"]) == (2, 90)
    assert [(b["from_seconds"], b["to_seconds"]) for b in got["bins"]] == [(2 * i, 2 * i + 2) for i in range(12)]
    assert [b["units"] for b in got["bins"]] == [0, 15] * 6
    assert [b["failed"] for b in got["bins"]] == [0, 3, 0, 2, 0, 2, 0, 2, 0, 1, 0, 1]
    # The filters as /api/stats takes them: the third day's units took 11 or 23 s.
    status, _, body = request(server, "GET", "/api/stats/durations?since=2026-12-03&port=/dev/ttyUSB1")
    got = json.loads(body)
    assert [(b["from_seconds"], b["units"], b["failed"]) for b in got["bins"] if b["units"]] == [(10, 5, 2), (22, 5, 1)]
    status, _, body = request(server, "GET", "/api/stats/durations?station=nowhere")
    assert json.loads(body) == {"bin_seconds": 0, "units": 0, "bins": []}


@pytest.mark.parametrize("path", ["/api/stats", "/api/stats.csv"])
def test_a_grouping_that_stats_has_not_is_refused_with_a_sentence(three, path):
    server, _ = three
    for by in ("week", ""):
        status, _, body = request(server, "GET", path + "?by=" + by)
        assert status == 400
        assert json.loads(body) == {"error": "cannot group by %s: give one of cradle, port, model, image, operator, "
                                             "station, day, hour, error" % by}


@pytest.mark.parametrize("path", ["/api/stats", "/api/stats.csv", "/api/stats/durations"])
def test_a_stats_filter_that_cannot_be_read_is_answered_as_the_command_line_answers(three, path):
    server, db = three
    code, direct = cli_stats(db, "--json", "--since", "yesterday")
    assert code == 2
    status, _, body = request(server, "GET", path + "?since=yesterday")
    assert status == 400
    assert json.loads(body) == {"error": json.loads(direct)["error"]}


def test_the_stats_need_the_session(three):
    server, _ = three
    for path in ("/api/stats", "/api/stats.csv?by=day", "/api/stats/durations"):
        status, _, body = request(server, "GET", path, auth=False)
        assert status == 403 and b"session" in body, path
        status, _, _ = request(server, "GET", path, auth=False, token=server.token)
        assert status == 403, path
        status, _, _ = request(server, "GET", path)
        assert status == 200, path


def test_stats_csv_cells_that_a_spreadsheet_would_take_for_a_formula_are_texts(three):
    server, db = three
    add_units(db, [{"time_utc": "2026-12-04T08:00:00.000Z", "station": "-bay", "port": "@COM1", "ok": False,
                    "error": '=HYPERLINK("x"),1'}])
    # As history.csv's cells: the one rule, quoted once neutralised.
    for by, cell in (("error", b'"\'=HYPERLINK(""x""),1"'), ("station", b'"\'-bay"'), ("port", b'"\'@COM1"')):
        status, _, body = request(server, "GET", "/api/stats.csv?by=" + by + "&since=2026-12-04")
        assert status == 200
        assert body.split(b"\r\n")[1].startswith(cell + b","), body
        assert body == cli_stats(db, "--csv", "--by", by, "--since", "2026-12-04")[1]


def test_without_history_the_stats_say_so(tmp_path):
    server = UiServer(str(tmp_path), [], None, ["--no-history"])
    try:
        for path in ("/api/stats", "/api/stats.csv", "/api/stats/durations"):
            status, _, body = request(server, "GET", path)
            assert status == 409
            assert "--no-history" in json.loads(body)["error"]
    finally:
        server.stop()
