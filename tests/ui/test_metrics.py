"""scanlink ui's GET /metrics scraped by a real Prometheus server (Debian's
prometheus, /usr/bin/prometheus, started here on the loopback address with a
configuration and a store in the test's own folder, and stopped at the end):
after a station run on four scansim emulators, PromQL through Prometheus's
HTTP API gives the scanners and steps the run reported; a scrape without the
metrics token, or with the page's session token, is refused, directly and as
Prometheus sees its target. Without the option there is no /metrics, and a
token file that every user may read, or an empty one, is refused at start.

    python3 -m pytest tests/ui/test_metrics.py   (SCAN_BIN_DIR: the folder of scanlink and scansim)
"""
import http.client
import json
import os
import socket
import subprocess
import time
import urllib.parse

import pytest

from harness import DEADLINE, Emulator, UiServer, scanlink, wait_until, write_file
from testdata import program_file  # tests/pysupport, on the path by harness

PROMETHEUS = "/usr/bin/prometheus"
CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"


def get(port, path, headers):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=DEADLINE)
    conn.request("GET", path, headers=headers)
    r = conn.getresponse()
    body = r.read()
    conn.close()
    return r.status, dict(r.getheaders()), body


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Prometheus:
    """/usr/bin/prometheus on a free loopback port, scraping every second,
    its configuration, store and log in `folder`."""

    def __init__(self, folder, scrape_configs):
        self.folder = folder
        config = os.path.join(folder, "prometheus.yml")
        # JSON is YAML: no YAML module needed.
        with open(config, "w") as f:
            json.dump({"global": {"scrape_interval": "1s", "scrape_timeout": "1s", "evaluation_interval": "1s"},
                       "scrape_configs": scrape_configs}, f, indent=1)
        self.log_path = os.path.join(folder, "prometheus.log")
        self.process = None
        # Another program may take the free port first: a few tries.
        for _ in range(5):
            self.port = free_port()
            self.log = open(self.log_path, "w")
            self.process = subprocess.Popen(
                [PROMETHEUS, "--config.file=" + config, "--storage.tsdb.path=" + os.path.join(folder, "data"),
                 "--web.listen-address=127.0.0.1:%d" % self.port, "--log.level=warn"],
                stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT, cwd=folder)
            if wait_until("Prometheus ready or gone", lambda: self.process.poll() is not None or self.ready(), timeout=20) \
                    and self.process.poll() is None:
                return
            self.stop()
        raise AssertionError("Prometheus did not start: " + self.log_text())

    def ready(self):
        try:
            return get(self.port, "/-/ready", {})[0] == 200
        except OSError:
            return False

    def log_text(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def query(self, promql):
        """The instant vector of `promql`: {labels as a sorted tuple: value}."""
        status, _, body = get(self.port, "/api/v1/query?" + urllib.parse.urlencode({"query": promql}), {})
        answer = json.loads(body)
        assert status == 200 and answer["status"] == "success", body
        return {tuple(sorted((k, v) for k, v in r["metric"].items() if k != "__name__")): float(r["value"][1])
                for r in answer["data"]["result"]}

    def targets(self):
        """Each scrape job's target: {job: (health, lastError)}."""
        status, _, body = get(self.port, "/api/v1/targets", {})
        assert status == 200, body
        return {t["labels"]["job"]: (t["health"], t["lastError"]) for t in json.loads(body)["data"]["activeTargets"]}

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)
        self.log.close()


@pytest.fixture
def prometheus_program():
    # CI installs it (scripts/install-deps.sh --windows): its absence is a failure, not a skip.
    if not os.access(PROMETHEUS, os.X_OK):
        pytest.fail(PROMETHEUS + " is missing: install Debian's prometheus (scripts/install-deps.sh --windows)")
    return PROMETHEUS


def token_file(folder, name, text, mode=0o600):
    path = os.path.join(str(folder), name)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)
    return path


@pytest.fixture
def station(tmp_path):
    """Four Q580 emulators, a job that writes and verifies a program, and the
    ui with a metrics token."""
    jobs = tmp_path / "jobs"
    jobs.mkdir()
    write_file(jobs / "program.bin", program_file(4000, 3))
    # Two jobs: a station not locked to one (the Scanner page stays).
    (jobs / "other.toml").write_text('model = "Q580"\n[[write]]\nindex = 0\nfile = "program.bin"\n')
    (jobs / "load.toml").write_text('model = "Q580"\nverify = true\n[[write]]\nindex = 0\nfile = "program.bin"\n')
    emulators = [Emulator(tmp_path, "q%d" % i) for i in range(4)]
    metrics_token = token_file(tmp_path, "metrics-token", "the-monitoring's-token-7f3a\n", 0o640)
    server = UiServer(tmp_path, [e.link for e in emulators], str(jobs), ["--metrics-token-file", metrics_token])
    yield server, emulators, tmp_path, metrics_token
    server.stop()
    for e in emulators:
        e.stop()


def run_station(server, emulators):
    """A station run on every emulator, to its end: its results."""
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=DEADLINE)
    headers = dict(server.auth(), **{"X-Scanlink": "1", "Content-Type": "application/json",
                                     "Origin": "http://127.0.0.1:%d" % server.port})
    conn.request("POST", "/api/station/start", body=json.dumps({"job": "load.toml", "ports": [e.link for e in emulators]}),
                 headers=headers)
    r = conn.getresponse()
    assert r.status == 200, r.read()
    conn.close()
    ended = server.events(lambda name, d: name == "run" and d.get("state") == "ended")
    assert ended["exit_code"] == 0, ended
    return ended["summary"]


def test_prometheus_scrapes_the_counts_of_a_station_run_and_only_with_the_metrics_token(station, prometheus_program):
    server, emulators, folder, metrics_token = station
    started = time.monotonic()
    results = run_station(server, emulators)
    assert [r["ok"] for r in results] == [True] * 4, results
    # The steps as the run reported them: (step, result) -> count.
    steps = {}
    for r in results:
        for s in r["steps"]:
            steps[(s["step"], s["result"])] = steps.get((s["step"], s["result"]), 0) + 1
    assert {step for step, _ in steps} >= {"link", "write Q580.EXE", "verify Q580.EXE"}, steps
    run_seconds = time.monotonic() - started

    # Directly: only the metrics token opens /metrics, and it opens nothing else.
    host = "127.0.0.1:%d" % server.port
    bearer = {"Host": host, "Authorization": "Bearer the-monitoring's-token-7f3a"}
    status, headers, body = get(server.port, "/metrics", bearer)
    assert status == 200, body
    assert headers["Content-Type"] == CONTENT_TYPE
    text = body.decode()
    assert "# TYPE scanlink_units_total counter\n" in text
    for what, h, expected in [("no token", {"Host": host}, 401),
                              ("the page's session token", server.auth(), 401),
                              ("the session token in the address", {"Host": host}, 401),
                              ("the metrics token to another host name", dict(bearer, Host="evil.example:%d" % server.port),
                               403)]:
        path = "/metrics?token=" + server.token if what == "the session token in the address" else "/metrics"
        status, answer, body = get(server.port, path, h)
        assert status == expected, (what, body)
        assert "scanlink_" not in body.decode(), what
        if expected == 401:
            assert answer.get("WWW-Authenticate") == "Bearer", what
    assert get(server.port, "/api/state", bearer)[0] == 403

    # Prometheus: one job with the token's file, one with no credentials,
    # one with the page's token.
    target = {"static_configs": [{"targets": [host]}]}
    page_token = token_file(folder, "page-token", server.token + "\n")
    prom_started = time.monotonic()
    prometheus = Prometheus(str(folder), [
        dict(target, job_name="scanlink", authorization={"credentials_file": metrics_token}),
        dict(target, job_name="scanlink-no-token"),
        dict(target, job_name="scanlink-page-token", authorization={"credentials_file": page_token}),
    ])
    try:
        def scraped():
            health = prometheus.targets()
            return len(health) == 3 and all(h != "unknown" for h, _ in health.values()) and health
        health = wait_until("every target scraped once", scraped, timeout=30, step=0.2)
        assert health["scanlink"] == ("up", ""), health
        for job in ("scanlink-no-token", "scanlink-page-token"):
            assert health[job][0] == "down" and "401" in health[job][1], (job, health)
        assert prometheus.query('up{job=~"scanlink.*"}') == {
            (("instance", host), ("job", "scanlink")): 1.0,
            (("instance", host), ("job", "scanlink-no-token")): 0.0,
            (("instance", host), ("job", "scanlink-page-token")): 0.0}

        job = '{job="scanlink"}'
        assert prometheus.query('sum by (result) (scanlink_units_total%s)' % job) == {(("result", "ok"),): 4.0}
        # One series per port, each with its model.
        per_port = prometheus.query('scanlink_units_total%s' % job)
        assert sorted(dict(k)["port"] for k in per_port) == sorted(e.link for e in emulators)
        assert {dict(k)["model"] for k in per_port} == {"Q580"}
        assert prometheus.query('sum by (step, result) (scanlink_steps_total%s)' % job) == {
            (("result", result), ("step", step)): float(n) for (step, result), n in steps.items()}
        assert prometheus.query('sum(scanlink_unit_duration_seconds_count%s)' % job) == {(): 4.0}
        # Every unit took less than the whole run.
        assert prometheus.query('sum(scanlink_unit_duration_seconds_bucket{job="scanlink",le="+Inf"})') == {(): 4.0}
        slowest = prometheus.query('max(scanlink_unit_duration_seconds_sum%s)' % job)[()]
        assert 0 < slowest < run_seconds, (slowest, run_seconds)
        assert list(prometheus.query('scanlink_ports_working%s' % job).values()) == [0.0]
        version = json.loads(get(server.port, "/api/state", server.auth())[2])["version"]
        assert [dict(k).get("version") for k in prometheus.query('scanlink_build_info%s' % job)] == [version]
        prom_seconds = time.monotonic() - prom_started
    finally:
        prometheus.stop()
    print("station run %.1f s, Prometheus from its start to the last query %.1f s" % (run_seconds, prom_seconds))


def test_a_scanner_page_operation_counts_as_a_step_of_its_port_and_without_the_option_no_metrics(station):
    server, emulators, folder, _ = station
    emu = emulators[0]
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=DEADLINE)
    headers = dict(server.auth(), **{"X-Scanlink": "1", "Content-Type": "application/octet-stream",
                                     "Origin": "http://127.0.0.1:%d" % server.port})
    conn.request("POST", "/api/scanner/write?port=%s&index=0&name=p.bin" % emu.link, body=program_file(3000, 5),
                 headers=headers)
    r = conn.getresponse()
    body = r.read()
    assert r.status == 202, body
    op = json.loads(body)["op"]
    conn.close()
    assert server.wait_op(op)["state"] == "done"
    status, _, body = get(server.port, "/metrics", {"Host": "127.0.0.1:%d" % server.port,
                                                    "Authorization": "Bearer the-monitoring's-token-7f3a"})
    assert status == 200
    lines = [line for line in body.decode().splitlines() if line.startswith(("scanlink_steps_total{",
                                                                             "scanlink_units_total{"))]
    # A step of its port, named as a run names it; no scanner of a station run.
    assert lines == ['scanlink_steps_total{port="%s",label="",model="Q580",step="write Q580.EXE",result="ok"} 1'
                     % emu.link], lines

    # Another server, without --metrics-token-file: no /metrics, whatever is sent.
    os.makedirs(os.path.join(str(folder), "plain"))
    plain = UiServer(os.path.join(str(folder), "plain"), [emulators[1].link], None)
    try:
        for headers in ({}, {"Authorization": "Bearer " + plain.token},
                        {"Authorization": "Bearer the-monitoring's-token-7f3a"}):
            status, _, body = get(plain.port, "/metrics", dict(headers, Host="127.0.0.1:%d" % plain.port))
            assert status == 404, body
    finally:
        plain.stop()


@pytest.mark.parametrize("text, mode, why", [
    ("tok\n", 0o644, "every user of this machine may read it, as a secret stored in the clear for everyone"),
    ("", 0o600, "no token in its first line"),
    (None, 0o600, "no such file"),
])
def test_a_metrics_token_file_that_keeps_no_secret_is_refused_at_start(tmp_path, text, mode, why):
    path = token_file(tmp_path, "metrics-token", text, mode) if text is not None else str(tmp_path / "none")
    r = scanlink("ui", "--no-browser", "--metrics-token-file", path, timeout=20)
    assert r.returncode == 2, r
    assert r.stderr.startswith("scanlink: --metrics-token-file %s: %s" % (path, why)), r.stderr
    assert "http" not in r.stdout
