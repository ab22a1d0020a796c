"""A small client of Firefox's Marionette protocol (standard library only),
for driving headless Firefox in the tests of `scanlink ui` where no
geckodriver is to be had.

Firefox is started on a profile of its own in a fresh folder, with
Marionette on a port of the loopback address that Firefox picks itself
(marionette.port 0; it writes the port to MarionetteActivePort in the
profile), and with the preferences that keep it off the network: no
first-run pages, updates, telemetry, safe browsing or remote settings, and
every connection to an address other than the loopback one sent to a proxy
on 127.0.0.1 that is not there.

The messages are LENGTH:JSON; a command is [0, id, name, parameters] and
its answer [1, id, error, result]. Every read has a deadline.

    with Firefox(folder) as ff:
        ff.navigate("http://127.0.0.1:8000/")
        ff.find("#button").click()
"""
import base64
import ctypes
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"

# WebDriver's codes of the keys used here.
TAB = "\ue004"
ENTER = "\ue007"
ESCAPE = "\ue00c"

PREFS = {
    # Marionette on a port Firefox picks, on the loopback address.
    "marionette.port": 0,
    "remote.prefs.recommended": True,
    # No first-run, welcome, what's-new or default-browser pages.
    "browser.shell.checkDefaultBrowser": False,
    "browser.startup.homepage_override.mstone": "ignore",
    "browser.startup.page": 0,
    "browser.startup.homepage": "about:blank",
    "startup.homepage_welcome_url": "about:blank",
    "startup.homepage_welcome_url.additional": "",
    "browser.aboutwelcome.enabled": False,
    "browser.newtabpage.enabled": False,
    "browser.newtab.preload": False,
    "trailhead.firstrun.branches": "nofirstrun-empty",
    "browser.uitour.enabled": False,
    "browser.sessionstore.resume_from_crash": False,
    "toolkit.startup.max_resumed_crashes": -1,
    "browser.tabs.warnOnClose": False,
    # No updates, of Firefox or its add-ons.
    "app.update.auto": False,
    "app.update.enabled": False,
    "app.update.disabledForTesting": True,
    "app.update.checkInstallTime": False,
    "extensions.update.enabled": False,
    "extensions.update.autoUpdateDefault": False,
    "extensions.getAddons.cache.enabled": False,
    "extensions.blocklist.enabled": False,
    "extensions.systemAddon.update.enabled": False,
    "extensions.autoDisableScopes": 0,
    "extensions.enabledScopes": 5,
    # No telemetry, health reports, studies or crash reports.
    "datareporting.policy.dataSubmissionEnabled": False,
    "datareporting.policy.dataSubmissionPolicyBypassNotification": True,
    "datareporting.policy.firstRunURL": "",
    "datareporting.healthreport.uploadEnabled": False,
    "toolkit.telemetry.enabled": False,
    "toolkit.telemetry.unified": False,
    "toolkit.telemetry.archive.enabled": False,
    "toolkit.telemetry.server": "",
    "toolkit.telemetry.reportingpolicy.firstRun": False,
    "app.shield.optoutstudies.enabled": False,
    "app.normandy.enabled": False,
    "app.normandy.api_url": "",
    "browser.crashReports.unsubmittedCheck.enabled": False,
    "breakpad.reportURL": "",
    # No other network use: no safe browsing lists, remote settings,
    # captive-portal or connectivity checks, DNS over HTTPS, prefetching or
    # speculative connections.
    "browser.safebrowsing.malware.enabled": False,
    "browser.safebrowsing.phishing.enabled": False,
    "browser.safebrowsing.downloads.enabled": False,
    "browser.safebrowsing.blockedURIs.enabled": False,
    "browser.safebrowsing.provider.google4.updateURL": "",
    "browser.safebrowsing.provider.mozilla.updateURL": "",
    "services.settings.server": "http://127.0.0.1:9/none",
    "network.captive-portal-service.enabled": False,
    "network.connectivity-service.enabled": False,
    "network.trr.mode": 5,
    "network.dns.disablePrefetch": True,
    "network.prefetch-next": False,
    "network.http.speculative-parallel-limit": 0,
    "network.predictor.enabled": False,
    "browser.urlbar.suggest.searches": False,
    "browser.search.suggest.enabled": False,
    "browser.search.update": False,
    "browser.ping-centre.telemetry": False,
    "browser.newtabpage.activity-stream.feeds.telemetry": False,
    "browser.newtabpage.activity-stream.telemetry": False,
    "browser.newtabpage.activity-stream.feeds.snippets": False,
    "browser.newtabpage.activity-stream.feeds.section.topstories": False,
    "media.gmp-manager.url": "",
    "media.gmp-gmpopenh264.enabled": False,
    "browser.topsites.contile.enabled": False,
    "messaging-system.rsexperimentloader.enabled": False,
    "nimbus.telemetry.targetingContextEnabled": False,
    # Anything not on the loopback address goes to a proxy that is not there
    # (the loopback address itself is never proxied).
    "network.proxy.type": 1,
    "network.proxy.http": "127.0.0.1",
    "network.proxy.http_port": 9,
    "network.proxy.ssl": "127.0.0.1",
    "network.proxy.ssl_port": 9,
    "network.proxy.socks": "127.0.0.1",
    "network.proxy.socks_port": 9,
    "network.proxy.socks_remote_dns": True,
    "network.proxy.share_proxy_settings": False,
    "network.proxy.allow_hijacking_localhost": False,
    "network.proxy.no_proxies_on": "",
    # The page's console messages on Firefox's standard output too.
    "devtools.console.stdout.content": True,
    # No questions on downloads or on leaving a page.
    "browser.download.folderList": 2,
    "browser.download.useDownloadDir": True,
    "dom.disable_beforeunload": True,
    "ui.prefersReducedMotion": 1,
}


try:
    _LIBC = ctypes.CDLL(None, use_errno=True)
except OSError:
    _LIBC = None


def _die_with_parent():
    """In the child before Firefox starts (loaded beforehand: nothing is
    imported after the fork): killed if the test's process dies without
    ending it (its content processes then end by themselves)."""
    if _LIBC is not None:
        _LIBC.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class MarionetteError(Exception):
    """An error answered by Firefox: its WebDriver error code and message."""

    def __init__(self, error, message, command):
        super().__init__("%s: %s: %s" % (command, error, message))
        self.error = error


def firefox_binary():
    """Debian's firefox-esr (or a firefox) on the PATH; None without one."""
    return shutil.which("firefox-esr") or shutil.which("firefox")


class Connection:
    """A Marionette connection: commands sent and their answers read, each within its deadline."""

    def __init__(self, port, timeout):
        self.timeout = timeout
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buffer = b""
        self.next_id = 0
        hello = self._read(time.monotonic() + timeout)
        if not isinstance(hello, dict) or hello.get("marionetteProtocol") != 3:
            raise RuntimeError("not a Marionette greeting: %r" % (hello,))

    def _read(self, deadline):
        """One LENGTH:JSON message, read by `deadline` (a time.monotonic())."""
        while True:
            colon = self.buffer.find(b":")
            if colon > 0:
                if not self.buffer[:colon].isdigit() or colon > 12:
                    raise RuntimeError("bad Marionette message: %r" % self.buffer[:40])
                length = int(self.buffer[:colon])
                if len(self.buffer) >= colon + 1 + length:
                    body = self.buffer[colon + 1:colon + 1 + length]
                    self.buffer = self.buffer[colon + 1 + length:]
                    return json.loads(body)
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no answer from Firefox in time")
            ready, _, _ = select.select([self.sock], [], [], left)
            if not ready:
                continue
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise ConnectionError("Firefox closed the Marionette connection")
            self.buffer += chunk

    def send(self, command, params=None, timeout=None):
        """Sends the command; its result, or MarionetteError for an error answer."""
        self.next_id += 1
        msg_id = self.next_id
        body = json.dumps([0, msg_id, command, params or {}]).encode()
        self.sock.sendall(str(len(body)).encode() + b":" + body)
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            msg = self._read(deadline)
            if isinstance(msg, list) and len(msg) == 4 and msg[0] == 1 and msg[1] == msg_id:
                break
            # Anything else (an answer to an earlier command given up on) is dropped.
        error, result = msg[2], msg[3]
        if error:
            raise MarionetteError(error.get("error"), error.get("message"), command)
        return result

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def _value(result):
    """A result's value: Firefox wraps values that are not objects in {"value": ...}."""
    if isinstance(result, dict) and set(result) == {"value"}:
        return result["value"]
    return result


class Element:
    """An element of the page, by its WebDriver reference."""

    def __init__(self, ff, ref):
        self.ff = ff
        self.id = ref

    def __eq__(self, other):
        return isinstance(other, Element) and other.id == self.id

    def __repr__(self):
        return "<Element %s>" % self.id

    def _call(self, command, **params):
        return _value(self.ff.send(command, dict(id=self.id, **params)))

    def click(self):
        self._call("WebDriver:ElementClick")

    def send_keys(self, text):
        self._call("WebDriver:ElementSendKeys", text=text)

    def attribute(self, name):
        return self._call("WebDriver:GetElementAttribute", name=name)

    def prop(self, name):
        return self._call("WebDriver:GetElementProperty", name=name)

    def css(self, name):
        return self._call("WebDriver:GetElementCSSValue", propertyName=name)

    @property
    def text(self):
        return self._call("WebDriver:GetElementText")

    @property
    def rect(self):
        return self._call("WebDriver:GetElementRect")

    def enabled(self):
        return self._call("WebDriver:IsElementEnabled")

    def displayed(self):
        return self._call("WebDriver:IsElementDisplayed")

    def find(self, css):
        return self.ff._element(self.ff.send("WebDriver:FindElement", {"using": "css selector", "value": css,
                                                                       "element": self.id}))

    def finds(self, css):
        return self.ff._elements(self.ff.send("WebDriver:FindElements", {"using": "css selector", "value": css,
                                                                         "element": self.id}))


class Firefox:
    """Headless Firefox on a profile of its own in `folder` (removed at the
    end), driven over Marionette. quit() (or leaving a `with`) ends Firefox
    and every process of its process group, on any path."""

    def __init__(self, folder=None, timeout=30, binary=None, prefs=None):
        self.binary = binary or firefox_binary()
        if not self.binary:
            raise FileNotFoundError("no firefox-esr on the PATH")
        self.timeout = timeout
        self.process = None
        self.pgid = None
        self.conn = None
        self.session = None
        self.folder = tempfile.mkdtemp(prefix="scan-firefox-", dir=folder)
        self.profile = os.path.join(self.folder, "profile")
        self.log_path = os.path.join(self.folder, "firefox.log")
        try:
            self._start(dict(PREFS, **(prefs or {})))
        except BaseException:
            self.quit()
            raise

    def _start(self, prefs):
        os.makedirs(self.profile)
        with open(os.path.join(self.profile, "user.js"), "w") as f:
            for name, value in sorted(prefs.items()):
                f.write("user_pref(%s, %s);\n" % (json.dumps(name), json.dumps(value)))
        env = dict(os.environ, MOZ_HEADLESS="1", MOZ_CRASHREPORTER_DISABLE="1", MOZ_DISABLE_AUTO_SAFE_MODE="1",
                   MOZ_NO_REMOTE="1", HOME=self.folder, XDG_CACHE_HOME=os.path.join(self.folder, "cache"),
                   TMPDIR=self.folder)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        self.log = open(self.log_path, "w")
        # A process group of its own: its content processes go with it.
        self.process = subprocess.Popen([self.binary, "--headless", "--marionette", "--no-remote", "--new-instance",
                                         "--profile", self.profile, "about:blank"],
                                        stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
                                        env=env, start_new_session=True, preexec_fn=_die_with_parent)
        self.pgid = self.process.pid
        port_file = os.path.join(self.profile, "MarionetteActivePort")
        deadline = time.monotonic() + self.timeout
        port = None
        while port is None:
            if self.process.poll() is not None:
                raise RuntimeError("Firefox exited (%s): %s" % (self.process.returncode, self.log_text()[-2000:]))
            if time.monotonic() > deadline:
                raise TimeoutError("Firefox started no Marionette within %s s: %s"
                                   % (self.timeout, self.log_text()[-2000:]))
            try:
                with open(port_file) as f:
                    text = f.read().strip()
                port = int(text) if text.isdigit() and int(text) > 0 else None
            except OSError:
                pass
            if port is None:
                time.sleep(0.05)
        # The port is written as Marionette starts listening: connect until it answers.
        while True:
            try:
                self.conn = Connection(port, self.timeout)
                break
            except (ConnectionRefusedError, ConnectionResetError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.port = port
        result = self.send("WebDriver:NewSession", {"strictFileInteractability": True, "pageLoadStrategy": "normal",
                                                    "timeouts": {"implicit": 0, "pageLoad": self.timeout * 1000,
                                                                 "script": self.timeout * 1000}})
        self.session = result.get("sessionId")
        self.capabilities = result.get("capabilities", {})

    def log_text(self):
        """What Firefox has printed (the page's console messages and script errors among it)."""
        if self.process is None and hasattr(self, "final_log"):
            return self.final_log
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def send(self, command, params=None, timeout=None):
        if self.conn is None:
            raise RuntimeError("no Marionette connection")
        return self.conn.send(command, params, timeout)

    def _element(self, result):
        ref = _value(result)
        return Element(self, ref[ELEMENT])

    def _elements(self, result):
        return [Element(self, ref[ELEMENT]) for ref in _value(result)]

    @staticmethod
    def _wire(value):
        if isinstance(value, Element):
            return {ELEMENT: value.id}
        if isinstance(value, (list, tuple)):
            return [Firefox._wire(v) for v in value]
        return value

    def _unwire(self, value):
        if isinstance(value, dict) and set(value) == {ELEMENT}:
            return Element(self, value[ELEMENT])
        if isinstance(value, list):
            return [self._unwire(v) for v in value]
        if isinstance(value, dict):
            return {k: self._unwire(v) for k, v in value.items()}
        return value

    # The page

    def navigate(self, url):
        self.send("WebDriver:Navigate", {"url": url})

    @property
    def url(self):
        return _value(self.send("WebDriver:GetCurrentURL"))

    def script(self, source, *args):
        """Runs `source` as a function body in the page; what it returns."""
        return self._unwire(_value(self.send("WebDriver:ExecuteScript", {"script": source, "args": self._wire(list(args))})))

    def async_script(self, source, *args):
        """Runs `source` with a callback as its last argument; what it passes to the callback."""
        return self._unwire(_value(self.send("WebDriver:ExecuteAsyncScript",
                                             {"script": source, "args": self._wire(list(args))})))

    def find(self, css):
        return self._element(self.send("WebDriver:FindElement", {"using": "css selector", "value": css}))

    def finds(self, css):
        return self._elements(self.send("WebDriver:FindElements", {"using": "css selector", "value": css}))

    def active(self):
        return self._element(self.send("WebDriver:GetActiveElement"))

    def keys(self, *keys):
        """Presses and releases each key in turn, wherever the focus is (as a person types)."""
        actions = []
        for k in keys:
            actions += [{"type": "keyDown", "value": k}, {"type": "keyUp", "value": k}]
        self.send("WebDriver:PerformActions", {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})
        self.send("WebDriver:ReleaseActions")

    def viewport(self, width, height):
        """The page's own area (the window's inner size) made width x height."""
        for _ in range(3):
            inner = self.script("return [window.innerWidth, window.innerHeight]")
            if inner == [width, height]:
                return
            rect = self.send("WebDriver:GetWindowRect")
            self.send("WebDriver:SetWindowRect", {"width": rect["width"] + width - inner[0],
                                                  "height": rect["height"] + height - inner[1]})
        inner = self.script("return [window.innerWidth, window.innerHeight]")
        if inner != [width, height]:
            raise RuntimeError("the window's inner size is %r, not %r" % (inner, [width, height]))

    def screenshot(self, path):
        """A PNG of the page's visible area, written to `path`."""
        data = base64.b64decode(_value(self.send("WebDriver:TakeScreenshot", {"full": False, "hash": False})))
        if not data.startswith(b"\x89PNG"):
            raise RuntimeError("the screenshot is not a PNG")
        with open(path, "wb") as f:
            f.write(data)
        return path

    # The end

    def pids(self):
        """The processes of Firefox's process group still there."""
        if self.pgid is None:
            return []
        found = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    if os.getpgid(int(entry)) == self.pgid:
                        found.append(int(entry))
                except OSError:
                    pass
        return found

    def quit(self):
        """Ends Firefox (asked first, then by signal) with every process of its
        group, and removes its folder; safe to call more than once."""
        if self.conn is not None:
            try:
                if self.session:
                    self.conn.send("Marionette:Quit", {"flags": ["eForceQuit"]}, timeout=10)
            except (OSError, RuntimeError, MarionetteError, ValueError):
                pass
            self.conn.close()
            self.conn = None
            self.session = None
        if self.process is not None:
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
            for sig in (signal.SIGTERM, signal.SIGKILL):
                if not self.pids():
                    break
                try:
                    os.killpg(self.pgid, sig)
                except ProcessLookupError:
                    break
                end = time.monotonic() + 5
                while self.pids() and time.monotonic() < end:
                    time.sleep(0.05)
            if self.process.poll() is None:
                self.process.kill()
            self.process.wait(timeout=10)
            self.log.close()
            # What Firefox printed outlives its folder, for the test's report.
            self.final_log = self.log_text()
            self.process = None
        shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.quit()
