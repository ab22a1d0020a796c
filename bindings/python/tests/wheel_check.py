"""Checks of a built wheel, for bindings/python/test-wheels.sh.

    wheel_check.py contents WHEEL PLATFORM
        the wheel's layout: the package, the platform's two libraries (built
        for it) or none for "any", METADATA, WHEEL with the right tag, and a
        RECORD whose sha256 and sizes match every file.
    wheel_check.py run PORT SCRATCH
        run by an interpreter the wheel is installed in: scanlink and the
        libraries it loaded come from inside the installed package (no
        LD_LIBRARY_PATH), the model on PORT is detected, and a program
        goes down and back up with progress.
"""
import base64
import hashlib
import os
import sys
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "backend"))
import scanlink_wheel  # noqa: E402


def fail(message):
    print("wheel_check: %s" % message, file=sys.stderr)
    sys.exit(1)


def contents(wheel_path, platform):
    name = os.path.basename(wheel_path)
    parts = name[:-len(".whl")].split("-")
    if not name.endswith(".whl") or len(parts) != 5 or parts[2:] != ["py3", "none", platform]:
        fail("%s: not a py3-none-%s wheel name" % (name, platform))
    dist_info = "%s-%s.dist-info" % (parts[0], parts[1])
    libraries = () if platform == "any" else scanlink_wheel.PLATFORMS[platform][0]
    expected = {"scanlink/__init__.py"} | {"scanlink/" + lib for lib in libraries} | \
        {"%s/%s" % (dist_info, f) for f in ("METADATA", "WHEEL", "RECORD")}
    with zipfile.ZipFile(wheel_path) as wheel:
        names = set(wheel.namelist())
        if names != expected:
            fail("%s holds %s, not %s" % (name, sorted(names), sorted(expected)))
        tags = [line.split(":", 1)[1].strip() for line in wheel.read(dist_info + "/WHEEL").decode().splitlines()
                if line.startswith("Tag:")]
        if tags != ["py3-none-" + platform]:
            fail("%s: WHEEL tags %s" % (name, tags))
        metadata = wheel.read(dist_info + "/METADATA").decode()
        for field in ("Metadata-Version: 2.1", "Name: scanlink", "Version: " + parts[1], "Requires-Python: >=3.8"):
            if field not in metadata.splitlines():
                fail("%s: METADATA lacks %r" % (name, field))
        recorded = {}
        for line in wheel.read(dist_info + "/RECORD").decode().splitlines():
            path, digest, size = line.rsplit(",", 2)
            recorded[path] = (digest, size)
        if set(recorded) != expected:
            fail("%s: RECORD lists %s" % (name, sorted(recorded)))
        for path in expected - {dist_info + "/RECORD"}:
            data = wheel.read(path)
            digest = "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            if recorded[path] != (digest, str(len(data))):
                fail("%s: RECORD entry of %s does not match its bytes" % (name, path))
            if path.startswith("scanlink/") and not path.endswith(".py"):
                machine = scanlink_wheel.machine_of(data)
                if machine != scanlink_wheel.PLATFORMS[platform][1]:
                    fail("%s: %s is built for %s" % (name, path, machine))
    print("wheel_check: %s: %d files, tag py3-none-%s, RECORD verified" % (name, len(expected), platform))


def run(port, scratch):
    if os.environ.get("LD_LIBRARY_PATH"):
        fail("LD_LIBRARY_PATH is set")
    import scanlink
    package = os.path.dirname(os.path.abspath(scanlink.__file__))
    if not package.startswith(sys.prefix + os.sep):
        fail("scanlink imported from %s, not from the environment %s" % (package, sys.prefix))
    with open("/proc/self/maps") as maps:
        loaded = {line.split()[-1] for line in maps if "libwirelane" in line or "libferrix" in line}
    wanted = {os.path.join(package, "libwirelane.so.1"), os.path.join(package, "libferrix.so.1")}
    if {os.path.realpath(p) for p in loaded} != {os.path.realpath(p) for p in wanted}:
        fail("libraries loaded from %s, not from the package %s" % (sorted(loaded), package))
    model = scanlink.detect(port)
    if model != "Q580":
        fail("detect gave %r" % (model,))
    head = bytearray(64)
    head[0:12] = b"\x55\xaaVelmorQ580"
    head[12:39] = b" " * 27
    head[40], head[44], head[46], head[48], head[50] = 0x80, 1, 1, 0x15, 0x01
    program = bytes(head) + bytes((i * 7 + 3) & 0xFF for i in range(9000))
    source, copy = os.path.join(scratch, "program.bin"), os.path.join(scratch, "copy.bin")
    with open(source, "wb") as f:
        f.write(program)
    seen = []
    with scanlink.Scanner(port) as scanner:
        scanner.write(0, source, progress=seen.append)
        scanner.read(0, copy)
    with open(copy, "rb") as f:
        got = f.read()
    if got[64:len(program)] != program[64:] or any(got[len(program):]) or not seen or seen[-1] != 100:
        fail("the program did not come back whole (progress %s)" % seen[-3:])
    print("wheel_check: Python %s: scanlink and its libraries from %s; %s detected, a program written and read"
          % (sys.version.split()[0], package, model))


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "contents":
        contents(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 4 and sys.argv[1] == "run":
        run(sys.argv[2], sys.argv[3])
    else:
        fail("usage: wheel_check.py contents WHEEL PLATFORM | run PORT SCRATCH")
