"""The Windows installer of one architecture under wine, in a private wine
prefix made here and removed at the end (its HOME too, so that nothing of
it reaches the machine's user):

- scripts/windows-msi.sh makes the installer of the project's version and
  one of an older version from the same build;
- the older one is installed per user (`msiexec /i ... /qn`); the installed
  scanlink.exe sets the clock of the native emulator on COM5 (a record in
  %LOCALAPPDATA%\\scanlink\\history.sqlite3);
- the newer one replaces it (a major upgrade): one entry in the installed
  programs list, of the new version, with its publisher; the history file
  unchanged and its record listed by `scanlink history`; the older one then
  refuses to go over the newer one;
- what the install made: exactly its files in
  %LOCALAPPDATA%\\Programs\\Scanlink, the PATH entry (once), the registry
  values, the two Start menu entries and their targets; the installed
  `scanlink.exe --version` (with the DLLs beside it) and
  `scanlink.exe ui --no-browser` (its page, the session, COM5 in
  /api/ports, Ctrl-C);
- the Start menu's "Scanlink" (scanlink-ui.exe, the shortcut's target, with
  the browser of the prefix replaced by a command that writes down the
  address it is given): the server's address opened, the server up behind
  it; started again while it runs, the same address and no second server;
  started after the server has ended, a new server;
- `msiexec /x`: nothing of the install is left (files, folders, registry
  values, PATH entry, Start menu entries, the programs list's entry), the
  history file is;
- the same for a per-machine install (ALLUSERS=1): Program Files, the
  system's PATH (given back as it was), every user's Start menu.

usage: msi_test.py x64|x86 [SCANSIM]
Exits 77 (skipped) when wine cannot run the architecture natively here (x86
needs a machine that executes i386 programs: through qemu-i386 the prefix
would be a 64-bit one, not what a 32-bit Windows has).
"""
import getpass
import hashlib
import http.client
import os
import queue
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.abspath(os.path.join(here, "..", ".."))
sys.path.insert(0, os.path.join(here, "..", "pysupport"))
import waiting  # noqa: E402

SKIP = 77
COM = 5
OLD_VERSION = "0.9.0"
START_DEADLINE = 120
INSTALLED_FILES = sorted([
    "Ferrix.dll", "Wirelane.dll", "scanlink.exe", "scanlink-ui.exe", "scanlink-prompt.cmd",
    "licenses/SQLite.txt", "licenses/cpp-httplib.txt", "licenses/mingw-w64-runtime.txt"])
UNINSTALL_KEY = r"Software\Microsoft\Windows\CurrentVersion\Uninstall"
SYSTEM_ENVIRONMENT = r"HKLM\System\CurrentControlSet\Control\Session Manager\Environment"


class Failed(Exception):
    pass


def log(text):
    print(text, flush=True)


def project_version():
    with open(os.path.join(root, "CMakeLists.txt")) as f:
        for line in f:
            if line.startswith("project(scanlink VERSION "):
                return line.split()[2]
    raise Failed("no version in CMakeLists.txt")


def read_lnk(path):
    """A shell link's target path, arguments and working folder (the parts
    of the file format Windows Installer's shortcuts use)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x4c\x00\x00\x00":
        raise Failed("%s is not a shell link" % path)
    flags = struct.unpack_from("<I", data, 0x14)[0]
    at = 0x4C
    if flags & 0x01:  # HasLinkTargetIDList
        at += 2 + struct.unpack_from("<H", data, at)[0]
    target = None
    if flags & 0x02:  # HasLinkInfo
        size, header, info_flags, _, base = struct.unpack_from("<IIIII", data, at)
        if info_flags & 1:
            if header >= 0x24:
                base_unicode = struct.unpack_from("<I", data, at + 0x1C)[0]
                end = data.index(b"\0\0", at + base_unicode)
                end += (end - (at + base_unicode)) % 2
                target = data[at + base_unicode:end].decode("utf-16-le")
            else:
                target = data[at + base:data.index(b"\0", at + base)].decode("mbcs" if os.name == "nt" else "latin-1")
        at += size
    unicode = bool(flags & 0x80)
    strings = {}
    for bit, name in ((0x04, "name"), (0x08, "relative"), (0x10, "workdir"), (0x20, "arguments"), (0x40, "icon")):
        if flags & bit:
            count = struct.unpack_from("<H", data, at)[0]
            at += 2
            width = 2 if unicode else 1
            raw = data[at:at + count * width]
            # (wine counts the terminating zero in)
            strings[name] = raw.decode("utf-16-le" if unicode else "latin-1").rstrip("\0")
            at += count * width
    return target, strings.get("arguments", ""), strings.get("workdir", "")


def pe_subsystem(path):
    """The subsystem a Windows program is made for (2: GUI, 3: console)."""
    with open(path, "rb") as f:
        data = f.read(4096)
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise Failed("%s is not a PE file" % path)
    return struct.unpack_from("<H", data, pe + 24 + 68)[0]


class Wine:
    """Programs of one architecture in the private prefix."""

    def __init__(self, arch, prefix, home):
        self.loader = "/usr/lib/wine/wine64" if arch == "x64" else "/usr/lib/wine/wine"
        self.winearch = "win64" if arch == "x64" else "win32"
        self.prefix = prefix
        self.env = dict(os.environ)
        self.env.update({
            "WINEPREFIX": prefix, "WINEARCH": self.winearch, "WINEDEBUG": "-all", "HOME": home,
            # No Mono or Gecko installers; no menu entries of the desktop
            # made from the Start menu's shortcuts.
            "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d", "DISPLAY": "", "LC_ALL": "C.UTF-8"})
        self.env.pop("WAYLAND_DISPLAY", None)
        self.user = getpass.getuser()

    def run(self, *args, timeout=300, check=True):
        # The output through a file, not a pipe: the services that wine
        # starts with a program would hold a pipe open after it.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            code = subprocess.run([self.loader] + list(args), env=self.env, stdin=subprocess.DEVNULL, stdout=out,
                                  stderr=err, timeout=timeout).returncode
            out.seek(0)
            err.seek(0)
            text = out.read().decode("utf-8", "replace")
            if check and code != 0:
                raise Failed("%s exited with %d: %s %s" % (" ".join(args), code, text[-2000:],
                                                            err.read().decode("utf-8", "replace")[-2000:]))
        return code, text

    def popen(self, *args, **kwargs):
        return subprocess.Popen([self.loader] + list(args), env=self.env, **kwargs)

    def path(self, windows_path):
        """The Unix path of a C:\\ path in the prefix."""
        assert windows_path[:3].upper() == "C:\\", windows_path
        return os.path.join(self.prefix, "drive_c", *windows_path[3:].split("\\"))

    def values(self, key):
        """The values of a registry key (name -> data), None when it does not exist."""
        code, out = self.run("reg", "query", key, check=False)
        if code != 0:
            return None
        values = {}
        for line in out.splitlines():
            parts = line.strip().split(None, 2)
            if len(parts) >= 2 and parts[1].startswith("REG_"):
                values[parts[0]] = parts[2] if len(parts) == 3 else ""
        return values

    def subkeys(self, key):
        code, out = self.run("reg", "query", key, check=False)
        if code != 0:
            return []
        prefix = key.upper().replace("HKLM", "HKEY_LOCAL_MACHINE").replace("HKCU", "HKEY_CURRENT_USER") + "\\"
        return [line.strip()[len(prefix):] for line in out.splitlines() if line.strip().upper().startswith(prefix)]


class Check:
    def __init__(self):
        self.failures = []

    def __call__(self, ok, what):
        if not ok:
            self.failures.append(what)
            log("FAILED: " + what)
        return ok


def listed_products(wine):
    """The installed programs list: the uninstaller's entries named Scanlink,
    with their registry values (per user or per machine)."""
    _, out = wine.run("uninstaller", "--list")
    found = []
    for line in out.splitlines():
        code, _, name = line.partition("|||")
        if name.strip() == "Scanlink":
            values = None
            for hive in ("HKCU", "HKLM"):
                values = values or wine.values("%s\\%s\\%s" % (hive, UNINSTALL_KEY, code.strip()))
            found.append((code.strip(), values or {}))
    return found


def path_entries(value):
    return [p for p in (value or "").split(";") if p]


def start_sim(scansim, prefix, work):
    port_link = os.path.join(prefix, "ports", "com%d" % COM)
    if os.path.lexists(port_link):
        os.remove(port_link)
    os.makedirs(os.path.join(work, "store"), exist_ok=True)
    sim = subprocess.Popen([scansim, "Q580", "--store", os.path.join(work, "store"), "--link", port_link,
                            "--still-clock"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    waiting.wait_until("scansim's terminal", lambda: os.path.islink(port_link) or sim.poll() is not None, 10,
                       error=Failed)
    if sim.poll() is not None:
        raise Failed("scansim exited with %d" % sim.returncode)
    return sim


def get(url_host, port, path, token=None):
    connection = http.client.HTTPConnection(url_host, port, timeout=60)
    connection.request("GET", path, headers={"Authorization": "Bearer " + token} if token else {})
    response = connection.getresponse()
    body = response.read()
    connection.close()
    return response, body


def check_server(check, url, what):
    """The page behind an address scanlink ui printed, and COM5 offered."""
    host_port, token = url[len("http://"):].split("/?token=", 1)
    host, port = host_port.rsplit(":", 1)
    response, page = get(host, int(port), "/?token=" + token)
    check(response.status == 200 and token.encode() in page and b"<html" in page.lower(),
          "%s: GET /?token= answered %d, not the page with its token" % (what, response.status))
    response, body = get(host, int(port), "/api/ports", token)
    check(response.status == 200 and b'"COM%d"' % COM in body, "%s: /api/ports: %d %s" % (what, response.status,
                                                                                           body[:300]))
    response, _ = get(host, int(port), "/api/ports")
    check(response.status == 403, "%s: /api/ports without the token answered %d" % (what, response.status))


def ui_processes(prefix):
    """The wine processes of `scanlink.exe ui` running now in the prefix."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
        except OSError:
            continue
        if "scanlink.exe" not in cmd or " ui --no-browser" not in cmd:
            continue
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                environ = f.read().split(b"\0")
        except OSError:
            continue
        if ("WINEPREFIX=" + prefix).encode() in environ:
            found.append(int(pid))
    return found


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in ("x64", "x86"):
        print(__doc__, file=sys.stderr)
        return 2
    arch = sys.argv[1]
    scansim = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else os.path.join(root, "build/dev/bin/scansim"))
    mode = subprocess.run([os.path.join(here, "wine_mode.sh"), arch], capture_output=True, text=True).stdout.strip()
    if mode != arch:
        log("msi_test: %s installer under wine: SKIPPED (wine runs %s programs here as %r; the installer is "
            "tested natively only)" % (arch, arch, mode))
        return SKIP
    if not os.access(scansim, os.X_OK):
        log("msi_test: no native emulator at %s (cmake --build --preset dev --target scansim)" % scansim)
        return 1

    started = time.monotonic()
    version = project_version()
    scratch = tempfile.mkdtemp(prefix="scanlink-msi-%s-" % arch)
    prefix = os.path.join(scratch, "wineprefix")
    home = os.path.join(scratch, "home")
    os.makedirs(home)
    wine = Wine(arch, prefix, home)
    check = Check()
    sims = []
    servers = []
    try:
        log("+ scripts/windows-msi.sh %s (%s and %s)" % (arch, version, OLD_VERSION))
        subprocess.run([os.path.join(root, "scripts/windows-msi.sh"), arch], check=True, stdin=subprocess.DEVNULL)
        env = dict(os.environ, SCAN_MSI_VERSION=OLD_VERSION, SCAN_MSI_OUT=os.path.join(scratch, "old"))
        subprocess.run([os.path.join(root, "scripts/windows-msi.sh"), arch], check=True, env=env,
                       stdin=subprocess.DEVNULL)
        new_msi = os.path.join(root, "build/msi/scanlink-%s-%s.msi" % (version, arch))
        old_msi = os.path.join(scratch, "old/scanlink-%s-%s.msi" % (OLD_VERSION, arch))

        log("+ a private %s prefix with COM%d" % (wine.winearch, COM))
        subprocess.run([os.path.join(here, "wine_prefix.sh"), prefix, wine.winearch, str(COM)], check=True,
                       env=wine.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=600)
        # One wineserver for the whole test, its output off the test's (it
        # takes the emulator's terminal as its controlling one).
        subprocess.run(["/usr/lib/wine/wineserver", "-p"], env=wine.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        # The first program also starts wine's services.
        wine.run("cmd", "/c", "exit")
        log("prefix ready after %.0f s" % (time.monotonic() - started))

        local = "C:\\users\\%s\\AppData\\Local" % wine.user
        folder = local + "\\Programs\\Scanlink"
        folder_unix = wine.path(folder)
        history = wine.path(local + "\\scanlink\\history.sqlite3")
        start_menu = wine.path("C:\\users\\%s\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs" % wine.user)
        user_path_before = (wine.values(r"HKCU\Environment") or {}).get("PATH")
        system_path_before = wine.values(SYSTEM_ENVIRONMENT)["PATH"]

        def z(path):
            return "Z:" + path.replace("/", "\\")

        # ---- the older version, and a record in the history
        log("+ msiexec /i scanlink-%s-%s.msi /qn" % (OLD_VERSION, arch))
        wine.run("msiexec", "/i", z(old_msi), "/qn")
        listed = listed_products(wine)
        check([v.get("DisplayVersion") for _, v in listed] == [OLD_VERSION],
              "after the older install the programs list has %s" % listed)
        sims.append(start_sim(scansim, prefix, os.path.join(scratch, "sim")))
        # Once more after a failure: the device's reply windows, which a
        # busy machine can miss.
        for _ in range(2):
            code, out = wine.run(folder + "\\scanlink.exe", "--port", "COM%d" % COM, "clock", "set", "now",
                                 check=False)
            if code == 0:
                break
        check(code == 0, "the older scanlink.exe clock set now: %d %s" % (code, out))
        if not check(os.path.isfile(history), "no history at %s" % history):
            raise Failed("no history to keep")
        with open(history, "rb") as f:
            history_hash = hashlib.sha256(f.read()).hexdigest()

        # ---- the upgrade
        log("+ msiexec /i scanlink-%s-%s.msi /qn (over %s)" % (version, arch, OLD_VERSION))
        wine.run("msiexec", "/i", z(new_msi), "/qn")
        listed = listed_products(wine)
        check(len(listed) == 1, "after the upgrade the programs list has %d entries: %s" % (len(listed), listed))
        if listed:
            values = listed[0][1]
            check(values.get("DisplayVersion") == version, "listed version %s" % values.get("DisplayVersion"))
            check(values.get("Publisher") == "Scanlink project", "listed publisher %s" % values.get("Publisher"))
            check(values.get("InstallLocation", "").rstrip("\\") == folder,
                  "listed folder %s" % values.get("InstallLocation"))
        with open(history, "rb") as f:
            check(hashlib.sha256(f.read()).hexdigest() == history_hash, "the upgrade changed the history file")
        code, out = wine.run(folder + "\\scanlink.exe", "history", "--csv", check=False)
        check(code == 0 and "clock set" in out and "COM%d" % COM in out, "scanlink history after the upgrade: %s" % out)

        # The other architecture's installer (where its build is here): only
        # one of the two at a time.
        other = "x86" if arch == "x64" else "x64"
        if arch == "x64" and os.path.isfile(os.path.join(root, "build/windows-x86/bin/scanlink.exe")):
            subprocess.run([os.path.join(root, "scripts/windows-msi.sh"), other], check=True, stdin=subprocess.DEVNULL,
                           env=dict(os.environ, SCAN_MSI_OUT=os.path.join(scratch, "other")))
            log("+ msiexec /i scanlink-%s-%s.msi /qn (beside %s: refused)" % (version, other, arch))
            code, _ = wine.run("msiexec", "/i", z(os.path.join(scratch, "other/scanlink-%s-%s.msi" % (version, other))),
                               "/qn", check=False)
            check(code != 0, "the %s installer went beside the %s install" % (other, arch))
            check(len(listed_products(wine)) == 1, "beside the %s install: %s" % (other, listed_products(wine)))
        else:
            log("the %s installer beside this one: not tried (x64 tests only, with build/windows-x86)" % other)

        # ---- what the install made
        files = sorted(os.path.relpath(os.path.join(d, f), folder_unix).replace(os.sep, "/")
                       for d, _, names in os.walk(folder_unix) for f in names)
        check(files == INSTALLED_FILES, "installed files: %s" % files)
        for name in ("scanlink.exe", "Wirelane.dll", "Ferrix.dll", "scanlink-ui.exe"):
            with open(os.path.join(folder_unix, name), "rb") as a, \
                    open(os.path.join(root, "build/windows-%s/bin" % arch, name), "rb") as b:
                check(a.read() == b.read(), "the installed %s is not the build's" % name)
        # The launcher has no console window of its own to open and close.
        check(pe_subsystem(os.path.join(folder_unix, "scanlink-ui.exe")) == 2, "scanlink-ui.exe is not a GUI program")
        check(pe_subsystem(os.path.join(folder_unix, "scanlink.exe")) == 3, "scanlink.exe is not a console program")
        check(not os.path.exists(wine.path("C:\\Program Files\\Scanlink")), "a per-user install in Program Files")
        user_path = (wine.values(r"HKCU\Environment") or {}).get("PATH")
        check([p.rstrip("\\") for p in path_entries(user_path)].count(folder) == 1,
              "the user's PATH is %r" % user_path)
        check(wine.values(SYSTEM_ENVIRONMENT)["PATH"] == system_path_before, "a per-user install changed the system PATH")
        check(wine.values(r"HKCU\Software\Scanlink") == {"Shortcuts": "0x1", "UserPath": "0x1",
                                                          "InstallDir": folder + "\\"},
              "HKCU\\Software\\Scanlink: %s" % wine.values(r"HKCU\Software\Scanlink"))
        target, arguments, _ = read_lnk(os.path.join(start_menu, "Scanlink.lnk"))
        check(target == folder + "\\scanlink-ui.exe", "Scanlink.lnk points to %s" % target)
        target, arguments, _ = read_lnk(os.path.join(start_menu, "Scanlink command prompt.lnk"))
        check(target.lower().endswith("\\system32\\cmd.exe") and
              arguments == '/k "%s\\scanlink-prompt.cmd"' % folder,
              "Scanlink command prompt.lnk: %r %r" % (target, arguments))
        # The prompt's script, as the shortcut runs it (without /k's stay).
        code, out = wine.run("cmd", "/c", folder + "\\scanlink-prompt.cmd", check=False)
        check(code == 0 and ("scanlink %s" % version) in out, "scanlink-prompt.cmd: %d %s" % (code, out))

        code, out = wine.run(folder + "\\scanlink.exe", "--version", check=False)
        lines = out.splitlines()
        # The DLLs beside it loaded: their versions too.
        check(code == 0 and lines[:1] == ["scanlink %s" % version] and
              any(line.startswith("wirelane.dll %s" % version) for line in lines) and
              any(line.startswith("ferrix.dll %s" % version) for line in lines),
              "scanlink.exe --version: %d %r" % (code, out))

        # ---- scanlink ui from the installed folder
        log("+ scanlink.exe ui --no-browser --port COM%d" % COM)
        server = wine.popen(folder + "\\scanlink.exe", "ui", "--no-browser", "--port", "COM%d" % COM,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            start_new_session=True)
        servers.append(server)
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(raw.decode("utf-8", "replace").strip()) for raw in server.stdout]
                         or lines.put(None), daemon=True).start()
        url = None
        end = time.monotonic() + START_DEADLINE
        while url is None:
            line = lines.get(timeout=max(0.01, end - time.monotonic()))
            if line is None:
                raise Failed("scanlink ui ended (%s) before printing its address" % server.poll())
            if line.startswith("scanlink ui: http://"):
                url = line.split(": ", 1)[1]
        check_server(check, url, "scanlink ui")
        server.send_signal(signal.SIGINT)
        check(server.wait(timeout=60) == 0, "scanlink ui after Ctrl-C exited with %s" % server.returncode)

        # ---- the Start menu's "Scanlink": the browser is a command that
        # writes down its address
        opened = wine.path("C:\\opened.txt")
        # (wine's HKEY_CLASSES_ROOT does not take the user's classes in.)
        wine.run("reg", "add", r"HKCR\http\shell\open\command", "/ve", "/d",
                 'C:\\windows\\system32\\cmd.exe /c echo %1>>C:\\opened.txt', "/f")

        def addresses():
            try:
                with open(opened, errors="replace") as f:
                    return [line.strip() for line in f if line.strip()]
            except FileNotFoundError:
                return []

        launcher = folder + "\\scanlink-ui.exe"
        log_file = wine.path(local + "\\scanlink\\ui.log")
        # A server that cannot start: the launcher fails (its message box
        # returns at once without a display), the server's words in the log,
        # no browser, and nothing left that would stop the next start.
        log("+ scanlink-ui.exe --no-such-option")
        code, _ = wine.run("start", "/wait", launcher, "--no-such-option", check=False, timeout=START_DEADLINE + 60)
        check(code == 1, "scanlink-ui.exe with a bad option exited with %d" % code)
        with open(log_file, errors="replace") as f:
            said = f.read()
        check("--no-such-option" in said, "ui.log after a bad option: %r" % said)
        check(addresses() == [] and ui_processes(prefix) == [], "a failed start opened %s, left %s" % (
            addresses(), ui_processes(prefix)))
        log("+ scanlink-ui.exe --port COM%d" % COM)
        # start /wait: wine's loader does not wait for a program of the
        # Windows subsystem (nor give its exit code).
        code, _ = wine.run("start", "/wait", launcher, "--port", "COM%d" % COM, check=False,
                           timeout=START_DEADLINE + 60)
        check(code == 0, "scanlink-ui.exe exited with %d" % code)
        first = waiting.wait_until("the browser to be given the address", addresses, 30, error=Failed)
        check(len(first) == 1 and first[0].startswith("http://127.0.0.1:") and "/?token=" in first[0],
              "the browser was given %s" % first)
        running = ui_processes(prefix)
        check(len(running) == 1, "after the Start menu's Scanlink %d servers run" % len(running))
        # The launcher's own arguments go to scanlink ui.
        for pid in running:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
            check(cmd.endswith("scanlink.exe\" ui --no-browser --port COM%d" % COM) or
                  cmd.endswith("scanlink.exe ui --no-browser --port COM%d" % COM),
                  "the launcher's server runs as %r" % cmd)
        check_server(check, first[0], "the launcher's server")
        with open(log_file, errors="replace") as f:
            check(("scanlink ui: " + first[0]) in f.read(), "ui.log does not hold the address")

        log("+ scanlink-ui.exe again, while its server runs")
        code, _ = wine.run("start", "/wait", launcher, check=False, timeout=START_DEADLINE + 60)
        check(code == 0, "the second scanlink-ui.exe exited with %d" % code)
        both = waiting.wait_until("the browser to be given the address again", lambda: len(addresses()) >= 2 and
                                  addresses(), 30, error=Failed)
        check(both == [first[0], first[0]], "the second start opened %s" % both)
        check(ui_processes(prefix) == running, "a second start left servers %s (was %s)" % (ui_processes(prefix), running))

        log("+ the server ends; scanlink-ui.exe starts a new one")
        for pid in running:
            os.kill(pid, signal.SIGKILL)
        waiting.wait_until("the server to end", lambda: not ui_processes(prefix), 30, error=Failed)
        code, _ = wine.run("start", "/wait", launcher, "--port", "COM%d" % COM, check=False,
                           timeout=START_DEADLINE + 60)
        check(code == 0, "scanlink-ui.exe after the server's end exited with %d" % code)
        third = waiting.wait_until("a new address", lambda: len(addresses()) >= 3 and addresses(), 30, error=Failed)
        check(third[2] != first[0], "after the server's end the old address was opened")
        check(len(ui_processes(prefix)) == 1, "after a new start %d servers run" % len(ui_processes(prefix)))
        check_server(check, third[2], "the new server")
        for pid in ui_processes(prefix):
            os.kill(pid, signal.SIGKILL)
        waiting.wait_until("the server to end", lambda: not ui_processes(prefix), 30, error=Failed)

        # ---- uninstall
        log("+ msiexec /x scanlink-%s-%s.msi /qn" % (version, arch))
        wine.run("msiexec", "/x", z(new_msi), "/qn")
        check(not os.path.exists(folder_unix), "after uninstall %s is left: %s" % (
            folder, [os.path.join(d, f) for d, _, n in os.walk(folder_unix) for f in n]))
        for name in ("Scanlink.lnk", "Scanlink command prompt.lnk"):
            check(not os.path.exists(os.path.join(start_menu, name)), "after uninstall the Start menu has %s" % name)
        check(wine.values(r"HKCU\Software\Scanlink") is None, "after uninstall HKCU\\Software\\Scanlink is left")
        user_path = (wine.values(r"HKCU\Environment") or {}).get("PATH")
        check(folder not in [p.rstrip("\\") for p in path_entries(user_path)],
              "after uninstall the user's PATH is %r" % user_path)
        check(path_entries(user_path) == path_entries(user_path_before),
              "after uninstall the user's PATH is %r, before the install %r" % (user_path, user_path_before))
        check(listed_products(wine) == [], "after uninstall the programs list has %s" % listed_products(wine))
        with open(history, "rb") as f:
            check(hashlib.sha256(f.read()).hexdigest() == history_hash, "uninstall changed the history file")

        # ---- per machine
        log("+ msiexec /i scanlink-%s-%s.msi ALLUSERS=1 /qn" % (version, arch))
        wine.run("msiexec", "/i", z(new_msi), "ALLUSERS=1", "/qn")
        machine_folder = "C:\\Program Files\\Scanlink"
        machine_unix = wine.path(machine_folder)
        files = sorted(os.path.relpath(os.path.join(d, f), machine_unix).replace(os.sep, "/")
                       for d, _, names in os.walk(machine_unix) for f in names)
        check(files == INSTALLED_FILES, "per machine, installed files: %s" % files)
        check(not os.path.exists(folder_unix), "a per-machine install in the user's folder")
        system_path = wine.values(SYSTEM_ENVIRONMENT)["PATH"]
        check([p.rstrip("\\") for p in path_entries(system_path)].count(machine_folder) == 1,
              "per machine, the system PATH is %r" % system_path)
        check(path_entries((wine.values(r"HKCU\Environment") or {}).get("PATH")) == path_entries(user_path_before),
              "a per-machine install changed the user's PATH")
        # Every user's Start menu; wine's msi keeps ProgramMenuFolder the
        # user's whatever ALLUSERS says.
        common_menu = wine.path("C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs")
        if not os.path.exists(os.path.join(common_menu, "Scanlink.lnk")):
            common_menu = start_menu
        target, _, _ = read_lnk(os.path.join(common_menu, "Scanlink.lnk"))
        check(target == machine_folder + "\\scanlink-ui.exe", "per machine, Scanlink.lnk points to %s" % target)
        check(wine.values(r"HKLM\Software\Scanlink") == {"Shortcuts": "0x1", "MachinePath": "0x1",
                                                          "InstallDir": machine_folder + "\\"},
              "HKLM\\Software\\Scanlink: %s" % wine.values(r"HKLM\Software\Scanlink"))
        check(len(listed_products(wine)) == 1, "per machine, the programs list has %s" % listed_products(wine))
        code, out = wine.run(machine_folder + "\\scanlink.exe", "--version", check=False)
        check(code == 0 and out.startswith("scanlink %s" % version), "per machine, --version: %s" % out)
        # (Here, not after the upgrade: wine's major upgrade drops the
        # UpgradeCode's registration of the new product with the old one's.)
        log("+ msiexec /i scanlink-%s-%s.msi ALLUSERS=1 /qn (over %s: refused)" % (OLD_VERSION, arch, version))
        code, _ = wine.run("msiexec", "/i", z(old_msi), "ALLUSERS=1", "/qn", check=False)
        check(code != 0, "the older installer went over the newer one")
        check([v.get("DisplayVersion") for _, v in listed_products(wine)] == [version],
              "after the refused downgrade the list has %s" % listed_products(wine))
        log("+ msiexec /x scanlink-%s-%s.msi /qn (per machine)" % (version, arch))
        wine.run("msiexec", "/x", z(new_msi), "/qn")
        check(not os.path.exists(machine_unix), "after the per-machine uninstall %s is left" % machine_folder)
        check(not os.path.exists(os.path.join(common_menu, "Scanlink.lnk")), "the common Start menu keeps Scanlink")
        check(wine.values(r"HKLM\Software\Scanlink") is None, "after uninstall HKLM\\Software\\Scanlink is left")
        # (wine leaves the separator it added: the same entries count)
        check(path_entries(wine.values(SYSTEM_ENVIRONMENT)["PATH"]) == path_entries(system_path_before),
              "after uninstall the system PATH is %r, not %r" % (wine.values(SYSTEM_ENVIRONMENT)["PATH"],
                                                                 system_path_before))
        check(listed_products(wine) == [], "after the per-machine uninstall the list has %s" % listed_products(wine))
        check(os.path.isfile(history), "the history file went with an uninstall")
    except (Failed, OSError, subprocess.SubprocessError, queue.Empty, ValueError) as e:
        check(False, "%s: %s" % (type(e).__name__, e))
    finally:
        for server in servers:
            if server.poll() is None:
                os.killpg(server.pid, signal.SIGKILL)
                server.wait(timeout=30)
        for pid in ui_processes(prefix):
            os.kill(pid, signal.SIGKILL)
        for sim in sims:
            sim.terminate()
            sim.wait(timeout=10)
        subprocess.run(["/usr/lib/wine/wineserver", "-k"], env=wine.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        if os.environ.get("SCAN_MSI_KEEP") == "1":
            log("msi_test: kept %s" % scratch)
        else:
            shutil.rmtree(scratch, ignore_errors=True)
    elapsed = time.monotonic() - started
    if check.failures:
        log("msi_test: %s: %d failure(s) in %.0f s" % (arch, len(check.failures), elapsed))
        return 1
    log("msi_test: %s installer under wine: passed in %.0f s" % (arch, elapsed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
