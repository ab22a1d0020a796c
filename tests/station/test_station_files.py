"""A Linux station's files (packaging/linux/): the default udev rules are
what `scanlink udev-rules` makes, `--install` puts rules in place whole and
has udev apply them, and the systemd unit passes systemd's own checks and
starts `scanlink ui` as its ExecStart says: the address in the journal
without the token, the token in a 0640 file, SIGTERM ending it as Ctrl-C
does.

The programs are taken from SCAN_BIN_DIR (default: build/dev/bin)."""

import os
import re
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tomllib
import urllib.request
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "pysupport"))
import waiting  # noqa: E402

BIN = Path(os.environ.get("SCAN_BIN_DIR", ROOT / "build" / "dev" / "bin")).resolve()
SCANLINK = str(BIN / "scanlink")
LINUX = ROOT / "packaging" / "linux"
UNIT = LINUX / "scanlink-station.service"
LABELS = '"1-1.4:1.0" = "Cradle 3"\nA1B2C3 = "Spare unit"\n'


def scanlink(*args, env=None):
    return subprocess.run([SCANLINK, *args], capture_output=True, text=True, timeout=60, env=env)


def unit_values(key):
    """The values of `key` in the unit, in order."""
    return [line.split("=", 1)[1] for line in UNIT.read_text().splitlines() if line.startswith(key + "=")]


def test_the_shipped_rules_are_what_udev_rules_makes_without_labels():
    r = scanlink("udev-rules")
    assert r.returncode == 0, r.stderr
    assert (LINUX / "61-scanlink.rules").read_text() == r.stdout
    assert 'GROUP="dialout", MODE="0660", TAG+="uaccess"' in r.stdout and "0666" not in r.stdout


@pytest.fixture
def fake_udevadm(tmp_path):
    """A udevadm on the PATH that notes each call: (environment, its log)."""
    bindir = tmp_path / "bin"
    bindir.mkdir()
    log = tmp_path / "udevadm.log"
    (bindir / "udevadm").write_text(f'#!/bin/sh\necho "$*" >> {log}\n')
    (bindir / "udevadm").chmod(0o755)
    return dict(os.environ, PATH=f"{bindir}:{os.environ['PATH']}"), log


def test_install_puts_the_rules_in_place_whole_and_has_udev_apply_them(tmp_path, fake_udevadm):
    env, log = fake_udevadm
    rules_dir = tmp_path / "rules.d"
    rules_dir.mkdir()
    (tmp_path / "labels.toml").write_text(LABELS)
    printed = scanlink("udev-rules", "--labels", str(tmp_path / "labels.toml"), env=env)
    r = scanlink("udev-rules", "--labels", str(tmp_path / "labels.toml"), "--install", "--rules-dir", str(rules_dir), env=env)
    assert r.returncode == 0, r.stderr
    installed = rules_dir / "61-scanlink.rules"
    assert installed.read_text() == printed.stdout
    assert 'KERNELS=="1-1.4:1.0", SYMLINK+="scanlink/Cradle_3"' in printed.stdout
    assert stat.S_IMODE(installed.stat().st_mode) == 0o644
    assert sorted(p.name for p in rules_dir.iterdir()) == ["61-scanlink.rules"]
    assert log.read_text().splitlines() == ["control --reload", "trigger --subsystem-match=tty --action=change"]
    assert "2 cradle name(s) under /dev/scanlink" in r.stdout


def test_a_label_that_could_change_a_rule_is_refused_and_nothing_is_written(tmp_path, fake_udevadm):
    env, log = fake_udevadm
    rules_dir = tmp_path / "rules.d"
    rules_dir.mkdir()
    old = rules_dir / "61-scanlink.rules"
    old.write_text("# the rules installed before\n")
    (tmp_path / "labels.toml").write_text('"1-1.4:1.0" = "Cradle 3\\", MODE=\\"0666"\n')
    r = scanlink("udev-rules", "--labels", str(tmp_path / "labels.toml"), "--install", "--rules-dir", str(rules_dir), env=env)
    assert r.returncode == 2
    assert "holds a double quote" in r.stderr and "no rules were made" in r.stderr
    assert old.read_text() == "# the rules installed before\n"
    assert sorted(p.name for p in rules_dir.iterdir()) == ["61-scanlink.rules"]
    assert not log.exists()


def test_udev_takes_the_rules():
    """`udevadm verify` where this udev has it (253 and later); the virtual
    machine stage has udev itself apply them (tests/vm/rig.py)."""
    udevadm = shutil.which("udevadm")
    if udevadm is None or subprocess.run([udevadm, "verify", "--help"], capture_output=True).returncode != 0:
        pytest.skip("this udev has no `udevadm verify`; the virtual machine stage checks the rules")
    r = subprocess.run([udevadm, "verify", "--resolve-names=never", str(LINUX / "61-scanlink.rules")],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr


def analyze():
    tool = shutil.which("systemd-analyze")
    if tool is None:
        pytest.skip("no systemd-analyze (Debian's systemd package)")
    return tool


def test_systemd_finds_nothing_wrong_in_the_unit(tmp_path):
    tool = analyze()
    # A root with the program where ExecStart says and systemd's own units.
    root = tmp_path / "root"
    (root / "usr" / "bin").mkdir(parents=True)
    (root / "etc" / "systemd" / "system").mkdir(parents=True)
    shutil.copy(SCANLINK, root / "usr" / "bin" / "scanlink")
    shutil.copytree("/usr/lib/systemd/system", root / "usr" / "lib" / "systemd" / "system", symlinks=True)
    shutil.copy(UNIT, root / "etc" / "systemd" / "system")
    r = subprocess.run([tool, "verify", "--man=no", f"--root={root}", UNIT.name], capture_output=True, text=True)
    said = [line for line in (r.stdout + r.stderr).splitlines() if "scanlink" in line]
    assert r.returncode == 0 and said == [], r.stdout + r.stderr


def test_the_unit_is_hardened():
    tool = analyze()
    r = subprocess.run([tool, "security", "--offline=yes", str(UNIT)], capture_output=True, text=True)
    m = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", r.stdout)
    assert m, r.stdout + r.stderr
    assert float(m.group(1)) <= 2.0, r.stdout
    unit = UNIT.read_text()
    for line in ("User=scanlink", "SupplementaryGroups=dialout", "StateDirectory=scanlink", "NoNewPrivileges=yes",
                 "ProtectSystem=strict", "ProtectHome=yes", "PrivateTmp=yes", "DevicePolicy=closed",
                 "DeviceAllow=char-ttyUSB rw", "DeviceAllow=char-ttyACM rw", "Restart=on-failure", "KillMode=mixed"):
        assert line in unit.splitlines(), line
    # Disabled until enabled: nothing of it is started by its own file.
    assert "WantedBy=multi-user.target" in unit


def test_the_units_command_serves_the_station_and_ends_on_sigterm(tmp_path):
    # ExecStart, with this build's program and the station's file pointed at
    # this test's folders; the command line's --listen keeps it on loopback.
    args = shlex.split(unit_values("ExecStart")[0])
    assert args[:2] == ["/usr/bin/scanlink", "ui"]
    config = Path(args[args.index("--config") + 1])
    assert config == Path("/etc/scanlink/station.toml")
    shipped = (LINUX / "station.toml").read_text()
    token_file = tmp_path / "state" / "ui-token"
    token_file.parent.mkdir()
    (tmp_path / "jobs").mkdir()
    shutil.copy(LINUX / "labels.toml", tmp_path / "labels.toml")
    ours = (shipped.replace("/etc/scanlink/jobs", str(tmp_path / "jobs"))
                   .replace("/etc/scanlink/labels.toml", str(tmp_path / "labels.toml"))
                   .replace("/var/lib/scanlink/ui-token", str(token_file)))
    # Every path the station's file gives is this test's.
    values = tomllib.loads(ours)
    assert sorted(values) == ["jobs", "labels", "listen", "ports", "token_file"]
    assert all(values[k].startswith(str(tmp_path)) for k in ("jobs", "labels", "token_file"))
    assert ours != shipped
    (tmp_path / "station.toml").write_text(ours)
    args[0] = SCANLINK
    args[args.index("--config") + 1] = str(tmp_path / "station.toml")
    args[args.index("--history") + 1] = str(tmp_path / "state" / "history.sqlite")
    out = open(tmp_path / "journal", "w+")
    p = subprocess.Popen(args + ["--listen", "127.0.0.1:0"], stdout=out, stderr=subprocess.STDOUT,
                         stdin=subprocess.DEVNULL, env=dict(os.environ, XDG_DATA_HOME=str(tmp_path / "data")))
    try:
        journal = lambda: (tmp_path / "journal").read_text()  # noqa: E731
        waiting.wait_until("the address", lambda: "Ctrl-C" in journal(), 20, 0.05)
        m = re.search(r"scanlink ui: (http://127\.0\.0\.1:\d+/) \(open it with \?token= and the token in (\S+)\)", journal())
        assert m, journal()
        assert m.group(2) == str(token_file)
        token = token_file.read_text().strip()
        assert len(token) == 64 and token not in journal()
        assert stat.S_IMODE(token_file.stat().st_mode) == 0o640
        asked = urllib.request.Request(m.group(1) + "api/state", headers={"Authorization": "Bearer " + token})
        with urllib.request.urlopen(asked, timeout=10) as r:
            assert r.status == 200
        p.send_signal(signal.SIGTERM)
        assert p.wait(timeout=20) == 0
        assert "stopping: the transfers in progress finish" in journal()
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        out.close()
