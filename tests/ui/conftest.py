"""Fixtures of the `scanlink ui` tests: emulators and the ui server (from
harness.py) stopped at the end of each test, and for the browser tests
headless Chromium driven by Selenium with its downloads in a folder of the
test's own. Selenium is imported only by the browser tests, so that the
plain HTTP tests run without it.

Screenshots go to SCAN_SCREENSHOTS (default: build/ui/screenshots in the
source tree).
"""
import json
import os
import shutil
import time

import pytest

from harness import BIN, DEADLINE, ROOT, Emulator, UiServer, read_file, wait_until

SCREENSHOTS = os.path.abspath(os.environ.get("SCAN_SCREENSHOTS", os.path.join(ROOT, "build", "ui", "screenshots")))
# axe-core, pinned in tests/ui/axe and installed by scripts/fetch-axe.sh
# (scripts/install-deps.sh --windows runs it); nothing is fetched here.
AXE = os.path.abspath(os.environ.get("SCAN_AXE", os.path.join(ROOT, "build", "_deps", "axe", "node_modules", "axe-core",
                                                             "axe.min.js")))
# Each audit's outcome, one JSON line per page and state.
AXE_RESULTS = os.path.abspath(os.environ.get("SCAN_AXE_RESULTS", os.path.join(ROOT, "build", "ui", "axe-results.jsonl")))

_AXE_RUN = """
const done = arguments[arguments.length - 1];
// The rules axe-core runs by default, and its experimental ones too
// (label-content-name-mismatch is one).
const rules = Object.fromEntries(axe.getRules(["experimental"]).map(r => [r.ruleId, {enabled: true}]));
axe.run(document, {resultTypes: ["violations"], rules}).then(r => done({
  version: axe.version,
  passes: r.passes.length,
  incomplete: r.incomplete.map(v => v.id),  // for a person to look at; no failure
  violations: r.violations.map(v => ({id: v.id, impact: v.impact, help: v.help,
                                      nodes: v.nodes.map(n => n.target.join(" ") + ": " + n.failureSummary)}))
})).catch(e => done({error: String(e)}));
"""


# ---- The browser ---------------------------------------------------------------------------

class Browser:
    """Headless Chromium with its downloads going to `downloads` (and its
    profile in `profile`, when given)."""

    def __init__(self, downloads, width=1280, height=800, profile=None):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service as ChromeService
        self.downloads = downloads
        os.makedirs(downloads, exist_ok=True)
        options = webdriver.ChromeOptions()
        for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                    "--window-size=%d,%d" % (width, height), "--force-device-scale-factor=1",
                    "--lang=en-GB", "--disable-features=DownloadBubble,DownloadBubbleV2"):
            options.add_argument(arg)
        if profile:
            options.add_argument("--user-data-dir=" + profile)
        chromium = shutil.which("chromium") or shutil.which("chromium-browser")
        if chromium:
            options.binary_location = chromium
        options.add_experimental_option("prefs", {
            "download.default_directory": downloads,
            "download.prompt_for_download": False,
            "download.directory_upgrade": True,
            "safebrowsing.enabled": False,
        })
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        service = ChromeService(executable_path=shutil.which("chromedriver"))
        self.driver = webdriver.Chrome(options=options, service=service)
        self.driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                                    {"behavior": "allow", "downloadPath": downloads, "eventsEnabled": False})
        self.resize(width, height)

    def resize(self, width, height):
        """The page's own area (the viewport) made exactly width x height."""
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})

    def quit(self):
        if self.driver is not None:
            self.driver.quit()
            self.driver = None

    # Finding and waiting

    def find(self, css):
        return self.driver.find_element("css selector", css)

    def finds(self, css):
        return self.driver.find_elements("css selector", css)

    def wait(self, what, check, timeout=DEADLINE):
        """Waits for check(driver) to give something true; on time-out says what and shows the page's errors."""
        from selenium.common.exceptions import StaleElementReferenceException, TimeoutException
        from selenium.webdriver.support.ui import WebDriverWait

        def guarded(d):
            try:
                return check(d)
            except StaleElementReferenceException:
                return False
        try:
            return WebDriverWait(self.driver, timeout, poll_frequency=0.1).until(guarded)
        except TimeoutException:
            raise AssertionError("timed out after %.0f s waiting for %s; error box: %r; message: %r; station: %r; "
                                 "console: %s" % (timeout, what, self.text("#scanner-error-text"),
                                                  self.text("#scanner-message"), self.text("#station-error"),
                                                  self.console()))

    def text(self, css):
        found = self.finds(css)
        return found[0].get_attribute("textContent").strip() if found else None

    def visible(self, css):
        found = self.finds(css)
        return bool(found) and found[0].is_displayed()

    def wait_visible(self, css, timeout=DEADLINE):
        return self.wait(css + " visible", lambda d: self.visible(css) and self.find(css), timeout)

    def wait_text(self, css, words, timeout=DEADLINE):
        """Waits until the element's text holds `words`; its text."""
        return self.wait("%r in %s" % (words, css),
                         lambda d: (self.visible(css) and words in (self.text(css) or "")) and self.text(css), timeout)

    def console(self):
        try:
            return json.dumps([e["message"] for e in self.driver.get_log("browser")][-10:])
        except Exception:  # noqa: BLE001  (a driver without logs)
            return "[]"

    def screenshot(self, name):
        os.makedirs(SCREENSHOTS, exist_ok=True)
        path = os.path.join(SCREENSHOTS, name)
        assert self.driver.save_screenshot(path), path
        return path

    def audit(self, state):
        """axe-core's audit of the page as it stands (`state` names it in the
        results file); fails the test on any violation, whatever its impact.
        A missing axe-core fails too: the audit is no option."""
        if not os.path.isfile(AXE):
            pytest.fail("axe-core is missing at %s: run scripts/fetch-axe.sh" % AXE)
        started = time.monotonic()
        if not self.driver.execute_script("return typeof window.axe === 'object'"):
            with open(AXE, encoding="utf-8") as f:
                self.driver.execute_script(f.read())
        self.driver.set_script_timeout(DEADLINE)
        result = self.driver.execute_async_script(_AXE_RUN)
        assert "error" not in result, result
        os.makedirs(os.path.dirname(AXE_RESULTS), exist_ok=True)
        with open(AXE_RESULTS, "a", encoding="utf-8") as f:
            f.write(json.dumps(dict(result, state=state, seconds=round(time.monotonic() - started, 2))) + "\n")
        assert result["violations"] == [], "axe-core %s on %s:\n%s" % (
            result["version"], state, json.dumps(result["violations"], indent=1))
        return result

    def download(self, name, timeout=DEADLINE):
        """Waits for a finished download named `name`; its bytes."""
        path = os.path.join(self.downloads, name)
        wait_until("the download " + name,
                   lambda: os.path.isfile(path) and not os.path.exists(path + ".crdownload"), timeout)
        # Chromium renames the partial file when it is complete.
        return read_file(path)


def _browser_missing():
    missing = []
    try:
        import selenium  # noqa: F401
    except ImportError:
        missing.append("python3-selenium")
    if shutil.which("chromedriver") is None:
        missing.append("chromedriver")
    if shutil.which("chromium") is None and shutil.which("chromium-browser") is None:
        missing.append("chromium")
    return missing


def _programs_missing():
    return [os.path.join(BIN, p) for p in ("scanlink", "scansim") if not os.access(os.path.join(BIN, p), os.X_OK)]


@pytest.fixture(scope="session")
def programs():
    missing = _programs_missing()
    if missing:
        pytest.skip("not built: " + ", ".join(missing))


@pytest.fixture
def browser(tmp_path, programs):
    missing = _browser_missing()
    if missing:
        pytest.skip("not available: " + ", ".join(missing))
    b = Browser(str(tmp_path / "downloads"))
    yield b
    b.quit()


@pytest.fixture
def browser_at(tmp_path, programs):
    """browser_at(profile) starts one with its profile in the folder `profile`;
    all quit at the end of the test (quit() before that is allowed)."""
    missing = _browser_missing()
    if missing:
        pytest.skip("not available: " + ", ".join(missing))
    started = []

    def start(profile):
        b = Browser(str(tmp_path / "downloads"), profile=str(profile))
        started.append(b)
        return b

    yield start
    for b in started:
        b.quit()


@pytest.fixture
def emulators(tmp_path, programs):
    """emulators(name, model="Q580", args=()) starts one; all stop at the end of the test."""
    started = []

    def start(name, model="Q580", args=()):
        e = Emulator(str(tmp_path), name, model, args)
        started.append(e)
        return e

    yield start
    for e in started:
        e.stop()


@pytest.fixture
def ui(tmp_path, programs):
    """ui(ports, jobs=folder) starts `scanlink ui` (env and browser as
    harness.UiServer takes them); it stops at the end of the test."""
    started = []

    def start(ports, jobs=None, extra=(), env=None, browser=False):
        if jobs is None:
            jobs = tmp_path / "jobs"
            jobs.mkdir(exist_ok=True)
        s = UiServer(str(tmp_path), ports, jobs, extra, env=env, browser=browser)
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()
