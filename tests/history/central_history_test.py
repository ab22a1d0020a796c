#!/usr/bin/env python3
"""The central history end to end: a real PostgreSQL server of the test's
own (in a temporary folder, as an unprivileged user, on the loopback
address only), two stations (their own data folders and station names)
running jobs and single commands against scansim, the server stopped in the
middle of a run and started again, a server that stops answering (its
processes stopped) in the middle of another station's run, every record
of every station in the central database exactly once, and a database of
the first schema migrated forward with its records. A person's query of a
server that does not answer (its processes stopped, or a silent peer that
accepts and never answers) ends at its deadline and says so; the history is
reached by a URL in capitals and by libpq's key=value pairs, a password in
either refused; the records are filtered by station and operator; a role
with no more than the rights that --print-schema names records into a
schema that an administrator made with its SQL.

    central_history_test.py BIN_DIR     (exit 77: skipped, no PostgreSQL server programs)
"""
import glob
import json
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pysupport"))
import testdata  # noqa: E402

BIN = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "bin")
SKIP = 77


def pg_bin():
    for folder in sorted(glob.glob("/usr/lib/postgresql/*/bin"), reverse=True):
        if all(os.access(os.path.join(folder, p), os.X_OK) for p in ("initdb", "pg_ctl", "postgres")):
            return folder
    return None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """PostgreSQL in `root`/data, run by an unprivileged user, TCP on 127.0.0.1 only."""

    def __init__(self, root, bindir):
        self.bindir = bindir
        self.data = os.path.join(root, "pg", "data")
        self.log = os.path.join(root, "pg", "server.log")
        self.port = free_port()
        os.makedirs(os.path.dirname(self.data))
        self.prefix = []
        if os.geteuid() == 0:
            # The server refuses to run as root: uid and gid 65534 (nobody),
            # owning only its own folder.
            uid = int(os.environ.get("SCAN_TEST_UID", "65534"))
            os.chown(os.path.dirname(self.data), uid, uid)
            os.chmod(root, 0o755)
            self.prefix = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups", "--"]
        self.run("initdb", "-D", self.data, "-U", "scan", "-A", "trust", "-E", "UTF8", "--no-locale", "--no-sync")

    def run(self, program, *args):
        env = dict(os.environ, LC_ALL="C", HOME=os.path.dirname(self.data))
        r = subprocess.run(self.prefix + [os.path.join(self.bindir, program)] + list(args), env=env,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, cwd=os.path.dirname(self.data),
                           timeout=120)
        if r.returncode != 0:
            log = open(self.log).read() if os.path.exists(self.log) else ""
            raise AssertionError("%s failed: %s%s\n%s" % (program, r.stdout, r.stderr, log))

    def start(self):
        self.run("pg_ctl", "-D", self.data, "-l", self.log, "-w", "-t", "60", "-o",
                 "-p %d -c listen_addresses=127.0.0.1 -c unix_socket_directories='' -c fsync=off" % self.port,
                 "start")

    def stop(self, mode="fast"):
        self.run("pg_ctl", "-D", self.data, "-w", "-t", "60", "-m", mode, "stop")

    def url(self):
        return "postgresql://scan@127.0.0.1:%d/postgres" % self.port

    def processes(self):
        """The postmaster and its children (the backends and helpers)."""
        with open(os.path.join(self.data, "postmaster.pid")) as f:
            master = int(f.readline())
        pids = [master]
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open("/proc/%s/stat" % entry) as f:
                        fields = f.read().rsplit(")", 1)[1].split()
                except OSError:
                    continue
                if int(fields[1]) == master:
                    pids.append(int(entry))
        return pids

    def freeze(self):
        """The server's processes stopped: connections stay open, nothing answers."""
        self.frozen = self.processes()
        for pid in self.frozen:
            os.kill(pid, signal.SIGSTOP)

    def kill(self):
        """The last resort when pg_ctl could not stop it: nothing of it may outlive the test."""
        try:
            pids = self.processes()
        except (OSError, ValueError):
            return
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def thaw(self):
        for pid in getattr(self, "frozen", []):
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
        self.frozen = []


class SilentPeer:
    """A loopback socket that accepts every connection and never answers (nor closes one)."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.held = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)  # wakes the accept
        except OSError:
            pass
        self.sock.close()
        self.thread.join(timeout=10)
        for conn in self.held:
            conn.close()


# How long a person's query may take against a server that does not answer:
# its deadline (10 s) and room for a busy machine.
READ_DEADLINE = 10
READ_SLACK = 10


def start_read(url):
    """`scanlink history` started against `url`: (process, its start)."""
    return (subprocess.Popen([os.path.join(BIN, "scanlink"), "history", "--history", url], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True), time.monotonic())


def unanswered_read(started, what):
    """A read of a server that does not answer: it ends at its deadline, saying so (exit 1)."""
    process, at = started
    try:
        out, err = process.communicate(timeout=READ_DEADLINE + READ_SLACK)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        raise AssertionError("scanlink history still waits for %s, %d s on" % (what, READ_DEADLINE + READ_SLACK))
    took = time.monotonic() - at
    assert process.returncode == 1, (what, process.returncode, out, err)
    assert "scanlink: the central history did not answer within %d s" % READ_DEADLINE in err, (what, err)
    assert took >= READ_DEADLINE - 1, (what, took)
    return took


def program_file(path, size, salt):
    """Writes a Q580 program (testdata.program_file) to `path`."""
    with open(path, "wb") as f:
        f.write(testdata.program_file(size, salt))


class Station:
    def __init__(self, root, name, url, faults=()):
        self.name = name
        self.url = url
        self.home = os.path.join(root, name, "data")
        self.dir = os.path.join(root, name)
        os.makedirs(self.home)
        self.link = os.path.join(self.dir, "scanner")
        self.emulator = subprocess.Popen([os.path.join(BIN, "scansim"), "Q580", "--store", os.path.join(self.dir, "store"),
                                          "--link", self.link] + [w for f in faults for w in ("--fault", f)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
        for _ in range(500):
            if os.path.exists(self.link):
                break
            time.sleep(0.01)
        assert os.path.exists(self.link), "scansim did not start"
        program_file(os.path.join(self.dir, "prog.bin"), 9000, ord(name[-1]))
        with open(os.path.join(self.dir, "t.dat"), "wb") as f:
            f.write(bytes(range(256)) * 6)
        self.job = os.path.join(self.dir, "job.toml")
        with open(self.job, "w") as f:
            f.write('model = "Q580"\nclock = "now"\nverify = true\n'
                    '[[write]]\nindex = 0\nfile = "prog.bin"\n[[write]]\nindex = 1\nfile = "t.dat"\n')

    def args(self, *args):
        return [os.path.join(BIN, "scanlink"), "--history", self.url, "--station", self.name] + list(args)

    def env(self):
        return dict(os.environ, XDG_DATA_HOME=self.home)

    def scanlink(self, *args):
        r = subprocess.run(self.args(*args), env=self.env(), stdin=subprocess.DEVNULL, capture_output=True,
                           text=True, timeout=120)
        assert r.returncode == 0, "%s: %s exited %d\n%s%s" % (self.name, args, r.returncode, r.stdout, r.stderr)
        return r

    def start_run(self):
        return subprocess.Popen(self.args("run", self.job, "--port", self.link), env=self.env(),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def local(self):
        return os.path.join(self.home, "scanlink", "history.sqlite3")

    def local_uuids(self):
        with sqlite3.connect(self.local()) as db:
            return [row[0] for row in db.execute("SELECT uuid FROM records")]

    def backlog(self):
        with sqlite3.connect(self.local()) as db:
            return db.execute("SELECT count(*) FROM outbox").fetchone()[0]

    def close(self):
        self.emulator.terminate()
        self.emulator.wait(timeout=30)


def psql(bindir, server, database, sql):
    """One SQL text through psql as the server's user; its output, trimmed."""
    program = os.path.join(bindir, "psql")
    r = subprocess.run([program if os.path.exists(program) else "psql", "-X", "-v", "ON_ERROR_STOP=1", "-h",
                        "127.0.0.1", "-p", str(server.port), "-U", "scan", "-d", database, "-Atc", sql],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, "psql: %s%s" % (r.stdout, r.stderr)
    return r.stdout.strip()


# The central schema as the first recording scanlink made it (version 1),
# with two records.
V1_SCHEMA = """
CREATE TABLE schema_version (version INTEGER NOT NULL);
INSERT INTO schema_version VALUES (1);
CREATE TABLE records (
 id BIGSERIAL PRIMARY KEY,
 time_utc TEXT COLLATE "C" NOT NULL, utc_offset_min INTEGER NOT NULL DEFAULT 0,
 station TEXT NOT NULL DEFAULT '', operator TEXT NOT NULL DEFAULT '',
 command TEXT NOT NULL DEFAULT '', version TEXT NOT NULL DEFAULT '',
 port TEXT NOT NULL DEFAULT '', model TEXT NOT NULL DEFAULT '',
 file_index INTEGER, device_file TEXT NOT NULL DEFAULT '',
 pc_file TEXT NOT NULL DEFAULT '', pc_size BIGINT, pc_sha256 TEXT COLLATE "C" NOT NULL DEFAULT '',
 ok BOOLEAN NOT NULL, error_code BIGINT, error TEXT NOT NULL DEFAULT '',
 tries INTEGER NOT NULL DEFAULT 1, seconds DOUBLE PRECISION NOT NULL DEFAULT 0,
 device_file_lost BOOLEAN NOT NULL DEFAULT FALSE);
CREATE INDEX records_time ON records(time_utc);
INSERT INTO records (time_utc, station, command, port, model, file_index, device_file, pc_file, pc_size,
                     pc_sha256, ok)
  VALUES ('2026-11-02T08:00:00.000Z', 'old-station', 'read', 'COM3', 'Q580', 0, 'Q580.EXE', 'back.bin', 237568,
          '', TRUE),
         ('2026-11-02T09:00:00.000Z', 'old-station', 'write', 'COM3', 'Q580', 0, 'Q580.EXE', 'prog.bin', 9000,
          '""" + "ab" * 32 + """', TRUE);
"""


def central(url, *filters, cwd=None):
    r = subprocess.run([os.path.join(BIN, "scanlink"), "history", "--history", url, "--json"] + list(filters),
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60, cwd=cwd)
    assert r.returncode == 0, r.stdout + r.stderr
    return json.loads(r.stdout)["records"]


def psql_file(bindir, server, database, sql):
    """An SQL file run as an administrator runs it (psql -f), as the server's user."""
    program = os.path.join(bindir, "psql")
    r = subprocess.run([program if os.path.exists(program) else "psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h",
                        "127.0.0.1", "-p", str(server.port), "-U", "scan", "-d", database, "-f", "-"],
                       input=sql, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, "psql -f: %s%s" % (r.stdout, r.stderr)
    return r.stdout + r.stderr


# The tables' columns and indexes as the catalogue describes them.
SCHEMA_OF = ("SELECT string_agg(table_name || '.' || column_name || ' ' || data_type || ' ' || is_nullable || ' ' ||"
             " coalesce(collation_name, '') || ' ' || coalesce(column_default, ''), E'\\n' ORDER BY table_name,"
             " ordinal_position) FROM information_schema.columns WHERE table_schema = 'public'"
             " UNION ALL SELECT string_agg(indexdef, E'\\n' ORDER BY indexname) FROM pg_indexes"
             " WHERE schemaname = 'public'")


def check_locations(root, server, station):
    """The history by libpq's key=value pairs and by a URL in capitals, as a URL; a password in either
    refused; no file made of any of them in the folder the commands run in."""
    here = os.path.join(root, "cwd")
    os.makedirs(here)
    pairs = "host=127.0.0.1 port=%d user=scan dbname=postgres" % server.port
    upper = "POSTGRESQL://scan@127.0.0.1:%d/postgres" % server.port
    before = central(server.url())
    assert central(pairs, cwd=here) == before
    assert central(upper, "--limit", "3", cwd=here) == before[:3]
    for where in (pairs, upper):
        r = subprocess.run([os.path.join(BIN, "scanlink"), "--history", where, "--station", station.name, "--port",
                            station.link, "clock", "set", "now"], env=station.env(), cwd=here,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        assert r.returncode == 0 and "warning" not in r.stderr, (where, r.stderr)
    assert len(central(server.url())) == len(before) + 2
    for where, form in (("host=127.0.0.1 port=%d password=s3cret dbname=postgres" % server.port, "connection string"),
                        ("POSTGRESQL://scan:s3cret@127.0.0.1:%d/postgres" % server.port, "URL")):
        for args in (["history"], ["--port", station.link, "clock", "set", "now"]):
            r = subprocess.run([os.path.join(BIN, "scanlink"), "--history", where] + args, env=station.env(),
                               cwd=here, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
            assert r.returncode == 2, (where, args, r.returncode, r.stderr)
            assert "the history's %s carries a password" % form in r.stderr, r.stderr
    assert os.listdir(here) == [], os.listdir(here)
    assert len(central(server.url())) == len(before) + 2


def check_filters(url, stations):
    """Each station's records by --station, an operator's by --operator, both together."""
    everything = central(url)
    for s in stations:
        mine = central(url, "--station", s.name)
        assert mine and mine == [r for r in everything if r["station"] == s.name], s.name
        if s.name != "station-b":  # station-b's file holds a record of the old database too
            assert sorted(r["uuid"] for r in mine) == sorted(s.local_uuids()), s.name
    a, b = stations[0], stations[1]
    a.scanlink("--operator", "ana", "--port", a.link, "clock", "set", "now")
    ana = central(url, "--operator", "ana")
    assert [(r["station"], r["operator"], r["command"]) for r in ana] == [(a.name, "ana", "clock set")], ana
    assert central(url, "--station", a.name, "--operator", "ana") == ana
    assert central(url, "--station", b.name, "--operator", "ana") == []
    assert central(url, "--station", "station") == []  # a name exactly, not a part of one


def check_least_privileges(root, bindir, server):
    """The schema that --print-schema's SQL makes, run by an administrator, is the one scanlink makes
    itself; a role with no more than the rights it names records into it and reads it, no warning."""
    r = subprocess.run([os.path.join(BIN, "scanlink"), "history", "--print-schema"], stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    schema = r.stdout
    grants = [line[3:].replace("STATION", "station") for line in schema.splitlines() if line.startswith("-- GRANT ")]
    assert len(grants) >= 2, schema
    psql(bindir, server, "postgres", "CREATE DATABASE fresh")
    psql(bindir, server, "postgres", "CREATE ROLE station LOGIN")
    psql_file(bindir, server, "fresh", schema)
    psql_file(bindir, server, "fresh", schema)  # again: nothing changes
    assert psql(bindir, server, "fresh", "SELECT string_agg(version::text, ',') FROM schema_version") == "1,2,3"
    assert psql(bindir, server, "fresh", SCHEMA_OF) == psql(bindir, server, "postgres", SCHEMA_OF)
    for database in ("fresh", "postgres"):
        psql(bindir, server, database, "REVOKE CREATE ON SCHEMA public FROM PUBLIC; " + "; ".join(grants))
    for database in ("fresh", "postgres"):
        url = "postgresql://station@127.0.0.1:%d/%s" % (server.port, database)
        d = Station(root, "station-d-" + database, url)
        try:
            r = d.scanlink("--port", d.link, "clock", "set", "now")
            assert "warning" not in r.stderr, (database, r.stderr)
            assert d.backlog() == 0, database
            mine = central(url, "--station", d.name)
            assert [x["uuid"] for x in mine] == d.local_uuids(), database
            # The units its records made, which the role reads but never writes itself.
            units = stats(url, "--by", "station", "--station", d.name)["groups"]
            assert [(g["station"], g["units"], g["passed"]) for g in units] == [(d.name, 1, 1)], (database, units)
        finally:
            d.close()


def stats(url, *args):
    r = subprocess.run([os.path.join(BIN, "scanlink"), "--history", url, "--json", "stats"] + list(args),
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    return json.loads(r.stdout)


def numbers(group):
    return tuple(group[k] for k in ("units", "passed", "failed", "left_without_file", "first_pass", "retries"))


# A station of twenty cradles, 60 single writes on each (one unit each);
# cradle 7 failed 9 of them, four others one each. And a watched run on
# another station: three scanners on one port, the second left without its
# file after three tries, the third not answering.
HEALTH_RECORDS = """
INSERT INTO records (uuid, time_utc, station, operator, command, port, port_by_path, model, file_index,
                     device_file, pc_sha256, ok, error, tries, seconds)
SELECT gen_random_uuid()::text, to_char(timestamp '2026-12-01' + (c * 100 + i) * interval '1 minute',
                                        'YYYY-MM-DD"T"HH24:MI:SS.000"Z"'),
       'line-9', 'ana', 'write', '/dev/ttyUSB' || c, '/dev/serial/by-path/cradle-' || c, 'Q580', 0, 'Q580.EXE',
       repeat('ab', 32), ok, CASE WHEN ok THEN '' ELSE 'no answer' END, 1, 2.0
FROM (SELECT c, i, NOT ((c = 7 AND i <= 9) OR (c IN (1, 6, 12, 19) AND i = 1)) AS ok
      FROM generate_series(1, 20) AS c, generate_series(1, 60) AS i) AS u
ORDER BY c, i;
INSERT INTO records (uuid, time_utc, station, operator, command, port, run_id, step, model, file_index, ok, error,
                     tries, seconds, device_file_lost)
VALUES (gen_random_uuid()::text, '2026-12-02T08:00:00.000Z', 'line-8', 'bo', 'run', 'COM1', 'r1', 'link', 'Q580', NULL, TRUE, '', 1, 1.0, FALSE),
       (gen_random_uuid()::text, '2026-12-02T08:00:01.000Z', 'line-8', 'bo', 'run', 'COM1', 'r1', 'write Q580.EXE', 'Q580', 0, TRUE, '', 1, 3.0, FALSE),
       (gen_random_uuid()::text, '2026-12-02T08:05:00.000Z', 'line-8', 'bo', 'run', 'COM1', 'r1', 'link', 'Q580', NULL, TRUE, '', 1, 1.0, FALSE),
       (gen_random_uuid()::text, '2026-12-02T08:05:01.000Z', 'line-8', 'bo', 'run', 'COM1', 'r1', 'write Q580.EXE', 'Q580', 0, FALSE, 'block refused', 3, 9.0, TRUE),
       (gen_random_uuid()::text, '2026-12-02T08:10:00.000Z', 'line-8', 'bo', 'run', 'COM1', 'r1', 'link', '', NULL, FALSE, 'no answer', 3, 6.0, FALSE);
"""


def main():
    bindir = pg_bin()
    if bindir is None:
        print("central history test: SKIPPED: no PostgreSQL server programs (initdb, pg_ctl, postgres under "
              "/usr/lib/postgresql/*/bin; Debian package postgresql)")
        return SKIP
    root = tempfile.mkdtemp(prefix="scan-central-")
    server = None
    stations = []
    try:
        server = Server(root, bindir)
        server.start()
        url = server.url()
        a = Station(root, "station-a", url)
        b = Station(root, "station-b", url)
        stations = [a, b]

        # Both stations with the server up: the schema made once, every
        # record there at once.
        a.scanlink("run", a.job, "--port", a.link)
        b.scanlink("--port", b.link, "write", "0", os.path.join(b.dir, "prog.bin"))
        b.scanlink("--port", b.link, "clock", "set", "now")
        assert a.backlog() == 0 and b.backlog() == 0
        assert len(central(url)) == 6 + 2

        # The server stops in the middle of a run: the run goes on and
        # succeeds, the stations keep recording into their own files.
        running = a.start_run()
        time.sleep(0.3)
        server.stop("fast")
        out, err = running.communicate(timeout=120)
        assert running.returncode == 0, out + err
        b.scanlink("--port", b.link, "verify", "0", os.path.join(b.dir, "prog.bin"))
        down = subprocess.run(b.args("--port", b.link, "clock", "set", "now"), env=b.env(),
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        assert down.returncode == 0, down.stderr
        assert "the central history does not answer" in down.stderr, down.stderr
        assert b.local() in down.stderr, down.stderr
        r = a.scanlink("run", a.job, "--port", a.link)
        assert r.stderr.count("warning:") == 1, r.stderr
        assert a.backlog() > 0 and b.backlog() == 2, (a.backlog(), b.backlog())

        # Back again: the next record of each station sends its backlog.
        server.start()
        a.scanlink("--port", a.link, "clock", "set", "now")
        b.scanlink("--port", b.link, "read", "0", os.path.join(b.dir, "back.bin"))
        assert a.backlog() == 0 and b.backlog() == 0, (a.backlog(), b.backlog())

        records = central(url)
        uuids = [r["uuid"] for r in records]
        expected = a.local_uuids() + b.local_uuids()
        assert len(uuids) == len(set(uuids)), "a record twice in the central history"
        assert sorted(uuids) == sorted(expected), "central %d records, stations %d" % (len(uuids), len(expected))
        assert len(expected) == 6 * 3 + 1 + 5, len(expected)
        assert {r["station"] for r in records} == {"station-a", "station-b"}
        # The factory's answer to "which units got this image?".
        sha = [r["pc_sha256"] for r in records if r["station"] == "station-b" and r["command"] == "write"][0]
        got = central(url, "--sha256", sha)
        assert {r["station"] for r in got} == {"station-b"} and len(got) == 2, got  # the write and the verify
        assert len(central(url, "--port", a.link, "--failed")) == 0

        # Sending a record again (its outbox row came back, as after a
        # crash between the insert and the mark) changes nothing.
        with sqlite3.connect(a.local()) as db:
            db.execute("INSERT INTO outbox (record_id) SELECT id FROM records")
        a.scanlink("--port", a.link, "clock", "set", "now")
        again = central(url)
        assert len(again) == len(records) + 1, (len(again), len(records))
        assert a.backlog() == 0

        # The schema is scanlink's own, at its current version.
        assert psql(bindir, server, "postgres", "SELECT max(version) FROM schema_version") == "3"

        # scanlink stats on the factory: each station's units (a run on one
        # port, a single command), all passed at the first try, and the
        # same numbers as the station's own file gives.
        factory = stats(url, "--by", "station")
        groups = {g["station"]: g for g in factory["groups"]}
        assert numbers(groups["station-a"]) == (5, 5, 0, 0, 5, 0), groups  # 3 runs, 2 clock set
        assert numbers(groups["station-b"]) == (5, 5, 0, 0, 5, 0), groups  # write, clock set x2, verify, read
        for s in (a, b):
            own = stats(s.local(), "--by", "station")["groups"]
            assert [numbers(g) for g in own] == [numbers(groups[s.name])], (own, groups[s.name])
            for key in ("median_seconds", "p95_seconds"):
                assert abs(own[0][key] - groups[s.name][key]) < 1e-4, (key, own, groups[s.name])

        # Records that come straight into the database make their units too:
        # the bad cradle among twenty flagged in the exact words, a watched
        # run's three scanners as three units.
        psql(bindir, server, "postgres", "CREATE DATABASE health")
        health = url.rsplit("/", 1)[0] + "/health"
        central(health)  # the schema, made by scanlink
        psql(bindir, server, "health", HEALTH_RECORDS)
        labels = os.path.join(root, "labels.toml")
        with open(labels, "w") as f:
            f.write('"cradle-7" = "Cradle 7"\n')
        report = stats(health, "--labels", labels)
        line9 = [g for g in report["groups"] if g["station"] == "line-9"]
        assert len(line9) == 20 and sum(g["units"] for g in line9) == 1200, line9
        seven = [g for g in line9 if g["label"] == "Cradle 7"]
        assert len(seven) == 1 and numbers(seven[0]) == (60, 51, 9, 0, 51, 0), seven
        assert seven[0]["failures"] == [{"error": "no answer", "units": 9}], seven
        flagged = [c for c in report["cradle_health"]["cradles"] if c["flagged"]]
        assert [c["text"] for c in flagged] == [
            "Cradle 7: 9 of 60 units failed, against 4 of 1,140 on the other cradles (p < 0.001): "
            "check its contacts and cable"], report["cradle_health"]
        table = subprocess.run([os.path.join(BIN, "scanlink"), "--history", health, "stats", "--labels", labels],
                               stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        assert table.returncode == 0 and "\nCradle health\n  Cradle 7: 9 of 60" in table.stdout, table.stdout
        line8 = stats(health, "--by", "operator", "--model", "Q580")["groups"]
        assert [(g["operator"], numbers(g)) for g in line8] == [("ana", (1200, 1187, 13, 0, 1187, 0)),
                                                              ("bo", (2, 1, 1, 1, 1, 2))], line8
        run = [g for g in stats(health, "--port", "COM1")["groups"]]
        assert [numbers(g) for g in run] == [(3, 1, 2, 1, 1, 4)], run
        assert (run[0]["median_seconds"], run[0]["p95_seconds"]) == (6.0, 10.0), run
        assert run[0]["failures"] == [{"error": "block refused", "units": 1}, {"error": "no answer", "units": 1}], run

        # A central database of the first schema (version 1, records
        # without UUIDs), migrated forward by the first scanlink that meets
        # it, its records kept, each with a UUID of its own.
        psql(bindir, server, "postgres", "CREATE DATABASE old")
        psql(bindir, server, "old", V1_SCHEMA)
        old = url.rsplit("/", 1)[0] + "/old"
        kept = central(old)
        assert [(r["port"], r["command"], r["pc_sha256"]) for r in kept] == [("COM3", "write", "ab" * 32),
                                                                           ("COM3", "read", "")], kept
        assert len({r["uuid"] for r in kept}) == 2 and all(len(r["uuid"]) == 36 for r in kept), kept
        assert psql(bindir, server, "old", "SELECT max(version) FROM schema_version") == "3"
        # Its records made their units as it was migrated.
        assert [(g["station"], numbers(g)) for g in stats(old, "--by", "station")["groups"]] == [
            ("old-station", (2, 2, 0, 0, 2, 0))]
        added = subprocess.run([os.path.join(BIN, "scanlink"), "--history", old, "--port", b.link, "clock", "set",
                                "now"], env=b.env(), stdin=subprocess.DEVNULL, capture_output=True, text=True,
                               timeout=120)
        assert added.returncode == 0 and "warning" not in added.stderr, added.stderr
        assert [r["command"] for r in central(old)] == ["clock set", "write", "read"]
        # A server that stops answering in the middle of a run (a station
        # whose blocks are answered late, so that its run lasts seconds): the
        # wait for the answer ends at its deadline, the run goes on and
        # succeeds, the records wait in the station's file and reach the
        # server once it answers again, each once.
        c = Station(root, "station-c", url, faults=("WriteData#*:delay=2", "ReadData#*:delay=2"))
        stations.append(c)
        before = len(central(url))
        running = c.start_run()
        deadline = time.monotonic() + 60
        while len(central(url)) == before:  # the run's first record: its connection is open
            assert running.poll() is None and time.monotonic() < deadline, "no record of station-c's run arrived"
            time.sleep(0.05)
        server.freeze()
        frozen_at = time.monotonic()
        # Meanwhile a person reads the stopped server's history, and another
        # a peer that never answers: both end at the deadline.
        silent = SilentPeer()
        reads = [(start_read(url), "a stopped server"),
                 (start_read("postgresql://scan@127.0.0.1:%d/postgres" % silent.port), "a silent peer")]
        try:
            out, err = running.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            running.kill()
            running.communicate()
            raise AssertionError("station-c's run still waits for a server that stopped answering, 120 s on")
        took = time.monotonic() - frozen_at
        try:
            read_took = [unanswered_read(started, what) for started, what in reads]
        finally:
            for (process, _), _ in reads:
                if process.poll() is None:
                    process.kill()
                    process.communicate()
            silent.close()
        assert running.returncode == 0, out + err
        assert "the central history does not answer (the server did not answer within 3 s)" in err, err
        assert err.count("warning:") == 1, err
        assert c.backlog() > 0, "every record of the run reached a stopped server"
        assert took < 30, "the run waited %.1f s for a server that does not answer" % took
        server.thaw()
        c.scanlink("--port", c.link, "clock", "set", "now")
        assert c.backlog() == 0, c.backlog()
        final = central(url)
        uuids = [r["uuid"] for r in final]
        assert len(uuids) == len(set(uuids)), "a record twice in the central history"
        assert sorted(r["uuid"] for r in final if r["station"] == "station-c") == sorted(c.local_uuids())
        assert len(c.local_uuids()) == 6 + 1, c.local_uuids()

        check_locations(root, server, b)
        check_filters(url, stations)
        check_least_privileges(root, bindir, server)

        print("central history test: %d records from 3 stations, each once; the server was stopped during a run "
              "and started again, and stopped answering during another run (which ended %.1f s after; a person's "
              "reads of it and of a silent peer %.1f and %.1f s after they began)"
              % (len(final), took, read_took[0], read_took[1]))
        return 0
    finally:
        for s in stations:
            s.close()
        if server is not None:
            server.thaw()
            try:
                server.stop("immediate")
            except (AssertionError, subprocess.TimeoutExpired):
                server.kill()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
