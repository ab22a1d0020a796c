#!/usr/bin/env python3
"""The virtual machine rig: scanlink against the Linux kernel's own serial
drivers.

A QEMU guest (TCG; Debian's kernel, busybox) gets two serial ports, each
wired on this machine to a scansim pseudo-terminal through a tty chardev (so
the guest's line settings reach this side):

  /dev/ttyUSB0  QEMU's FTDI adapter on an xHCI controller (the guest's ftdi_sio),
                plugged and unplugged through the QEMU monitor (QMP)
  /dev/ttyS1    QEMU's 16550 (the guest's 8250)

The guest's console is ttyS0; the guest runs tests/vm/vm_agent.cpp, which
carries out the commands this script sends over a virtio serial port. Every
step of the plan below runs in the guest and is checked here, with what only
this side can see: which line rate reached scansim, which files its store
holds. A step prints PASS or FAIL; a step that did not run is never passed.

Steps marked with a mend in PENDING check behaviour that is being mended in
the libraries and scanlink: they run and print, but while their mend is
listed as pending, a failure of theirs does not fail the rig (it prints
"FAIL (pending: ...)"). Emptying PENDING makes them count.

The kernel comes from Debian's linux-image-amd64 package, downloaded and
unpacked into the cache folder (never installed as this machine's kernel);
so does udev (Debian's udev package), which the last steps start in the
guest to apply a station's rules (`scanlink udev-rules`) to the adapter.

  tests/vm/rig.py [--build build/dev] [--cache build/vm-cache] [--only NAME,...]

The guest has one processor (SCAN_VM_CPUS=N for more): on a busy machine
two emulated processors booted and probed slower, not faster.
"""

import argparse
import hashlib
import json
import lzma
import os
import re
import select
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "pysupport"))
import testdata  # noqa: E402
import waiting  # noqa: E402

# Mends that are not in the tree yet: the steps that need them run, but their
# failures do not count until the mend's name is taken out of this set.
PENDING = set()

MODULES = ["xhci_pci", "ftdi_sio", "usbmon", "virtio_console", "virtio_pci"]
# The rules of Debian's udev package the station's rules build on: the
# default groups and modes, and the /dev/serial/by-path and by-id links.
UDEV_RULES = ["50-udev-default.rules", "60-serial.rules"]
# The station's users (packaging/linux/scanlink.sysusers): scanlink, in
# dialout, runs the service; an operator in dialout writes by hand.
DIALOUT_GID = 20
SCANLINK_UID = 999
OPERATOR_UID = 1001
GUEST_BIN = "/opt/scan/bin"
USER_UID = 1000
GUEST_CPUS = int(os.environ.get("SCAN_VM_CPUS", "1"))
BOOT_TIMEOUT = 150
PROGRAM_SIZE = 48 * 1024
FRAME_START = 0xA5  # the first byte of every link frame


def log(text):
    print(f"vm: {text}", flush=True)


# ---------------------------------------------------------------- the guest's files


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def kernel_files(cache):
    """The kernel and the modules the guest loads, from the unpacked package."""
    kdir = cache / "kernel"
    if (kdir / "vmlinuz").exists() and (kdir / "modules.order").exists():
        return kdir
    dl = cache / "download"
    shutil.rmtree(dl, ignore_errors=True)
    dl.mkdir(parents=True)

    def depends():
        out = subprocess.run(["apt-cache", "depends", "linux-image-amd64"], capture_output=True, text=True).stdout
        return re.findall(r"Depends: (linux-image-[0-9]\S*)", out)

    names = depends()
    if not names:
        run(["apt-get", "update", "-qq"])
        names = depends()
    if not names:
        raise RuntimeError("apt-cache knows no linux-image-amd64")
    log(f"downloading {names[0]} into {dl}")
    run(["apt-get", "download", "-q", names[0]], cwd=dl, stdout=subprocess.DEVNULL)
    deb = next(dl.glob("linux-image-*.deb"))
    unpacked = dl / "root"
    run(["dpkg-deb", "-x", str(deb), str(unpacked)])
    vmlinuz = next((unpacked / "boot").glob("vmlinuz-*"))
    moddir = next((unpacked / "lib" / "modules").iterdir())
    index = {p.stem.replace("-", "_"): p for p in moddir.rglob("*.ko")}

    def deps(name):
        m = re.search(rb"\x00depends=([^\x00]*)\x00", index[name].read_bytes())
        return [d.replace("-", "_") for d in m.group(1).decode().split(",") if d] if m else []

    order = []

    def add(name):
        if name in order:
            return
        for d in deps(name):
            add(d)
        order.append(name)

    for m in MODULES:
        add(m)
    tmp = cache / "kernel.new"
    shutil.rmtree(tmp, ignore_errors=True)
    tmp.mkdir()
    shutil.copy(vmlinuz, tmp / "vmlinuz")
    # The kernel unpacked once here: QEMU starts the ELF image at its PVH
    # entry, which spares the guest unpacking it in emulated code (5 s or
    # so under TCG).
    packed = vmlinuz.read_bytes()
    at = packed.find(b"\xfd7zXZ\x00")
    if at >= 0:
        try:
            elf = lzma.LZMADecompressor().decompress(packed[at:])
            if elf[:4] == b"\x7fELF":
                (tmp / "vmlinux").write_bytes(elf)
        except lzma.LZMAError:
            pass
    for m in order:
        shutil.copy(index[m], tmp / f"{m}.ko")
    (tmp / "modules.order").write_text("\n".join(order) + "\n")
    (tmp / "release").write_text(moddir.name + "\n")
    shutil.rmtree(kdir, ignore_errors=True)
    tmp.rename(kdir)
    shutil.rmtree(dl, ignore_errors=True)
    return kdir


def udev_files(cache):
    """Debian's udev (systemd-udevd is udevadm by another name) and the rules
    of its package that name serial ports, unpacked from the package that
    this machine's apt knows (never installed here)."""
    udir = cache / "udev"
    if (udir / "bin" / "udevadm").exists():
        return udir
    dl = cache / "udev-download"
    shutil.rmtree(dl, ignore_errors=True)
    dl.mkdir(parents=True)
    log(f"downloading udev into {dl}")
    run(["apt-get", "download", "-q", "udev"], cwd=dl, stdout=subprocess.DEVNULL)
    deb = next(dl.glob("udev_*.deb"))
    unpacked = dl / "root"
    run(["dpkg-deb", "-x", str(deb), str(unpacked)])
    tmp = cache / "udev.new"
    shutil.rmtree(tmp, ignore_errors=True)
    (tmp / "bin").mkdir(parents=True)
    (tmp / "rules.d").mkdir()
    udevadm = next(p for p in (unpacked / "bin" / "udevadm", unpacked / "usr" / "bin" / "udevadm") if p.exists())
    shutil.copy(udevadm, tmp / "bin" / "udevadm")
    rules = next(p for p in (unpacked / "lib" / "udev" / "rules.d", unpacked / "usr" / "lib" / "udev" / "rules.d") if p.exists())
    for name in UDEV_RULES:
        shutil.copy(rules / name, tmp / "rules.d" / name)
    (tmp / "version").write_text(deb.name + "\n")
    shutil.rmtree(udir, ignore_errors=True)
    tmp.rename(udir)
    shutil.rmtree(dl, ignore_errors=True)
    return udir


def agent_binary(cache):
    src = ROOT / "tests" / "vm" / "vm_agent.cpp"
    out = cache / "vm_agent"
    if not out.exists() or out.stat().st_mtime < src.stat().st_mtime:
        log("building vm_agent (static)")
        run(["g++", "-std=c++20", "-O1", "-static", "-Wall", "-Wextra", "-Werror", "-o", str(out), str(src)])
    return out


def shared_libraries(binaries):
    """The shared libraries (and the loader) the binaries need, from ldd."""
    found = set()
    for b in binaries:
        out = subprocess.run(["ldd", str(b)], capture_output=True, text=True, env=dict(os.environ, LD_LIBRARY_PATH=str(Path(b).parent))).stdout
        for line in out.splitlines():
            m = re.search(r"(/\S+) \(0x", line)
            if m and Path(m.group(1)).exists():
                found.add(m.group(1))
    return sorted(found)


class Cpio:
    """A newc archive, as the kernel unpacks an initramfs."""

    def __init__(self):
        self.data = bytearray()
        self.ino = 1

    def _entry(self, name, mode, body=b"", nlink=1):
        name_b = name.encode() + b"\0"
        head = "070701" + "".join(f"{v:08X}" for v in (self.ino, mode, 0, 0, nlink, 0, len(body), 0, 0, 0, 0, len(name_b), 0))
        self.ino += 1
        self.data += head.encode() + name_b
        self.data += b"\0" * (-len(self.data) % 4)
        self.data += body
        self.data += b"\0" * (-len(self.data) % 4)

    def dir(self, name):
        self._entry(name, stat.S_IFDIR | 0o755, nlink=2)

    def file(self, name, body, mode=0o644):
        self._entry(name, stat.S_IFREG | mode, body)

    def symlink(self, name, target):
        self._entry(name, stat.S_IFLNK | 0o777, target.encode())

    def finish(self):
        self._entry("TRAILER!!!", 0)
        return bytes(self.data)


INIT = r"""#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t debugfs debug /sys/kernel/debug
mount -t tmpfs tmp /tmp
for m in $(cat /modules/modules.order); do insmod /modules/$m.ko || echo "init: insmod $m failed"; done
hostname guest
export PATH=/bin:/opt/scan/bin HOME=/root
cd /root
echo "init: modules loaded after $(cut -d' ' -f1 /proc/uptime) s"
exec /opt/scan/bin/vm_agent serve
"""


def program_file(size, match=0x5A5A, salt=7):
    """A Q580 program: testdata's head with a match code, then a body of
    SHAKE-256 bytes."""
    body = bytearray(hashlib.shake_256(f"program{salt}".encode()).digest(size))
    return bytes(testdata.stamp_program_head(body, match))


def build_initramfs(cache, build, kdir, agent, udir, out):
    bindir = build / "bin"
    binaries = [bindir / "scanlink", bindir / "libwirelane.so.1", bindir / "libferrix.so.1"]
    udevadm = udir / "bin" / "udevadm"
    for b in binaries:
        if not b.exists():
            raise RuntimeError(f"{b} is missing: build the dev preset first")
    c = Cpio()
    for d in ["bin", "sbin", "dev", "proc", "sys", "tmp", "etc", "root", "modules", "opt", "opt/scan", "opt/scan/bin",
              "data", "lib", "lib64", "usr", "usr/lib", "home", "home/user", "home/operator",
              # udev, and the station's folders
              "run", "lib/systemd", "usr/lib/udev", "usr/lib/udev/rules.d", "etc/udev", "etc/udev/rules.d",
              "etc/scanlink", "etc/scanlink/jobs", "var", "var/lib"]:
        c.dir(d)
    c.file("bin/busybox", Path("/bin/busybox").read_bytes(), 0o755)
    c.file("init", INIT.encode(), 0o755)
    c.file("etc/passwd", (f"root:x:0:0:root:/root:/bin/sh\nuser:x:{USER_UID}:{USER_UID}:user:/home/user:/bin/sh\n"
                          f"scanlink:x:{SCANLINK_UID}:{SCANLINK_UID}:scanlink station:/var/lib/scanlink:/bin/false\n"
                          f"operator:x:{OPERATOR_UID}:{OPERATOR_UID}:operator:/home/operator:/bin/sh\n").encode())
    c.file("etc/group", (f"root:x:0:\ndialout:x:{DIALOUT_GID}:scanlink,operator\nuser:x:{USER_UID}:\n"
                         f"scanlink:x:{SCANLINK_UID}:\noperator:x:{OPERATOR_UID}:\n").encode())
    # Debian's udevd (udevadm under the daemon's name) and its serial rules;
    # the station's file as the package ships it.
    c.file("bin/udevadm", udevadm.read_bytes(), 0o755)
    c.symlink("lib/systemd/systemd-udevd", "/bin/udevadm")
    for rules in sorted((udir / "rules.d").iterdir()):
        c.file(f"usr/lib/udev/rules.d/{rules.name}", rules.read_bytes())
    for name in ("station.toml", "labels.toml"):
        c.file(f"etc/scanlink/{name}", (ROOT / "packaging" / "linux" / name).read_bytes())
    for m in (kdir / "modules.order").read_text().split():
        c.file(f"modules/{m}.ko", (kdir / f"{m}.ko").read_bytes())
    c.file("modules/modules.order", (kdir / "modules.order").read_bytes())
    for b in binaries:
        # Without their debugging sections: a smaller initramfs boots sooner.
        stripped = out.parent / b.name
        run(["strip", "--strip-debug", "-o", str(stripped), str(b)])
        c.file(f"{GUEST_BIN.lstrip('/')}/{b.name}", stripped.read_bytes(), 0o755)
    c.file(f"{GUEST_BIN.lstrip('/')}/vm_agent", agent.read_bytes(), 0o755)
    made = set()
    for lib in shared_libraries(binaries + [udevadm]):
        p = Path(lib)
        if str(p).startswith(str(bindir)):
            continue
        parts = p.parent.parts[1:]
        for i in range(1, len(parts) + 1):
            d = "/".join(parts[:i])
            if d not in made and d not in ("lib", "lib64", "usr", "usr/lib"):
                c.dir(d)
                made.add(d)
        c.file(str(p).lstrip("/"), p.resolve().read_bytes(), 0o755)
    # The transfers' files, the job and its data.
    program = program_file(PROGRAM_SIZE)
    data = hashlib.shake_256(b"data file").digest(1500)
    c.file("data/program.bin", program)
    c.file("data/data.dat", data)
    c.file("data/job.toml", b'model = "Q580"\nverify = true\n[[write]]\nindex = 1\nfile = "data.dat"\n')
    out.write_bytes(c.finish())
    return program, data


# ---------------------------------------------------------------- this side


class Scansim:
    """A scansim on a pseudo-terminal with its exchanges and line rates logged."""

    def __init__(self, binary, workdir, name, extra=()):
        self.store = workdir / f"store-{name}"
        self.store.mkdir()
        self.log_path = workdir / f"scansim-{name}.log"
        self.log_file = open(self.log_path, "w")
        self.proc = subprocess.Popen([str(binary), "Q580", "--store", str(self.store), "-v", "--still-clock", *extra],
                                     stdout=subprocess.PIPE, stderr=self.log_file, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 10)
        self.path = self.proc.stdout.readline().strip() if ready else ""
        if not self.path.startswith("/dev/"):
            raise RuntimeError(f"scansim {name} gave no terminal")

    def lines(self):
        return self.log_path.read_text(errors="replace").splitlines()

    def mark(self):
        return len(self.lines())

    def exchanges_since(self, mark):
        """(rate, request name) of each exchange after `mark`, with the line rate that was set."""
        rate = None
        out = []
        for i, line in enumerate(self.lines()):
            m = re.match(r"line rate (\d+) baud", line)
            if m:
                rate = int(m.group(1))
                continue
            m = re.match(r"#\d+ (\S+)", line)
            if m and i >= mark:
                out.append((rate, m.group(1)))
        return out

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self.log_file.close()


def connect_unix(path, deadline):
    """A connection to the unix socket at `path`, tried until `deadline`."""
    while True:
        sock = socket.socket(socket.AF_UNIX)
        try:
            sock.connect(str(path))
            return sock
        except OSError:
            sock.close()
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


class Qmp:
    def __init__(self, path, deadline):
        self.sock = connect_unix(path, deadline)
        self.sock.settimeout(10)
        self.buf = b""
        self._read()  # the greeting
        self.command("qmp_capabilities")

    def _read(self):
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("QMP closed")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def command(self, name, **args):
        print(f"vm:     monitor: {name} {' '.join(f'{k}={v}' for k, v in args.items())}", flush=True)
        self.sock.sendall(json.dumps({"execute": name, "arguments": args}).encode() + b"\n")
        while True:
            reply = self._read()
            if "event" in reply:
                continue
            return reply


class Agent:
    def __init__(self, path, deadline):
        self.sock = connect_unix(path, deadline)
        self.buf = b""
        self.lock = threading.Lock()

    def request(self, timeout, **req):
        with self.lock:
            self.sock.settimeout(timeout)
            self.sock.sendall(json.dumps(req).encode() + b"\n")
            while b"\n" not in self.buf:
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise RuntimeError("the guest's agent went away")
                self.buf += chunk
            line, self.buf = self.buf.split(b"\n", 1)
            return json.loads(line)

    _count = 0

    @staticmethod
    def show(cmd, uid, background=False):
        who = f"(uid {uid}) " if uid >= 0 else ""
        print(f"vm:     guest{'&' if background else '$'} {who}{cmd}", flush=True)

    def run(self, cmd, timeout=60, uid=-1, quiet=False, groups=()):
        if not quiet:
            self.show(cmd, uid)
        Agent._count += 1
        r = self.request(timeout + 10, op="run", id=f"r{Agent._count}", cmd=cmd, uid=uid, groups=list(groups),
                         timeout_ms=int(timeout * 1000))
        if not r.get("ok"):
            raise RuntimeError(r.get("error"))
        if r.get("timed_out"):
            raise RuntimeError(f"did not end within {timeout} s: {cmd}")
        return r

    def spawn(self, name, cmd, uid=-1, groups=()):
        self.show(cmd, uid, background=True)
        r = self.request(10, op="spawn", id=name, cmd=cmd, uid=uid, groups=list(groups))
        if not r.get("ok"):
            raise RuntimeError(r.get("error"))

    def wait(self, name, timeout):
        r = self.request(timeout + 10, op="wait", id=name, timeout_ms=int(timeout * 1000))
        if r.get("timed_out"):
            raise RuntimeError(f"{name} did not end within {timeout} s")
        return r

    def peek(self, name):
        return self.request(10, op="peek", id=name)

    def signal(self, name, sig):
        print(f"vm:     guest: signal {signal.Signals(sig).name} to {name}", flush=True)
        return self.request(10, op="signal", id=name, signal=int(sig))


class StepFailed(Exception):
    pass


def check(cond, text):
    if not cond:
        raise StepFailed(text)


def until(what, timeout, probe, every=0.05):
    return waiting.wait_until(what, probe, timeout, every, error=StepFailed)


# ---------------------------------------------------------------- the plan


class Rig:
    def __init__(self, args):
        self.args = args
        self.results = []  # (name, status, detail, seconds)
        self.figures = {}

    # -- helpers used by the steps

    def sl(self, port, *args, timeout=60, uid=-1):
        cmd = f"cd /root && scanlink --port {port} " + " ".join(args)
        return self.agent.run(cmd, timeout=timeout, uid=uid)

    def sl_json(self, port, *args, timeout=60):
        r = self.sl(port, "--json", *args, timeout=timeout)
        try:
            j = json.loads(r["out"].strip().splitlines()[-1])
        except (ValueError, IndexError):
            raise StepFailed(f"no JSON from scanlink {' '.join(args)}: {r['out']!r} {r['err']!r}")
        return r, j

    def node(self, path):
        return self.agent.run(f"test -c {path}", quiet=True)["rc"] == 0

    def usb_add(self, timeout=5.0, port=None):
        """device_add of the FTDI adapter, again while QEMU says its chardev is
        in use; into the controller's port `port` ("1", where it was at boot)
        when given, else the one QEMU picks."""
        deadline = time.monotonic() + timeout
        tries = 0
        where = {"port": port} if port else {}
        while True:
            tries += 1
            r = self.qmp.command("device_add", driver="usb-serial", chardev="c0", id="u0", **where)
            if "error" not in r:
                return tries
            if "in use" not in r["error"].get("desc", "") or time.monotonic() > deadline:
                raise StepFailed(f"device_add: {r['error'].get('desc')}")
            time.sleep(0.005)

    def usb_del(self):
        r = self.qmp.command("device_del", id="u0")
        if "error" in r:
            raise StepFailed(f"device_del: {r['error'].get('desc')}")

    def wait_node(self, path, present, timeout=10):
        print(f"vm:     guest: waiting for {path} to {'appear' if present else 'go'}", flush=True)
        until(f"{path} {'appears' if present else 'goes'}", timeout, lambda: self.node(path) == present, every=0.02)

    def rates_of(self, sim, mark):
        return sorted({r for r, _ in sim.exchanges_since(mark)})

    # -- the steps

    def step_ports_present(self):
        r = self.agent.run("ls /dev/ttyUSB0 /dev/ttyS1 && cat /proc/tty/driver/usbserial && dmesg | grep -i -E 'ttyUSB|ttyS1'")
        check(r["rc"] == 0, f"device nodes missing: {r['out']} {r['err']}")
        return "ttyUSB0 (ftdi_sio) and ttyS1 (8250)"

    def step_detect(self):
        for port in ("/dev/ttyUSB0", "/dev/ttyS1"):
            r, j = self.sl_json(port, "detect")
            check(r["rc"] == 0 and j.get("ok") and j.get("model") == "Q580", f"{port}: {j}")
        return "Q580 on both"

    def _write_read(self, index, guest_file, body, store_name):
        r = self.sl("/dev/ttyUSB0", "write", str(index), guest_file)
        check(r["rc"] == 0, f"write {index}: {r['err']}")
        stored = self.usb.store / store_name
        check(stored.exists(), f"scansim's store has no {store_name}")
        r = self.sl("/dev/ttyUSB0", "read", str(index), f"/tmp/back{index}")
        check(r["rc"] == 0, f"read {index}: {r['err']}")
        r = self.agent.run(f"sha256sum /tmp/back{index}; wc -c < /tmp/back{index}")
        guest_sha, size = r["out"].split()[0], int(r["out"].split()[-1])
        want = hashlib.sha256(stored.read_bytes()).hexdigest()
        check(guest_sha == want, f"read-back of index {index} differs from scansim's stored file")
        # The body past the prepared head is the PC file's.
        check(stored.read_bytes()[64:len(body)] == body[64:], f"the stored file's body is not the PC file's")
        return size

    def step_write_read_program(self):
        size = self._write_read(0, "/data/program.bin", self.program, "Q580.EXE")
        return f"{size} bytes back, equal to the store"

    def step_write_read_data(self):
        size = self._write_read(1, "/data/data.dat", self.data, "Q580T.DAT")
        return f"{size} bytes back, equal to the store"

    def step_verify(self):
        r, j = self.sl_json("/dev/ttyUSB0", "verify", "1", "/data/data.dat")
        check(r["rc"] == 0 and j.get("ok"), f"{j}")
        # The history's record names the adapter as the kernel knows it.
        h = self.agent.run("scanlink history --json --port /dev/ttyUSB0 --limit 1")
        records = json.loads(h["out"]).get("records", []) if h["rc"] == 0 else []
        check(len(records) == 1 and records[0].get("command") == "verify", f"the history: {h['out']!r} {h['err']!r}")
        check(records[0].get("usb_id") == "0403:6001" and records[0].get("usb_serial"),
              f"the verify's record lacks the adapter's identity: {records[0]}")
        # The 8250's scanner gets the program in its store (a program
        # through the emulated 16550 takes tens of seconds): a data file
        # there is written and read back through the UART.
        shutil.copy(self.usb.store / "Q580.EXE", self.uart.store / "Q580.EXE")
        r, j = self.sl_json("/dev/ttyS1", "verify", "1", "/data/data.dat")
        check(r["rc"] == 0 and j.get("ok"), f"ttyS1: {j}")
        return "index 1 on ttyUSB0 (recorded with the adapter's identity) and on ttyS1"

    def step_clock(self):
        r, j = self.sl_json("/dev/ttyUSB0", "clock", "set", "123456789")
        check(r["rc"] == 0 and j.get("ok"), f"set: {j}")
        r, j = self.sl_json("/dev/ttyUSB0", "clock", "get")
        check(r["rc"] == 0 and j.get("clock") == 123456789, f"get: {j}")
        return "set 123456789, read back"

    def _bauds(self, sim, port, rates):
        seen = []
        for rate in rates:
            mark = sim.mark()
            r, j = self.sl_json(port, "--baud", str(rate), "detect")
            got = self.rates_of(sim, mark)
            check(r["rc"] == 0 and j.get("ok"), f"{rate}: {j}")
            check(got == [rate], f"asked {rate}, the line ran at {got}")
            seen.append(rate)
        return seen

    def step_bauds_usb(self):
        return "line at " + ", ".join(map(str, self._bauds(self.usb, "/dev/ttyUSB0", [9600, 38400, 57600, 115200, 230400])))

    def step_bauds_uart(self):
        return "line at " + ", ".join(map(str, self._bauds(self.uart, "/dev/ttyS1", [9600, 57600, 115200])))

    def step_uart_refuses_230400(self):
        # The 8250 here runs at most 115200: 230400 must fail with the
        # system's reason, and nothing may go out at the rate left before.
        self._bauds(self.uart, "/dev/ttyS1", [57600])
        mark = self.uart.mark()
        r, j = self.sl_json("/dev/ttyS1", "--baud", "230400", "detect")
        got = self.rates_of(self.uart, mark)
        check(r["rc"] == 1 and not j.get("ok"), f"230400 on the 8250 was taken: exit {r['rc']}, {j}, line at {got}")
        check(got == [], f"frames went out at {got}")
        check(re.search(r"Invalid argument|not apply|baud rate", j.get("error", "")),
              f"the refusal gives no reason: {j.get('error')}")
        return f"refused: {j.get('error')}"

    def _low_latency(self, port):
        r = self.agent.run(f"vm_agent serial {port}")
        m = re.search(r"low_latency=(\d)", r["out"])
        check(m, f"TIOCGSERIAL on {port}: {r['out']}")
        return int(m.group(1))

    def _held_write(self, name, port="/dev/ttyUSB0", blocks=3, options=""):
        """Starts a program write in the background and stops it (SIGSTOP) once
        scansim has taken `blocks` blocks: the port stays open, mid-transfer,
        for as long as a step needs; _release lets it go on."""
        mark = self.usb.mark()
        self.agent.spawn(name, f"exec scanlink --port {port} {options}write 0 /data/program.bin")
        until("the write under way", 30,
              lambda: sum(1 for _, op in self.usb.exchanges_since(mark) if op == "WriteData") >= blocks, every=0.005)
        self.agent.signal(name, signal.SIGSTOP)

    def _release(self, name, timeout=60):
        self.agent.signal(name, signal.SIGCONT)
        return self.agent.wait(name, timeout)

    def step_low_latency(self):
        port = "/dev/ttyUSB0"
        self.agent.run(f"vm_agent serial {port} 0")
        before = self._low_latency(port)
        self._held_write("ll")
        during = self._low_latency(port)
        self._release("ll")
        after = self._low_latency(port)
        check((before, during, after) == (0, 1, 0), f"flag before/during/after: {before}/{during}/{after}")
        # A flag that was set before stays set.
        self.agent.run(f"vm_agent serial {port} 1")
        self.sl(port, "detect")
        kept = self._low_latency(port)
        self.agent.run(f"vm_agent serial {port} 0")
        check(kept == 1, "a low-latency flag set before scanlink was cleared by it")
        uart = self.agent.run("vm_agent serial /dev/ttyS1")["out"].strip()
        return f"ftdi_sio 0/1/0, kept when set before; 8250: {uart}"

    def step_exclusive(self):
        port = "/dev/ttyUSB0"
        self.agent.run(f"chmod 666 {port}")
        self._held_write("ex")
        second = self.sl(port, "detect")
        user = self.agent.run(f"vm_agent open {port}", uid=USER_UID)["out"].strip()
        self._release("ex")
        check(second["rc"] == 1 and "scanlink" in second["err"], f"a second scanlink: exit {second['rc']}, {second['err']!r}")
        check(user == "EBUSY", f"a plain user's open: {user}")
        after = self.agent.run(f"vm_agent open {port}", uid=USER_UID)["out"].strip()
        check(after == "ok", f"after the write a plain user's open gives {after}")
        return f"second scanlink: {second['err'].strip()}; plain user: EBUSY"

    def step_exclusive_kept(self):
        # Another program holds the port with TIOCEXCL; root's scanlink comes
        # and goes: the other program's exclusivity stays.
        port = "/dev/ttyUSB0"
        self.agent.run(f"chmod 666 {port}")
        self.agent.spawn("holder", f"vm_agent hold {port} 8000 excl")
        until("the holder", 10, lambda: "held" in self.agent.peek("holder")["out"])
        before = self.agent.run(f"vm_agent open {port}", uid=USER_UID)["out"].strip()
        self.sl(port, "detect")
        after = self.agent.run(f"vm_agent open {port}", uid=USER_UID)["out"].strip()
        self.agent.signal("holder", signal.SIGTERM)
        self.agent.wait("holder", 10)
        check(before == "EBUSY", f"the holder's TIOCEXCL did not keep a plain user out: {before}")
        check(after == "EBUSY", f"after root's scanlink a plain user's open gives {after}: the holder's exclusivity was cleared")
        return "plain user still refused (EBUSY)"

    def step_ports_listing(self):
        r = self.agent.run("scanlink ports --json; scanlink ports")
        lines = r["out"].splitlines()
        j = json.loads(lines[0])
        text = "\n".join(lines[1:])
        names = json.dumps(j.get("ports"))
        for p in ("/dev/ttyUSB0", "/dev/ttyS1"):
            check(p in names, f"{p} not listed: {names}")
        for p in ("/dev/ttyS2", "/dev/ttyS3"):
            check(p not in names, f"{p} (no UART behind it) listed: {names}")
        check("console" in text, f"the console is not marked: {text!r}")
        # What the kernel knows of each port, as the guest's sysfs gives it
        # (QEMU's FTDI adapter on the xHCI's first port; no udev in the
        # guest, so no by-path or by-id names).
        by_port = {p.get("port"): p for p in j.get("ports", [])}
        usb = by_port.get("/dev/ttyUSB0", {})
        want = {"driver": "ftdi_sio", "usb": True, "usb_path": "1-1:1.0", "vendor_id": "0403",
                "product_id": "6001", "console": False}
        got = {k: usb.get(k) for k in want}
        check(got == want, f"/dev/ttyUSB0 is known as {got}, not {want}")
        check(usb.get("manufacturer") and usb.get("product"), f"/dev/ttyUSB0 has no maker or product: {usb}")
        # QEMU's ISA UARTs are PNP devices, which 8250_pnp (driver "serial") takes.
        uart = by_port.get("/dev/ttyS1", {})
        check(uart.get("driver") == "serial" and uart.get("usb") is False and uart.get("console") is False,
              f"/dev/ttyS1 is known as {uart}")
        consoles = [p for p, v in by_port.items() if v.get("console")]
        check(consoles == ["/dev/ttyS0"], f"the ports marked as the console: {consoles}")
        # A cradle named by the USB port it is plugged into.
        r = self.agent.run("printf '\"1-1:1.0\" = \"Cradle 3\"\\n' > /tmp/labels.toml && "
                           "scanlink ports --labels /tmp/labels.toml --json && scanlink ports --labels /tmp/labels.toml")
        lines = r["out"].splitlines()
        labelled = {p.get("port"): p.get("label") for p in json.loads(lines[0]).get("ports", [])}
        check(labelled.get("/dev/ttyUSB0") == "Cradle 3" and labelled.get("/dev/ttyS1") is None,
              f"the labels given: {labelled}")
        check(any(line.startswith('"Cradle 3"') and "/dev/ttyUSB0" in line for line in lines[1:]),
              f"the labelled port is not shown by its label: {lines[1:]}")
        return text.replace("\n", "; ")

    def step_unplug_mid_write(self):
        # The writer is held mid-transfer while the adapter goes, then goes on.
        self._held_write("cut", blocks=4, options="--json ")
        self.usb_del()
        self.wait_node("/dev/ttyUSB0", False)
        r = self._release("cut", 30)
        self.usb_add()
        self.wait_node("/dev/ttyUSB0", True)
        check(r["rc"] == 1, f"the cut write gave exit {r['rc']}: {r['err']}")
        self.cut_message = r["err"].strip()
        try:
            self.cut_json = json.loads(r["out"].strip().splitlines()[-1])
        except (ValueError, IndexError):
            self.cut_json = {}
        # The cut left the scanner without its program: written again.
        again = self.sl("/dev/ttyUSB0", "write", "0", "/data/program.bin")
        check(again["rc"] == 0, f"the program written again after the cut: {again['err']}")
        return f"exit 1: {self.cut_message}"

    def step_unplug_mid_read(self):
        # A read into a PC file that holds the user's old bytes, held
        # mid-transfer while the adapter goes: it fails naming the vanished
        # port, and the PC file keeps its old bytes (no backup left beside it).
        old = self.agent.run("printf 'the user old upload\\n' > /tmp/old.bin && sha256sum /tmp/old.bin")
        before = old["out"].split()[0] if old["rc"] == 0 and old["out"] else ""
        check(before, f"the old file could not be made: {old['err']}")
        mark = self.usb.mark()
        self.agent.spawn("cutread", "exec scanlink --port /dev/ttyUSB0 read 0 /tmp/old.bin")
        until("the read under way", 30,
              lambda: sum(1 for _, op in self.usb.exchanges_since(mark) if op == "ReadData") >= 3, every=0.005)
        self.agent.signal("cutread", signal.SIGSTOP)
        self.usb_del()
        self.wait_node("/dev/ttyUSB0", False)
        r = self._release("cutread", 30)
        self.usb_add()
        self.wait_node("/dev/ttyUSB0", True)
        check(r["rc"] == 1, f"the cut read gave exit {r['rc']}: {r['err']}")
        check(re.search(r"port \S* ?disappeared \(adapter unplugged\?\)", r["err"]),
              f"the cut read does not say the port disappeared: {r['err']!r}")
        after = self.agent.run("sha256sum /tmp/old.bin; ls /tmp")
        check(after["out"].split()[0] == before, f"the PC file lost its old bytes: {after['out']!r}")
        check("old.bin.tmp" not in after["out"], f"a backup was left: {after['out']!r}")
        return r["err"].strip().splitlines()[-1] + "; the PC file kept its old bytes"

    def step_unplug_message(self):
        msg = getattr(self, "cut_message", None)
        check(msg is not None, "the cut write did not run")
        check(re.search(r"port \S* ?disappeared \(adapter unplugged\?\)", msg),
              f"the message does not say the port disappeared: {msg!r}")
        gone = self.cut_json.get("port_gone")
        check(isinstance(gone, dict) and gone.get("reason"), f"--json gives no port_gone reason: {self.cut_json}")
        msg = f"{msg.splitlines()[-1]}; --json port_gone {json.dumps(gone)}"
        return msg

    def _watch_results(self, name):
        out = self.agent.peek(name)["out"]
        results = []
        for line in out.splitlines():
            try:
                j = json.loads(line)
            except ValueError:
                continue
            if "port" in j and "summary" not in j:
                results.append(j)
        return results

    def _await_result(self, name, count, port, timeout=40):
        def got():
            rs = self._watch_results(name)
            return rs if len(rs) >= count else None

        rs = until(f"result {count} of the watch", timeout, got, every=0.1)
        last = rs[count - 1]
        check(last.get("port") == port and last.get("ok"), f"result {count}: {last}")
        return rs

    def step_watch(self):
        w = "watch"
        self.agent.spawn(w, "cd /data && scanlink run job.toml --watch --json --port '/dev/ttyUSB*'")
        self._await_result(w, 1, "/dev/ttyUSB0")
        details = []
        # An ordinary replug: unplugged, gone, back.
        self.agent.spawn("clock1", "vm_agent plugclock /dev/ttyUSB0 15000 gone")
        self.usb_del()
        self.wait_node("/dev/ttyUSB0", False)
        time.sleep(0.3)
        t0 = time.monotonic()
        self.usb_add()
        self._await_result(w, 2, "/dev/ttyUSB0")
        c = json.loads(self.agent.wait("clock1", 20)["out"].strip().splitlines()[-1])
        check("node_to_first_write_ms" in c, f"plugclock: {c}")
        self.figures["replug: node to probe's open / first frame (ms)"] = f"{c['node_to_open_ms']} / {c['node_to_first_write_ms']}"
        details.append(f"replug run again; node to probe's open {c['node_to_open_ms']} ms, to its first frame "
                       f"{c['node_to_first_write_ms']} ms, device_add to result {time.monotonic() - t0:.2f} s")
        # A fast replug: device_del and at once device_add.
        self.agent.spawn("clock2", "vm_agent plugclock /dev/ttyUSB0 15000 gone")
        t0 = time.monotonic()
        self.usb_del()
        tries = self.usb_add()
        gap = time.monotonic() - t0
        self._await_result(w, 3, "/dev/ttyUSB0")
        c = json.loads(self.agent.wait("clock2", 20)["out"].strip().splitlines()[-1])
        check("node_to_first_write_ms" in c, f"plugclock: {c}")
        self.figures["fast replug: device_del to device_add (s)"] = round(gap, 3)
        self.figures["fast replug: node to probe's open / first frame (ms)"] = f"{c['node_to_open_ms']} / {c['node_to_first_write_ms']}"
        details.append(f"fast replug ({gap:.3f} s del to add, {tries} device_add tries) run again; node to probe's open "
                       f"{c['node_to_open_ms']} ms, to its first frame {c['node_to_first_write_ms']} ms")
        n = 3
        # A replug faster than any look at the ports: the watch's processes
        # are stopped while the adapter goes and comes back, so the port is
        # there before and after. Only the removal's event tells.
        pids = self.agent.run("pidof scanlink")["out"].split()
        check(pids, "no scanlink running")
        self.agent.run("kill -STOP " + " ".join(pids))
        self.usb_del()
        self.wait_node("/dev/ttyUSB0", False)
        self.usb_add()
        # Back as ttyUSB1 when a probe held ttyUSB0 open as the watch stopped.
        back = until("the adapter back", 10,
                     lambda: next((p for p in ("/dev/ttyUSB0", "/dev/ttyUSB1") if self.node(p)), None), every=0.02)
        self.agent.run("kill -CONT " + " ".join(pids))
        n += 1
        self._await_result(w, n, back)
        details.append(f"replugged while the watch was stopped: run again on {back}")
        if back != "/dev/ttyUSB0":
            self.usb_del()
            self.wait_node(back, False)
            self.usb_add()
            n += 1
            self._await_result(w, n, "/dev/ttyUSB0")
        # The adapter back under a new name: ttyUSB0 is still held.
        self.agent.spawn("old", "vm_agent hold /dev/ttyUSB0 60000")
        until("the holder", 10, lambda: "held" in self.agent.peek("old")["out"])
        self.usb_del()
        self.wait_node("/dev/ttyUSB0", False)
        self.usb_add()
        n += 1
        self._await_result(w, n, "/dev/ttyUSB1")
        details.append("back as ttyUSB1 while ttyUSB0 was held: run there")
        self.agent.signal("old", signal.SIGTERM)
        self.agent.wait("old", 10)
        self.agent.signal(w, signal.SIGINT)
        r = self.agent.wait(w, 30)
        summary = json.loads(r["out"].strip().splitlines()[-1])
        check(summary.get("summary") and summary.get("scanners") == n and summary.get("ok"), f"summary: {summary}")
        # The adapter comes back as ttyUSB0 for what follows.
        self.usb_del()
        self.wait_node("/dev/ttyUSB1", False)
        self.usb_add()
        self.wait_node("/dev/ttyUSB0", True)
        return "; ".join(details)

    def step_watch_default_ports(self):
        # No --port: USB adapters only, never the console or the UARTs.
        mark = self.uart.mark()
        console = self.workdir / "console.log"
        console_mark = console.stat().st_size
        w = "watch2"
        self.agent.spawn(w, "cd /data && scanlink run job.toml --watch --json")
        self._await_result(w, 1, "/dev/ttyUSB0")
        time.sleep(1.0)
        self.agent.signal(w, signal.SIGINT)
        r = self.agent.wait(w, 30)
        ports = {j.get("port") for j in self._watch_results(w)}
        check(ports == {"/dev/ttyUSB0"}, f"watched {ports}")
        check(self.uart.exchanges_since(mark) == [], "the watch sent frames to ttyS1")
        # The console (ttyS0) is a file here: the guest's kernel writes text
        # to it, a probe would have written a frame's start byte.
        with open(console, "rb") as f:
            f.seek(console_mark)
            check(bytes([FRAME_START]) not in f.read(), "the watch sent frames to the console ttyS0")
        said = r["err"]
        check(re.search(r"ttyUSB\*|ttyACM\*|USB serial", said), f"the watch does not say what it watches: {said!r}")
        return "ttyUSB0 only"


    # -- a Linux station: Debian's udevd applies `scanlink udev-rules`, and
    # the unit's ExecStart runs as its user

    def _start_udev(self):
        # /run for udevd's database; udevd a child of the agent's (which ends
        # what a command leaves running), then the tty and usb devices the
        # kernel made before it ran announced again.
        self.agent.run("mkdir -p /run && mount -t tmpfs run /run")
        self.agent.spawn("udevd", "exec /lib/systemd/systemd-udevd")
        r = self.agent.run("until udevadm control --ping 2>/dev/null; do sleep 0.05; done; "
                           "udevadm trigger --action=add --subsystem-match=tty --subsystem-match=usb "
                           "&& udevadm settle --timeout=30", timeout=60)
        check(r["rc"] == 0, f"udevd: {r['out']} {r['err']}")

    def _link(self, name):
        """(target, mode, group) of /dev/scanlink/NAME's device, or None."""
        r = self.agent.run(f"readlink /dev/scanlink/{name} && stat -L -c '%a %g' /dev/scanlink/{name}", quiet=True)
        if r["rc"] != 0:
            return None
        target, mode_group = r["out"].strip().splitlines()
        mode, group = mode_group.split()
        return target, mode, int(group)

    def _udev_state(self):
        """What the guest shows of the adapter and udev, for a failure's message."""
        r = self.agent.run("ls -l /dev/scanlink/ /dev/ttyUSB* /dev/serial/by-id/ 2>&1; pidof systemd-udevd", quiet=True)
        udevd = self.agent.peek("udevd")
        return f"{r['out']!r}; udevd: {udevd.get('err', '')[-800:]!r} exited={udevd.get('exited')}"

    def _await_link(self, name, want, timeout=10):
        try:
            return until(f"/dev/scanlink/{name} on {want}", timeout,
                         lambda: (lambda got: got if got and got[0] == want else None)(self._link(name)), every=0.05)
        except StepFailed as e:
            raise StepFailed(f"{e}: {self._udev_state()}")

    def _settle(self):
        self.agent.run("udevadm settle --timeout=30", timeout=40, quiet=True)

    def step_udev_rules(self):
        # The adapter into the controller's first port again (the replugs
        # before took the next ones), where the labels below find it.
        r = self.agent.run("ls /sys/bus/usb/devices/", quiet=True)
        if "1-1" not in r["out"].split():
            self.usb_del()
            self.wait_node("/dev/ttyUSB0", False)
            self.usb_add(port="1")
            self.wait_node("/dev/ttyUSB0", True)
        t = time.monotonic()
        self._start_udev()
        started = time.monotonic() - t
        r = self.agent.run("ls /dev/serial/by-id && cat /sys/bus/usb/devices/1-1/serial")
        check(r["rc"] == 0, f"Debian's 60-serial.rules made no /dev/serial/by-id: {r['out']} {r['err']}")
        by_id, serial = r["out"].split()[:2]
        # One cradle by each kind of key: its USB port path, its by-id name
        # (a rule that must follow 60-serial.rules), its serial number.
        labels = f'"1-1:1.0" = "Cradle 3"\n"/dev/serial/by-id/{by_id}" = "By id"\n"{serial}" = "Spare unit"\n'
        self.agent.run(f"printf '{labels}' > /etc/scanlink/labels.toml")
        r = self.agent.run("scanlink udev-rules --labels /etc/scanlink/labels.toml --install")
        check(r["rc"] == 0, f"udev-rules --install: {r['out']} {r['err']}")
        self._settle()
        # udev parses the file without a complaint, and applies each rule.
        r = self.agent.run("udevadm test /sys/class/tty/ttyUSB0 2>&1", timeout=60, quiet=True)
        said = [line for line in r["out"].splitlines() if "61-scanlink.rules" in line]
        complaints = [line for line in said if re.search(r"invalid|ignor|error|fail|unknown", line, re.I)]
        check(complaints == [], f"udev on the rules: {complaints}")
        for applied in ("GROUP 20", "MODE 0660", "LINK 'scanlink/Cradle_3'", "LINK 'scanlink/By_id'",
                        "LINK 'scanlink/Spare_unit'"):
            check(any(line.endswith(applied) for line in said), f"udevadm test does not apply {applied}: {said}")
        links = {"Cradle_3": None, "By_id": None, "Spare_unit": None}
        for name in links:
            links[name] = self._await_link(name, "../ttyUSB0")
            check(links[name] == ("../ttyUSB0", "660", DIALOUT_GID), f"/dev/scanlink/{name}: {links[name]}")
        # Unplugged: the names go; plugged in again: back, on the new node.
        self.usb_del()
        until("the names gone", 10, lambda: all(self._link(n) is None for n in links), every=0.05)
        # Back in the same USB port (QEMU would pick the next one).
        self.usb_add(port="1")
        for name in links:
            again = self._await_link(name, "../ttyUSB0")
            check(again == ("../ttyUSB0", "660", DIALOUT_GID), f"/dev/scanlink/{name} after the replug: {again}")
        # Held while it is unplugged, so that it comes back under a new name.
        self.agent.spawn("old", "vm_agent hold /dev/ttyUSB0 60000")
        until("the holder", 10, lambda: "held" in self.agent.peek("old")["out"])
        self.usb_del()
        self.wait_node("/dev/ttyUSB0", False)
        self.usb_add(port="1")
        self.wait_node("/dev/ttyUSB1", True)
        self._settle()
        back = self._await_link("Cradle_3", "../ttyUSB1")
        check(back == ("../ttyUSB1", "660", DIALOUT_GID), f"after the replug: {back}")
        # A plain user in dialout writes through the cradle's name; one who
        # is not in it may not open the port.
        r = self.agent.run("cd /tmp && scanlink --port /dev/scanlink/Cradle_3 --no-history write 0 /data/program.bin",
                           uid=OPERATOR_UID, groups=[DIALOUT_GID])
        check(r["rc"] == 0, f"the operator's write: {r['err']}")
        check((self.usb.store / "Q580.EXE").read_bytes()[64:len(self.program)] == self.program[64:],
              "the store does not hold the operator's program")
        r = self.agent.run("vm_agent open /dev/scanlink/Cradle_3", uid=USER_UID)
        check(r["out"].strip() == "EACCES", f"a user outside dialout opens it: {r['out']}")
        self.agent.signal("old", signal.SIGTERM)
        self.agent.wait("old", 10)
        self.udev_ready = True
        return (f"udevd started and settled in {started:.1f} s; /dev/scanlink/Cradle_3, By_id, Spare_unit 0660 dialout, "
                f"gone when unplugged, back on ttyUSB1 after a replug; the operator (dialout) wrote through it")

    def step_station_service(self):
        # The unit's ExecStart as its user, with what systemd would give it:
        # the user scanlink, its group and dialout, the state folder 0750.
        check(getattr(self, "udev_ready", False), "the udev step did not pass")
        # One cradle now: the rules made again, the names of the others gone.
        self.agent.run("printf '\"1-1:1.0\" = \"Cradle 3\"\\n' > /etc/scanlink/labels.toml && "
                       "scanlink udev-rules --labels /etc/scanlink/labels.toml --install && udevadm settle --timeout=30")
        left = self.agent.run("ls /dev/scanlink")["out"].split()
        check(left == ["Cradle_3"], f"/dev/scanlink after the labels changed: {left}")
        unit = (ROOT / "packaging" / "linux" / "scanlink-station.service").read_text()
        exec_start = next(line.split("=", 1)[1] for line in unit.splitlines() if line.startswith("ExecStart="))
        check(exec_start.startswith("/usr/bin/scanlink "), f"ExecStart: {exec_start}")
        command = GUEST_BIN + "/scanlink " + exec_start.split(" ", 1)[1]
        self.agent.run(f"ifconfig lo 127.0.0.1 up && mkdir -p /var/lib/scanlink && chown {SCANLINK_UID}:{SCANLINK_UID} "
                       "/var/lib/scanlink && chmod 0750 /var/lib/scanlink")
        self.agent.spawn("station", f"umask 0027 && cd / && exec {command}", uid=SCANLINK_UID, groups=[DIALOUT_GID])
        until("the address", 30, lambda: "Ctrl-C" in self.agent.peek("station")["out"])
        journal = self.agent.peek("station")["out"]
        m = re.search(r"scanlink ui: http://127\.0\.0\.1:8080/ \(open it with \?token= and the token in "
                      r"/var/lib/scanlink/ui-token\)", journal)
        check(m, f"the journal: {journal!r}")
        r = self.agent.run("stat -c '%a %u %g' /var/lib/scanlink/ui-token && cat /var/lib/scanlink/ui-token")
        mode, token = r["out"].splitlines()[0], r["out"].splitlines()[1].strip()
        check(mode == f"640 {SCANLINK_UID} {SCANLINK_UID}", f"the token file: {mode}")
        check(token not in journal, "the token is in the journal")
        r = self.agent.run(f"wget -q -O - --header 'Authorization: Bearer {token}' http://127.0.0.1:8080/api/ports")
        check(r["rc"] == 0, f"the ports: {r['err']}")
        ports = {p.get("port"): p.get("shown") for p in json.loads(r["out"]).get("ports", [])}
        check(ports == {"/dev/scanlink/Cradle_3": "Cradle 3"}, f"the station's ports: {ports}")
        self.agent.signal("station", signal.SIGTERM)
        r = self.agent.wait("station", 30)
        check(r.get("rc") == 0, f"SIGTERM: exit {r.get('rc')}, {r.get('err')!r}")
        return f"{len(ports)} ports offered ({', '.join(sorted(ports))}); token file 0640 scanlink; SIGTERM ended it (exit 0)"

    PLAN = [
        ("ports present", "step_ports_present", None),
        ("detect", "step_detect", None),
        ("write and read back the program", "step_write_read_program", None),
        ("write and read back a data file", "step_write_read_data", None),
        ("verify", "step_verify", None),
        ("clock set and get (--json)", "step_clock", None),
        ("baud rates on ftdi_sio reach the line", "step_bauds_usb", None),
        ("baud rates on 8250 reach the line", "step_bauds_uart", None),
        ("8250 refuses 230400 with the system's reason", "step_uart_refuses_230400", "settings read back"),
        ("low-latency flag set and restored", "step_low_latency", None),
        ("exclusive open: second program, plain user", "step_exclusive", None),
        ("another program's TIOCEXCL kept", "step_exclusive_kept", "exclusive mode kept"),
        ("ports: UARTs without hardware left out, console marked", "step_ports_listing", "ports that exist"),
        ("write cut by unplugging", "step_unplug_mid_write", None),
        ("the cut says the port disappeared", "step_unplug_message", "vanished port named"),
        ("read cut by unplugging: the PC file keeps its bytes", "step_unplug_mid_read", "vanished port named"),
        ("--watch across unplug, fast replug, a replug no poll sees, a new name", "step_watch", None),
        ("--watch without --port: USB adapters only", "step_watch_default_ports", "ports that exist"),
        # Last: udevd changes the nodes the steps above take as the kernel makes them.
        ("udev rules: /dev/scanlink/<label> 0660 dialout, across a replug", "step_udev_rules", None),
        ("the station unit's ExecStart as its user", "step_station_service", None),
    ]

    # -- running

    def boot(self):
        args = self.args
        cache = Path(args.cache).resolve()
        build = Path(args.build).resolve()
        cache.mkdir(parents=True, exist_ok=True)
        t = time.monotonic()
        kdir = kernel_files(cache)
        agent = agent_binary(cache)
        udir = udev_files(cache)
        self.workdir = Path(tempfile.mkdtemp(prefix="scan-vm-"))
        initrd = self.workdir / "initramfs.cpio"
        self.program, self.data = build_initramfs(cache, build, kdir, agent, udir, initrd)
        log(f"kernel {(kdir / 'release').read_text().strip()}, initramfs {initrd.stat().st_size // 1024} KiB, prepared in {time.monotonic() - t:.1f} s")
        scansim = build / "bin" / "scansim"
        self.usb = Scansim(scansim, self.workdir, "usb")
        self.uart = Scansim(scansim, self.workdir, "uart")
        qmp_path = self.workdir / "qmp.sock"
        agent_path = self.workdir / "agent.sock"
        cmd = ["qemu-system-x86_64", "-machine", "q35", "-accel", "tcg", "-cpu", "max", "-smp", str(GUEST_CPUS), "-m", "256",
               "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
               "-kernel", str(kdir / "vmlinux" if (kdir / "vmlinux").exists() else kdir / "vmlinuz"), "-initrd", str(initrd),
               "-append", "console=ttyS0 rdinit=/init panic=-1 quiet loglevel=4 mitigations=off",
               "-chardev", f"file,id=con,path={self.workdir / 'console.log'}", "-serial", "chardev:con",
               "-chardev", f"serial,id=s1,path={self.uart.path}", "-serial", "chardev:s1",
               "-device", "qemu-xhci,id=xhci",
               "-chardev", f"serial,id=c0,path={self.usb.path}", "-device", "usb-serial,chardev=c0,id=u0",
               "-device", "virtio-serial-pci",
               "-chardev", f"socket,id=agent,path={agent_path},server=on,wait=off",
               "-device", "virtserialport,chardev=agent,name=scan.rig",
               "-qmp", f"unix:{qmp_path},server=on,wait=off"]
        self.qemu_started = time.monotonic()
        self.qemu = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=open(self.workdir / "qemu.log", "w"), stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        self.qmp = Qmp(qmp_path, deadline)
        self.agent = Agent(agent_path, deadline)
        r = self.agent.request(BOOT_TIMEOUT, op="clock")
        check(r.get("ok"), f"agent: {r}")
        # The USB adapter is enumerated a little after init runs.
        self.wait_node("/dev/ttyUSB0", True, timeout=30)
        self.boot_seconds = time.monotonic() - self.qemu_started
        self.console_mark = len((self.workdir / "console.log").read_text(errors="replace"))

    def shutdown(self):
        if getattr(self, "qemu", None):
            self.qemu.terminate()
            try:
                self.qemu.wait(10)
            except subprocess.TimeoutExpired:
                self.qemu.kill()
        for s in ("usb", "uart"):
            if getattr(self, s, None):
                getattr(self, s).stop()

    def main(self):
        started = time.monotonic()
        only = set(self.args.only.split(",")) if self.args.only else None
        ok = True
        try:
            try:
                self.boot()
                self.results.append(("boot to the guest's agent and ttyUSB0", "PASS", f"{self.boot_seconds:.1f} s", self.boot_seconds))
                log(f"PASS  boot to the guest's agent and ttyUSB0 ({self.boot_seconds:.1f} s)")
            except Exception as e:
                log(f"FAIL  boot: {e}")
                self.dump_console()
                ok = False
                self.results.append(("boot", "FAIL", str(e), 0))
            for name, method, mend in self.PLAN:
                if self.results[0][1] != "PASS":
                    self.results.append((name, "NOT RUN", "no guest", 0))
                    continue
                if only is not None and method not in only and name not in only:
                    self.results.append((name, "NOT RUN", "left out by --only", 0))
                    continue
                t = time.monotonic()
                try:
                    detail = getattr(self, method)()
                    status = "PASS"
                except (StepFailed, RuntimeError, OSError, ValueError, KeyError, IndexError) as e:
                    detail = str(e)
                    status = f"FAIL (pending: {mend})" if mend in PENDING else "FAIL"
                    if mend not in PENDING:
                        ok = False
                took = time.monotonic() - t
                self.results.append((name, status, detail, took))
                log(f"{status}  {name} ({took:.1f} s): {detail}")
        finally:
            self.shutdown()
        total = time.monotonic() - started
        print()
        log("summary:")
        for name, status, detail, took in self.results:
            print(f"  {status:<10} {took:6.1f} s  {name}")
        not_run = [n for n, s, _, _ in self.results if s == "NOT RUN"]
        pending = [n for n, s, _, _ in self.results if s.startswith("FAIL (pending")]
        if pending:
            log("failed, waiting for their mends (not counted): " + "; ".join(pending))
        landed = sorted({mend for (name, _, mend) in self.PLAN if mend in PENDING} -
                        {mend for (name, _, mend), (_, status, _, _) in zip(self.PLAN, self.results[1:])
                         if status != "PASS"})
        if landed and only is None and self.results[0][1] == "PASS":
            log("every step of these pending mends passes: take them out of PENDING: " + "; ".join(landed))
        if not_run:
            log("NOT RUN (not counted as passed): " + "; ".join(not_run))
            if only is None:
                ok = False
        if self.figures:
            log("hot-plug figures: " + "; ".join(f"{k} {v}" for k, v in self.figures.items()))
        verdict = "FAILED" if not ok else ("the steps run passed (--only)" if only is not None else "all steps passed")
        log(f"stage time {total:.1f} s (boot {getattr(self, 'boot_seconds', 0):.1f} s); {verdict}")
        if not ok or self.args.keep:
            log(f"logs kept in {self.workdir}")
        elif getattr(self, "workdir", None):
            shutil.rmtree(self.workdir, ignore_errors=True)
        return 0 if ok else 1

    def dump_console(self):
        wd = getattr(self, "workdir", None)
        if wd and (wd / "console.log").exists():
            print((wd / "console.log").read_text(errors="replace")[-4000:])
        if wd and (wd / "qemu.log").exists():
            print((wd / "qemu.log").read_text(errors="replace")[-2000:])


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=str(ROOT / "build" / "dev"), help="build folder with bin/scanlink, scansim and the libraries")
    p.add_argument("--cache", default=str(ROOT / "build" / "vm-cache"), help="where the unpacked kernel and the agent are kept")
    p.add_argument("--only", help="run only these steps (method or step names, comma-separated)")
    p.add_argument("--keep", action="store_true", help="keep the logs folder")
    args = p.parse_args()
    if shutil.which("qemu-system-x86_64") is None or not Path("/bin/busybox").exists():
        log("FAIL: qemu-system-x86_64 or busybox missing (scripts/install-deps.sh --windows installs them)")
        return 1
    return Rig(args).main()


if __name__ == "__main__":
    sys.exit(main())
