"""scanlink ui in headless Firefox (Debian's firefox-esr), driven over
Marionette by marionette.py (there is no geckodriver): the Scanner page and
the Station page against scansim emulators, at 1280 x 800, with the
emulators' stores as the judges of what reached the scanners, the page's
script errors collected, and Firefox's processes and sockets checked.

    python3 -m pytest tests/ui/test_firefox.py   (SCAN_BIN_DIR: the folder of scanlink and scansim)
"""
import ipaddress
import os
import signal
import socket
import time

import pytest

from conftest import SCREENSHOTS
from harness import DEADLINE, read_file, write_file
from testdata import program_file  # tests/pysupport, on the path by harness
from marionette import ENTER, TAB, Firefox, MarionetteError, firefox_binary

WIDTH, HEIGHT = 1280, 800

# Collects the page's errors from the moment it runs: uncaught errors,
# rejected promises nobody handled, and console.error.
COLLECT_ERRORS = """
if (!window.__scanErrors) {
  window.__scanErrors = [];
  window.addEventListener('error', (e) => window.__scanErrors.push(
    'error: ' + e.message + ' at ' + e.filename + ':' + e.lineno));
  window.addEventListener('unhandledrejection', (e) => window.__scanErrors.push(
    'unhandled rejection: ' + String(e.reason)));
  const original = console.error;
  console.error = function (...args) {
    window.__scanErrors.push('console.error: ' + args.map(String).join(' '));
    return original.apply(this, args);
  };
}
"""


class Page:
    """Firefox on the pages of one `scanlink ui` server, with waits that end."""

    def __init__(self, ff, server):
        self.ff = ff
        self.server = server

    def open(self, page):
        self.ff.navigate(self.server.url + "#" + page)
        self.ff.script(COLLECT_ERRORS)
        self.wait("the live connection", lambda: self.attr("#link-state", "data-state") == "connected")
        self.wait("the %s page shown" % page, lambda: self.visible("#page-" + page))

    def wait(self, what, check, timeout=DEADLINE):
        end = time.monotonic() + timeout
        while True:
            try:
                value = check()
            except MarionetteError as e:
                # An element replaced while it was looked at: look again.
                if e.error not in ("stale element reference", "no such element"):
                    raise
                value = None
            if value:
                return value
            if time.monotonic() > end:
                raise AssertionError("timed out after %.0f s waiting for %s; error box: %r; message: %r; "
                                     "station: %r; page errors: %r"
                                     % (timeout, what, self.text("#scanner-error-text"), self.text("#scanner-message"),
                                        self.text("#station-error"), self.errors()))
            time.sleep(0.1)

    def text(self, css):
        return self.ff.script("const e = document.querySelector(arguments[0]);"
                              "return e ? e.textContent.trim() : null;", css)

    def attr(self, css, name):
        return self.ff.script("const e = document.querySelector(arguments[0]);"
                              "return e ? e.getAttribute(arguments[1]) : null;", css, name)

    def visible(self, css):
        found = self.ff.finds(css)
        return bool(found) and found[0].displayed()

    def errors(self):
        """The page's errors: those the collector saw, and those Firefox printed for the server's pages."""
        try:
            seen = self.ff.script("return window.__scanErrors || []")
        except MarionetteError as e:
            seen = ["(the collector could not be read: %s)" % e]
        printed = [line for line in self.ff.log_text().splitlines()
                   if line.startswith("JavaScript error: " + self.server.base)]
        return seen + printed

    def scroll_width(self):
        return self.ff.script("return [document.documentElement.scrollWidth, window.innerWidth]")


def listening(pids):
    """The addresses on which the processes `pids` listen (TCP, IPv4 and IPv6)."""
    inodes = set()
    for pid in pids:
        try:
            for fd in os.listdir("/proc/%d/fd" % pid):
                try:
                    target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
                except OSError:
                    continue
                if target.startswith("socket:["):
                    inodes.add(target[8:-1])
        except OSError:
            pass
    found = []
    for table, size in (("/proc/net/tcp", 4), ("/proc/net/tcp6", 16)):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            cols = row.split()
            if cols[3] != "0A" or cols[9] not in inodes:  # 0A: LISTEN
                continue
            address, port = cols[1].split(":")
            raw = bytes.fromhex(address)
            # The kernel writes each 32-bit word in the machine's order.
            words = b"".join(raw[i:i + 4][::-1] for i in range(0, len(raw), 4))
            found.append((socket.inet_ntop(socket.AF_INET if size == 4 else socket.AF_INET6, words), int(port, 16)))
    return found


def is_loopback(host):
    address = ipaddress.ip_address(host)
    return address.is_loopback or (address.version == 6 and bool(address.ipv4_mapped) and address.ipv4_mapped.is_loopback)


@pytest.fixture
def firefox(tmp_path, programs):
    if firefox_binary() is None:
        pytest.skip("firefox-esr is not installed (scripts/install-deps.sh --windows installs it)")
    # A test ended by SIGTERM (ctest's time-out) still ends Firefox below.
    previous = signal.signal(signal.SIGTERM, _terminated)
    ff = Firefox(str(tmp_path), timeout=DEADLINE)
    try:
        ff.viewport(WIDTH, HEIGHT)
        yield ff
    finally:
        folder, pgid = ff.folder, ff.pgid
        ff.quit()
        signal.signal(signal.SIGTERM, previous)
        # Firefox and its content processes are gone, and so is its profile.
        left = [pid for pid in os.listdir("/proc") if pid.isdigit() and _group(int(pid)) == pgid]
        assert not left, "Firefox's processes left running: %s" % left
        assert not os.path.exists(folder)


def _terminated(signum, frame):
    raise SystemExit("terminated by signal %d" % signum)


def _group(pid):
    try:
        return os.getpgid(pid)
    except OSError:
        return None


def screenshot(ff, name):
    os.makedirs(SCREENSHOTS, exist_ok=True)
    return ff.screenshot(os.path.join(SCREENSHOTS, name))


def file_row(ff, index):
    return ff.find('#files-body tr[data-index="%d"]' % index)


def cells(row):
    return [td.text for td in row.finds("td")]


def write_through_dialog(page, index, path):
    """The row's Write button, the file given to the dialog's file input, and Write; waits for the end."""
    ff = page.ff
    before = page.attr("#op-bar", "data-op") or ""
    button = page.wait("the Write button of row %d enabled" % index,
                       lambda: (lambda b: b.enabled() and b)(file_row(ff, index).find('[data-action="write"]')))
    button.click()
    page.wait("the file dialog", lambda: page.visible("#file-dialog"))
    ff.find("#file-input").send_keys(path)
    page.wait("the dialog's button enabled", lambda: ff.find("#file-dialog-ok").enabled())
    assert os.path.basename(path) in page.text("#file-dialog-info")
    ff.find("#file-dialog-ok").click()
    page.wait("the dialog closed", lambda: not page.visible("#file-dialog"))
    state = page.wait("the write's end",
                      lambda: page.attr("#op-bar", "data-op") not in ("", before) and
                      page.attr("#op-bar", "data-state") in ("done", "failed") and
                      ff.find("#refresh-files").enabled() and page.attr("#op-bar", "data-state"))
    assert state == "done", page.text("#scanner-error-text")


def check_fits(page):
    """No sideways scroll at 1280 x 800: the document no wider than the window."""
    scroll, inner = page.scroll_width()
    assert inner == WIDTH
    assert scroll <= WIDTH, "the page is %d px wide in a %d px window" % (scroll, WIDTH)


def test_scanner_page_in_firefox(tmp_path, emulators, ui, firefox):
    scanner = emulators("scan1")
    server = ui([scanner.link])
    page = Page(firefox, server)
    program = write_file(tmp_path / "prog.bin", program_file(9000, 5))
    data_bytes = bytes((i * 37 + 11) & 0xFF for i in range(1800))
    data = write_file(tmp_path / "table.dat", data_bytes)

    page.open("scanner")
    names = {scanner.link, os.path.realpath(scanner.link)}
    connect = page.wait("the port in the list",
                        lambda: [b for b in firefox.finds("#ports-body button[data-port]")
                                 if b.attribute("data-port") in names])[0]
    assert connect.text == "Connect"

    # By keyboard alone: Tab from the top of the page reaches Connect, and
    # Enter connects.
    firefox.script("document.activeElement && document.activeElement.blur(); window.focus();")
    for _ in range(30):
        firefox.keys(TAB)
        if firefox.active() == connect:
            break
    else:
        raise AssertionError("Tab did not reach the Connect button; the focus is on %r"
                             % firefox.script("return document.activeElement.outerHTML.slice(0, 120)"))
    firefox.keys(ENTER)
    page.wait("the scanner's model", lambda: "Q580" in (page.text("#device-model") or ""))
    page.wait("the file table", lambda: len(firefox.finds("#files-body tr")) == 5)
    rows = [cells(r) for r in firefox.finds("#files-body tr")]
    assert [r[1] for r in rows] == ["Q580.EXE", "Q580T.DAT", "Q580U.DAT", "Q580B.DAT", "Q580S.DAT"], rows
    assert rows[1][2] == "2.0 KB"
    assert [r[3] for r in rows] == ["not held"] * 5, rows
    assert [file_row(firefox, i).attribute("data-held") for i in range(5)] == ["no"] * 5

    # The program, then a data file, each given to the page's file input as a
    # path: the emulator's store holds them, and the table says "held".
    write_through_dialog(page, 0, program)
    page.wait("Q580.EXE held", lambda: file_row(firefox, 0).attribute("data-held") == "yes")
    assert read_file(os.path.join(scanner.store, "Q580.EXE"))[64:9000] == program_file(9000, 5)[64:]
    write_through_dialog(page, 1, data)
    assert "Wrote Q580T.DAT" in page.text("#scanner-message")
    page.wait("Q580T.DAT held", lambda: file_row(firefox, 1).attribute("data-held") == "yes")
    stored = read_file(os.path.join(scanner.store, "Q580T.DAT"))
    assert stored[64:len(data_bytes)] == data_bytes[64:]
    row = cells(file_row(firefox, 1))
    assert row[3].startswith("held, 2.0 KB"), row
    # A data file's head names the program's model with the file's letter.
    assert "model Q580T" in file_row(firefox, 1).find(".head-info").text, row
    assert cells(file_row(firefox, 2))[3] == "not held"
    assert not page.visible("#scanner-error")

    check_fits(page)
    for e in [firefox.find("#files-table")] + firefox.finds("#files-table button"):
        box = e.rect
        assert box["x"] >= 0 and box["x"] + box["width"] <= WIDTH, (e.attribute("data-action"), box)
    screenshot(firefox, "ui-firefox-scanner.png")

    # Nothing of Firefox's nor the server's listens beyond the loopback address.
    addresses = listening(firefox.pids() + [server.process.pid])
    assert ("127.0.0.1", firefox.port) in addresses and ("127.0.0.1", server.port) in addresses, addresses
    assert all(is_loopback(host) for host, _ in addresses), addresses
    assert page.errors() == []


SMALL_JOB = ('model = "Q580"\nclock = "now"\nverify = true\n'
             '[[write]]\nindex = 0\nfile = "../prog.bin"\n'
             '[[write]]\nindex = 1\nfile = "../t.dat"\n')


def test_station_page_in_firefox(tmp_path, emulators, ui, firefox):
    jobs = tmp_path / "jobs"
    jobs.mkdir()
    write_file(tmp_path / "prog.bin", program_file(9000, 6))
    data_bytes = bytes(range(256)) * 6
    write_file(tmp_path / "t.dat", data_bytes)
    write_file(jobs / "small.toml", SMALL_JOB.encode())
    # A second job: the page offers the choice.
    write_file(jobs / "clock.toml", b'model = "Q580"\nclock = "now"\n')
    scanners = [emulators("scan%d" % i) for i in (1, 2)]
    server = ui([s.link for s in scanners], jobs=jobs)
    page = Page(firefox, server)

    page.open("station")
    page.wait("both jobs listed", lambda: len(firefox.finds("#job-select option")) == 2)
    firefox.find('#job-select option[value="small.toml"]').click()
    page.wait("the job's steps", lambda: "prog.bin" in (page.text("#job-steps-body") or ""))
    assert "t.dat" in page.text("#job-steps-body") and "1.5 KB" in page.text("#job-steps-body")
    assert firefox.find("#run-ports").prop("value").split() == [s.link for s in scanners]
    start = page.wait("Start enabled", lambda: (lambda b: b.enabled() and b)(firefox.find("#run-start")))
    start.click()

    page.wait("the run's end", lambda: page.attr("#run-state", "data-state") == "ended", timeout=DEADLINE * 2)

    def tile_states():
        by_port = {t.attribute("data-port"): t.attribute("data-state") for t in firefox.finds("#tiles .tile")}
        return [by_port.get(s.link) or by_port.get(os.path.realpath(s.link)) for s in scanners]
    states = page.wait("both tiles in their final states",
                       lambda: all(st in ("passed", "failed", "lost") for st in tile_states()) and tile_states())
    assert states == ["passed", "passed"], [t.text for t in firefox.finds("#tiles .tile")]
    for t in firefox.finds("#tiles .tile"):
        assert "Passed" in t.find(".state").text
    page.wait("the summary", lambda: page.visible("#summary-box"))
    assert "2 of 2" in page.text("#summary-count")
    for s in scanners:
        assert read_file(os.path.join(s.store, "Q580T.DAT"))[64:len(data_bytes)] == data_bytes[64:]
        assert read_file(os.path.join(s.store, "Q580.EXE"))[64:9000] == program_file(9000, 6)[64:]

    # The tiles' bars drawn full (their fill grows over a short transition).
    page.wait("both bars full", lambda: firefox.script(
        "const bars = [...document.querySelectorAll('#tiles .bar')];"
        "return bars.length === 2 && bars.every((b) => b.getAttribute('aria-valuenow') === '100' &&"
        " Math.abs(b.querySelector('.fill').getBoundingClientRect().width - b.clientWidth) < 1);"))
    check_fits(page)
    for t in firefox.finds("#tiles .tile"):
        box = t.rect
        assert box["x"] >= 0 and box["x"] + box["width"] <= WIDTH, box
    screenshot(firefox, "ui-firefox-station.png")
    assert page.errors() == []
