"""scanlink ui in headless Chromium: the Scanner page and the Station page
driven as a person drives them, against scansim emulators, with the
emulators' stores and logs as the judges of what reached the scanners.

    python3 -m pytest tests/ui          (SCAN_BIN_DIR: the folder of scanlink and scansim)
"""
import hashlib
import io
import json
import os
import signal
import subprocess
import time
import zipfile

import pytest

from harness import (BIN, DEADLINE, UiServer, add_units, new_history, processes_naming, read_file, scanlink, store_snapshot,
                     three_cradles, write_file)
from testdata import pattern, program_file  # tests/pysupport, on the path by harness

pytest.importorskip("selenium", reason="python3-selenium is not installed")
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

PASSED_RGB = (21, 128, 61)
FAILED_RGB = (185, 28, 28)
LOST_RGB = (154, 52, 18)


def rgb(element, prop):
    """A colour property as (red, green, blue), whether given as rgb() or rgba()."""
    text = element.value_of_css_property(prop)
    return tuple(int(float(x)) for x in text[text.index("(") + 1:text.index(")")].split(",")[:3])

FULL_JOB = ('model = "Q580"\nclock = "now"\nverify = true\n'
            '[[write]]\nindex = 0\nfile = "../prog.bin"\n'
            '[[write]]\nindex = 1\nfile = "../t.dat"\n')


# ---- Scanner page helpers ---------------------------------------------------------------

def open_page(browser, server, page):
    browser.driver.get(server.url + "#" + page)
    browser.wait("the live connection", lambda d: browser.find("#link-state").get_attribute("data-state") == "connected")
    browser.wait_visible("#page-" + page)


def port_button(browser, emulator):
    """The Connect button of the emulator's port (listed by its link or by the terminal it names)."""
    names = {emulator.link, os.path.realpath(emulator.link)}

    def found(d):
        for b in browser.finds("#ports-body button[data-port]"):
            if b.get_attribute("data-port") in names:
                return b
        return None
    return browser.wait("the port " + emulator.link + " in the list", found)


def connect(browser, emulator, model="Q580", rows=5):
    port_button(browser, emulator).click()
    browser.wait_text("#device-model", model)
    browser.wait("%d rows of the file table" % rows, lambda d: len(browser.finds("#files-body tr")) == rows)


def row(browser, index):
    return browser.find('#files-body tr[data-index="%d"]' % index)


def current_op(browser):
    return browser.find("#op-bar").get_attribute("data-op") or ""


def wait_op(browser, before, state="done"):
    """Waits for an operation newer than `before` to end; fails if it ends otherwise than `state`."""
    def ended(d):
        bar = browser.find("#op-bar")
        return bar.get_attribute("data-op") not in ("", before) and bar.get_attribute("data-state") in ("done", "failed") \
            and not browser.find("#refresh-files").get_attribute("disabled") and bar.get_attribute("data-state")
    got = browser.wait("the end of the operation after op " + (before or "none"), ended)
    assert got == state, "the operation ended %s: %r" % (got, browser.text("#scanner-error-text"))


def choose_file(browser, index, action, path):
    """Opens the row's Write or Verify dialog, chooses `path` and confirms; the op shown before."""
    before = current_op(browser)
    browser.wait("the %s button of row %d enabled" % (action, index),
                 lambda d: row(browser, index).find_element(By.CSS_SELECTOR, '[data-action="%s"]' % action).is_enabled())
    row(browser, index).find_element(By.CSS_SELECTOR, '[data-action="%s"]' % action).click()
    browser.wait_visible("#file-dialog")
    browser.find("#file-input").send_keys(path)
    browser.wait("the dialog's button enabled", lambda d: browser.find("#file-dialog-ok").is_enabled())
    browser.find("#file-dialog-ok").click()
    browser.wait("the dialog closed", lambda d: not browser.visible("#file-dialog"))
    return before


def held(browser, index):
    return row(browser, index).get_attribute("data-held") == "yes"


# ---- Scanner page -------------------------------------------------------------------------

def test_scanner_page_writes_reads_verifies_and_deletes(tmp_path, emulators, ui, browser):
    scanner = emulators("scan1")
    server = ui([scanner.link])
    program = write_file(tmp_path / "prog.bin", program_file(9000, 1))
    data_bytes = bytes(range(256)) * 5 + bytes(220)
    data = write_file(tmp_path / "t.dat", data_bytes)
    other_bytes = bytes(pattern(len(data_bytes), 9))
    other = write_file(tmp_path / "other.dat", other_bytes)

    open_page(browser, server, "scanner")
    port_button(browser, scanner)
    browser.audit("Scanner, before Connect")
    connect(browser, scanner)
    browser.audit("Scanner, after Connect")
    names = [r.find_elements(By.TAG_NAME, "td")[1].text for r in browser.finds("#files-body tr")]
    assert names == ["Q580.EXE", "Q580T.DAT", "Q580U.DAT", "Q580B.DAT", "Q580S.DAT"]
    assert row(browser, 1).find_elements(By.TAG_NAME, "td")[2].text == "2.0 KB"
    assert not held(browser, 0) and not held(browser, 1)

    # A program, then a data file: each lands in the emulator's store.
    wait_op(browser, choose_file(browser, 0, "write", program))
    browser.wait_text("#scanner-message", "Wrote Q580.EXE")
    browser.wait("Q580.EXE held", lambda d: held(browser, 0))
    assert read_file(os.path.join(scanner.store, "Q580.EXE"))[64:9000] == program_file(9000, 1)[64:]
    assert "model Q580" in row(browser, 0).find_element(By.CSS_SELECTOR, ".head-info").text

    wait_op(browser, choose_file(browser, 1, "write", data))
    browser.wait_text("#scanner-message", "Wrote Q580T.DAT")
    browser.wait("Q580T.DAT held", lambda d: held(browser, 1))
    # A data file's head names the program's model with the file's letter.
    assert "model Q580T" in row(browser, 1).find_element(By.CSS_SELECTOR, ".head-info").text
    stored = read_file(os.path.join(scanner.store, "Q580T.DAT"))
    assert stored[64:len(data_bytes)] == data_bytes[64:]

    # Read back: the browser saves the device file under its own name, the
    # bytes the scanner holds; the body is the file written.
    before = current_op(browser)
    row(browser, 1).find_element(By.CSS_SELECTOR, '[data-action="read"]').click()
    wait_op(browser, before)
    back = browser.download("Q580T.DAT")
    assert back == stored
    assert back[64:len(data_bytes)] == data_bytes[64:]

    # Verify writes the chosen file, reads it back and compares: another
    # file verified is what the scanner holds afterwards.
    wait_op(browser, choose_file(browser, 1, "verify", other))
    browser.wait_text("#scanner-message", "Verified Q580T.DAT")
    assert not browser.visible("#scanner-error")
    assert read_file(os.path.join(scanner.store, "Q580T.DAT"))[64:len(other_bytes)] == other_bytes[64:]

    # The page fits 1280 x 800 (the browser's size here) without scrolling
    # sideways: the file table and every button of it within the width.
    width = browser.driver.execute_script("return window.innerWidth")
    assert width == 1280
    assert browser.driver.execute_script("return document.documentElement.scrollWidth") <= width
    for e in [browser.find("#files-table")] + browser.finds("#files-table button"):
        box = e.rect
        assert box["x"] >= 0 and box["x"] + box["width"] <= width, (e.get_attribute("outerHTML")[:80], box)
    browser.screenshot("ui-scanner.png")

    # Delete asks first; by keyboard the dialog opens on Cancel and Escape
    # leaves the file where it is.
    log_before = len(scanner.log())
    delete = row(browser, 1).find_element(By.CSS_SELECTOR, '[data-action="delete"]')
    delete.send_keys(Keys.ENTER)
    browser.wait_visible("#confirm-dialog")
    assert browser.driver.switch_to.active_element.get_attribute("id") == "confirm-cancel"
    assert "Q580T.DAT" in browser.text("#confirm-text")
    browser.driver.switch_to.active_element.send_keys(Keys.ESCAPE)
    browser.wait("the dialog closed", lambda d: not browser.visible("#confirm-dialog"))
    # Back on the button that opened it, with the focus drawn.
    active = browser.driver.switch_to.active_element
    assert active.get_attribute("data-action") == "delete"
    assert active.value_of_css_property("outline-style") == "solid"
    assert "Delete_File" not in scanner.log()[log_before:]
    assert os.path.exists(os.path.join(scanner.store, "Q580T.DAT"))

    before = current_op(browser)
    row(browser, 1).find_element(By.CSS_SELECTOR, '[data-action="delete"]').click()
    browser.wait_visible("#confirm-dialog")
    browser.find("#confirm-ok").click()
    wait_op(browser, before)
    browser.wait_text("#scanner-message", "Deleted Q580T.DAT")
    browser.wait("Q580T.DAT not held", lambda d: not held(browser, 1))
    assert not os.path.exists(os.path.join(scanner.store, "Q580T.DAT"))
    assert os.path.exists(os.path.join(scanner.store, "Q580.EXE"))


def test_the_buttons_wait_while_an_operation_runs_and_progress_is_shown(tmp_path, emulators, ui, browser):
    # Each of the program's 928 blocks answered 4 ms late (the reply window
    # is 50 ms, a busy machine takes some of it): four seconds or more.
    scanner = emulators("scan1", args=["--fault", "WriteData#*:delay=4"])
    server = ui([scanner.link])
    program = write_file(tmp_path / "prog.bin", program_file(9000, 4))
    open_page(browser, server, "scanner")
    connect(browser, scanner)
    before = choose_file(browser, 0, "write", program)

    def midway(d):
        bar = browser.find("#op-bar")
        pct = int(bar.get_attribute("aria-valuenow") or 0)
        return bar.get_attribute("data-state") == "working" and 5 <= pct <= 80 and pct
    browser.wait("the write under way", midway)
    assert browser.text("#op-label") == "Writing Q580.EXE…"
    figures = browser.text("#op-figures")
    assert "of 232.0 KB" in figures and "/s" in figures and "left" in figures, figures
    assert "%" in browser.text("#op-pct")
    buttons = browser.finds("#files-body button") + browser.finds("#ports-body button") + \
        [browser.find("#clock-set"), browser.find("#clock-read"), browser.find("#refresh-files")]
    assert buttons and not any(b.is_enabled() for b in buttons)

    wait_op(browser, before)
    browser.wait_text("#scanner-message", "Wrote Q580.EXE")
    assert browser.find('#files-body tr[data-index="0"] [data-action="read"]').is_enabled()
    assert browser.find("#clock-set").is_enabled()


def test_scanner_clock_is_set_to_the_pc_time(tmp_path, emulators, ui, browser):
    scanner = emulators("scan1")
    # 2010-01-01 12:00 UTC: the first of January in every time zone.
    r = scanlink("--port", scanner.link, "clock", "set", "1262347200")
    assert r.returncode == 0, r.stderr
    server = ui([scanner.link])
    open_page(browser, server, "scanner")
    connect(browser, scanner)
    browser.wait_text("#clock-device", "2010-01-01")
    assert "behind" in browser.text("#clock-diff")
    log_before = scanner.log().count("SetRTC")

    browser.find("#clock-set").click()
    browser.wait_text("#scanner-message", "clock is set")
    text = browser.wait("the scanner's time read again",
                        lambda d: not browser.text("#clock-device").startswith("2010") and browser.text("#clock-device"))
    shown = time.mktime(time.strptime(text, "%Y-%m-%d %H:%M:%S"))
    assert abs(shown - time.time()) < 120, text
    assert scanner.log().count("SetRTC") == log_before + 1


def test_a_model_without_a_clock_says_so(tmp_path, emulators, ui, browser):
    scanner = emulators("k1", model="K410")
    server = ui([scanner.link])
    open_page(browser, server, "scanner")
    connect(browser, scanner, model="K410", rows=1)
    assert row(browser, 0).find_elements(By.TAG_NAME, "td")[1].text == "KERNEL.EXE"
    browser.wait_visible("#clock-no")
    assert browser.text("#clock-no")
    assert not browser.visible("#clock-set")
    assert "SetRTC" not in scanner.log()


@pytest.mark.parametrize("case", [
    # A data file larger than its 2048-byte region.
    {"program": True, "index": 1, "size": 3000, "words": "larger"},
    # A data file on a scanner without its program.
    {"program": False, "index": 1, "size": 100, "words": "index 0"},
], ids=["oversize", "no-program"])
def test_a_refused_write_changes_nothing_and_shows_the_reason(tmp_path, emulators, ui, browser, case):
    scanner = emulators("scan1")
    if case["program"]:
        prog = write_file(tmp_path / "prog.bin", program_file(9000, 2))
        # The program put there first with the command line (a second try
        # if a busy machine misses a reply window).
        for _ in range(3):
            r = scanlink("--port", scanner.link, "write", "0", prog, timeout=120)
            if r.returncode == 0:
                break
        assert r.returncode == 0, r.stderr
    payload = write_file(tmp_path / "big.dat", bytes((i * 7) & 0xFF for i in range(case["size"])))
    store_before = store_snapshot(scanner.store)
    server = ui([scanner.link])
    open_page(browser, server, "scanner")
    connect(browser, scanner)
    log_before = len(scanner.log())

    wait_op(browser, choose_file(browser, case["index"], "write", payload), state="failed")
    error = browser.wait_text("#scanner-error-text", case["words"])
    assert error  # the library's words, shown as they are
    assert store_snapshot(scanner.store) == store_before
    sent = scanner.log()[log_before:]
    for op in ("Delete_File", "Write_File", "WriteData"):
        assert op not in sent, sent


# ---- Station page ----------------------------------------------------------------------------

def make_job(tmp_path, text=FULL_JOB, name="job.toml", folder="jobs"):
    jobs = tmp_path / folder
    jobs.mkdir(exist_ok=True)
    write_file(tmp_path / "prog.bin", program_file(9000, 3))
    write_file(tmp_path / "t.dat", bytes(range(256)) * 6)
    write_file(jobs / name, text.encode())
    return jobs


def choose_job(browser, name):
    browser.wait("the job " + name, lambda d: browser.finds('#job-select option[value="%s"]' % name))
    browser.find('#job-select option[value="%s"]' % name).click()
    browser.wait("Start enabled", lambda d: browser.find("#run-start").is_enabled())


def tile(browser, emulator):
    names = {emulator.link, os.path.realpath(emulator.link)}
    for t in browser.finds("#tiles .tile"):
        if t.get_attribute("data-port") in names:
            return t
    return None


def tile_state(browser, emulator):
    t = tile(browser, emulator)
    return t.get_attribute("data-state") if t else None


def run_state(browser):
    return browser.find("#run-state").get_attribute("data-state")


def test_station_runs_a_job_on_four_ports_one_failing(tmp_path, emulators, ui, browser):
    browser.resize(1920, 1080)
    jobs = make_job(tmp_path)
    write_file(jobs / "broken.toml", b'colour = "red"\n')
    good = [emulators("scan%d" % i) for i in (1, 2, 4)]
    # The third refuses to set its clock, every time: it fails with its files in place.
    bad = emulators("scan3", args=["--fault", "SetRTC#*:error=0x8E"])
    ports = [good[0].link, good[1].link, bad.link, good[2].link]
    server = ui(ports, jobs=jobs)
    open_page(browser, server, "station")

    # The jobs with their steps; one that does not load says why and cannot start.
    browser.wait("both jobs listed", lambda d: len(browser.finds("#job-select option")) == 2)
    browser.find('#job-select option[value="broken.toml"]').click()
    browser.wait_text("#job-error", "colour")
    assert not browser.find("#run-start").is_enabled()
    browser.find('#job-select option[value="job.toml"]').click()
    browser.wait("the error gone", lambda d: not browser.visible("#job-error"))
    steps = browser.text("#job-steps-body")
    assert "prog.bin" in steps and "t.dat" in steps and "1.5 KB" in steps, steps
    assert browser.find("#run-ports").get_attribute("value").split() == ports

    # A dry run reports what it would do and changes nothing.
    browser.find("#run-dry").click()
    browser.wait_text("#dry-out", "would write")
    assert not any(e.changed() for e in good + [bad])

    # One retry (not the default two): the failing clock is tried twice.
    retries = browser.find("#run-retries")
    retries.clear()
    retries.send_keys("1")
    browser.find("#run-start").click()
    browser.wait("the run's end", lambda d: run_state(browser) == "ended", timeout=DEADLINE * 3)
    states = browser.wait("four tiles in their final states",
                          lambda d: all(tile_state(browser, e) in ("passed", "failed", "lost") for e in good + [bad]) and
                          [tile_state(browser, e) for e in good + [bad]])
    assert states == ["passed"] * 3 + ["failed"], [tile(browser, e).text for e in good + [bad]]
    for e, word, colour in [(good[0], "Passed", PASSED_RGB), (bad, "Failed", FAILED_RGB)]:
        t = tile(browser, e)
        assert word in t.find_element(By.CSS_SELECTOR, ".state").text
        assert rgb(t, "border-left-color") == colour
    assert tile(browser, bad).find_element(By.CSS_SELECTOR, ".tile-error").text

    # The summary, and the same in the JSON Lines download.
    browser.wait_visible("#summary-box")
    rows = {r.get_attribute("data-port"): r.find_elements(By.TAG_NAME, "td") for r in browser.finds("#summary-body tr")}
    assert sorted(rows) == sorted(ports)
    for e in good:
        assert "passed" in rows[e.link][2].text and rows[e.link][1].text == "Q580"
    assert "failed" in rows[bad.link][2].text
    assert rows[bad.link][4].text
    assert "3 of 4" in browser.text("#summary-count")
    browser.screenshot("ui-station-summary.png")
    browser.audit("Station, with its summary")

    browser.find("#summary-download").click()
    lines = [json.loads(x) for x in browser.download("summary.jsonl").decode().splitlines() if x.strip()]
    results = {x["port"]: x for x in lines if not x.get("summary")}
    assert sorted(results) == sorted(ports)
    assert [results[p]["ok"] for p in ports] == [True, True, False, True]
    assert results[bad.link]["error"] == rows[bad.link][4].text
    assert [st.get("tries") for st in results[bad.link]["steps"] if st.get("step") == "clock"] == [2], results[bad.link]
    assert tile(browser, bad).find_element(By.CSS_SELECTOR, ".f-try").text == "2"
    assert any(x.get("summary") for x in lines)
    for e in good:
        assert os.path.exists(os.path.join(e.store, "Q580T.DAT"))


COLLECT_JOB = ('model = "Q580"\n'
               '[[read]]\nindex = 1\ninto = "collected/{port}/{file}"\ndelete-after = true\n'
               '[[read]]\nindex = 2\ninto = "collected/{port}/{file}"\n')


def tile_files(browser, emulator):
    return [li.get_attribute("title") for li in tile(browser, emulator).find_elements(By.CSS_SELECTOR, ".tile-files li")]


def test_station_collects_files_shows_each_and_gives_them_as_one_zip(tmp_path, emulators, ui, browser):
    browser.resize(1920, 1080)
    jobs = make_job(tmp_path, text=COLLECT_JOB, name="collect.toml")
    write_file(jobs / "clock.toml", b'model = "Q580"\nclock = "now"\n')  # a choice: no station locked to one job
    held = {"scan1": {"Q580T.DAT": pattern(1536, 1), "Q580U.DAT": pattern(700, 2)},
            "scan2": {"Q580T.DAT": pattern(900, 3)},
            "scan3": {}}  # holds neither
    for name, files in held.items():
        os.makedirs(tmp_path / (name + "-store"))
        for device_file, data in files.items():
            write_file(tmp_path / (name + "-store") / device_file, data)
    scanners = {name: emulators(name) for name in held}
    server = ui([e.link for e in scanners.values()], jobs=jobs)
    open_page(browser, server, "station")
    choose_job(browser, "collect.toml")
    # The job's steps: each read with the PC name it collects into.
    rows = [[td.text for td in tr.find_elements(By.TAG_NAME, "td")] for tr in browser.finds("#job-steps-body tr")]
    assert rows == [["read 1", "collected/{port}/{file}", ""], ["read 2", "collected/{port}/{file}", ""]], rows

    # The dry run: each file and the PC name it would get, or that it is not held.
    browser.find("#run-dry").click()
    browser.wait_text("#dry-out", "would collect")
    dry = browser.text("#dry-out")
    for line in ("would collect Q580T.DAT (index 1) into collected/scan1/Q580T.DAT",
                 "would collect Q580U.DAT (index 2) into collected/scan1/Q580U.DAT",
                 "would collect Q580T.DAT (index 1) into collected/scan2/Q580T.DAT",
                 "Q580U.DAT (index 2) is not held: nothing to collect",
                 "Q580T.DAT (index 1) is not held: nothing to collect"):
        assert line in dry, dry
    assert "delete it on the scanner" in dry
    assert store_snapshot(scanners["scan1"].store) == held["scan1"]

    browser.find("#run-start").click()
    browser.wait("the run's end", lambda d: run_state(browser) == "ended", timeout=DEADLINE * 3)
    browser.wait("three tiles passed", lambda d: all(tile_state(browser, e) == "passed" for e in scanners.values()))
    collected = {name: {f: tmp_path / "jobs" / "collected" / name / f for f in files} for name, files in held.items()}
    for name, files in held.items():
        for device_file, data in files.items():
            assert read_file(collected[name][device_file]) == data

    # Each tile: the files collected with their PC names and sizes, and the run's notes.
    assert tile_files(browser, scanners["scan1"]) == [
        "Q580T.DAT → collected/scan1/Q580T.DAT (1.5 KB)", "Q580T.DAT: deleted after collection",
        "Q580U.DAT → collected/scan1/Q580U.DAT (700 B)"]
    assert tile_files(browser, scanners["scan3"]) == [
        "Q580T.DAT: not held: nothing to collect", "Q580T.DAT: not held: nothing to delete",
        "Q580U.DAT: not held: nothing to collect"]
    assert "Q580T.DAT → collected/scan2/Q580T.DAT (900 B)" in tile(browser, scanners["scan2"]).text

    # The summary: each PC file, its size, its SHA-256 in short and whole, deleted or not.
    browser.wait_visible("#collected-box")
    rows = {r.get_attribute("data-pc-file"): r for r in browser.finds("#collected-body tr")}
    names = {"collected/%s/%s" % (n, f): data for n, files in held.items() for f, data in files.items()}
    assert sorted(rows) == sorted(names)
    for pc_file, data in names.items():
        cells = [c.text for c in rows[pc_file].find_elements(By.TAG_NAME, "td")]
        sha = hashlib.sha256(data).hexdigest()
        # The port as the summary's table names it.
        assert cells[0] == scanners[pc_file.split("/")[1]].link and cells[2] == pc_file, cells
        assert cells[4] == sha[:12] + "…", cells
        assert rows[pc_file].find_elements(By.TAG_NAME, "td")[4].get_attribute("title") == sha
        assert cells[5] == ("deleted after collection" if pc_file.endswith("Q580T.DAT") else ""), cells
    assert [c.text for c in rows["collected/scan1/Q580U.DAT"].find_elements(By.TAG_NAME, "td")][3] == "700 B"
    browser.screenshot("ui-station-collect.png")
    browser.audit("Station, with a collect job's summary")

    # One zip of exactly the collected files, under their names in the jobs folder.
    button = browser.find("#collected-download")
    assert button.text == "Download collected files (zip)"
    button.click()
    archive = zipfile.ZipFile(io.BytesIO(browser.download("collected.zip")))
    assert archive.testzip() is None
    assert sorted(archive.namelist()) == sorted(names)
    for pc_file, data in names.items():
        assert archive.read(pc_file) == data

    # A second run finds what is left unchanged: skipped, said so, nothing to download.
    browser.find("#run-start").click()
    browser.wait("the second run's end", lambda d: run_state(browser) == "ended" and [
        r.get_attribute("data-pc-file") for r in browser.finds("#collected-body tr")] == ["collected/scan1/Q580U.DAT"],
        timeout=DEADLINE * 3)
    browser.wait("scan1's tile of this run", lambda d: tile(browser, scanners["scan1"]) and tile_files(
        browser, scanners["scan1"]) == ["Q580T.DAT: not held: nothing to collect", "Q580T.DAT: not held: nothing to delete",
                                        "Q580U.DAT → collected/scan1/Q580U.DAT (700 B): skipped as unchanged"])
    rows = browser.finds("#collected-body tr")
    assert rows[0].find_elements(By.TAG_NAME, "td")[5].text == "skipped as unchanged"
    assert not browser.visible("#collected-download")


def test_station_stop_during_a_download(tmp_path, emulators, ui, browser):
    browser.resize(1920, 1080)
    jobs = make_job(tmp_path)
    # A second job: the page offers the choice.
    write_file(jobs / "clock.toml", b'model = "Q580"\nclock = "now"\n')
    # Each of the program's 928 blocks answered 8 ms late (the reply window
    # is 50 ms): seven seconds or more.
    scanners = [emulators("scan%d" % i, args=["--fault", "WriteData#*:delay=8"]) for i in (1, 2)]
    server = ui([s.link for s in scanners], jobs=jobs)
    open_page(browser, server, "station")
    choose_job(browser, "job.toml")
    browser.audit("Station, idle")
    browser.find("#run-start").click()

    def downloading(d):
        t = tile(browser, scanners[0])
        if t is None or t.get_attribute("data-state") != "working":
            return None
        pct = int(t.find_element(By.CSS_SELECTOR, ".bar").get_attribute("aria-valuenow") or 0)
        return "write" in t.find_element(By.CSS_SELECTOR, ".f-step").text and 0 < pct < 90 and pct
    first = browser.wait("the program's write under way", downloading)
    browser.audit("Station, running")

    stop = browser.find("#run-stop")
    assert stop.text == "Stop"
    stop.click()
    browser.wait("the stop's second step offered", lambda d: browser.find("#run-stop").text == "Stop now")
    browser.wait("the run stopping", lambda d: run_state(browser) == "stopping")
    # The write in progress goes on.
    browser.wait("the write going on", lambda d: (downloading(d) or 0) > first)
    browser.find("#run-stop").click()

    browser.wait("the run's end", lambda d: run_state(browser) == "ended")
    browser.wait("the tiles left without their files",
                 lambda d: [tile_state(browser, s) for s in scanners] == ["lost", "lost"])
    t = tile(browser, scanners[0])
    assert "Left without its files" in t.find_element(By.CSS_SELECTOR, ".state").text
    assert rgb(t, "border-left-color") == LOST_RGB
    browser.wait_visible("#summary-box")
    for r in browser.finds("#summary-body tr"):
        cells = r.find_elements(By.TAG_NAME, "td")
        assert "left without its files" in cells[2].text
        assert "cut during write" in cells[4].text, cells[4].text  # by the stop, not by a failure
    for s in scanners:
        assert not os.path.exists(os.path.join(s.store, "Q580.EXE"))
    assert browser.find("#run-stop").text == "Stop" and not browser.find("#run-stop").is_enabled()
    assert browser.find("#run-start").is_enabled()


def test_sixteen_tiles_fit_a_full_hd_screen(tmp_path, emulators, ui, browser):
    browser.resize(1920, 1080)
    jobs = make_job(tmp_path)
    # A second job: the page offers the choice.
    write_file(jobs / "clock.toml", b'model = "Q580"\nclock = "now"\n')
    scanners = [emulators("cradle%02d" % i, args=["--fault", "WriteData#*:delay=4"]) for i in range(1, 17)]
    server = ui([s.link for s in scanners], jobs=jobs)
    open_page(browser, server, "station")
    choose_job(browser, "job.toml")
    browser.audit("Station, idle")
    browser.find("#run-start").click()
    browser.wait("sixteen tiles, some writing",
                 lambda d: len(browser.finds("#tiles .tile")) == 16 and
                 sum(t.get_attribute("data-state") == "working" and
                     int(t.find_element(By.CSS_SELECTOR, ".bar").get_attribute("aria-valuenow") or 0) > 5
                     for t in browser.finds("#tiles .tile")) >= 8)
    for t in browser.finds("#tiles .tile"):
        box = t.rect
        assert box["x"] >= 0 and box["y"] >= 0, box
        assert box["x"] + box["width"] <= 1920 and box["y"] + box["height"] <= 1080, (t.get_attribute("data-port"), box)
    names = [t.find_element(By.CSS_SELECTOR, "h3").text for t in browser.finds("#tiles .tile")]
    assert all(names), names
    browser.screenshot("ui-station.png")
    # The rest is not wanted: stopped at once (the stop itself is tested above).
    for _ in range(2):
        stop = browser.find("#run-stop")
        if stop.is_enabled():
            stop.click()
            browser.wait("the stop taken", lambda d: run_state(browser) in ("stopping", "stopping_now", "ended"))
    browser.wait("the run's end", lambda d: run_state(browser) == "ended")


def inside_screen(t, width=1920, height=1080):
    box = t.rect
    return box["x"] >= 0 and box["y"] >= 0 and box["x"] + box["width"] <= width and box["y"] + box["height"] <= height


def test_thirty_two_tiles_fit_a_full_hd_screen_compact_and_the_choice_of_size_is_kept(tmp_path, emulators, ui, browser):
    browser.resize(1920, 1080)
    jobs = make_job(tmp_path, text='model = "Q580"\nclock = "now"\n')
    # A second job: the page offers the choice.
    write_file(jobs / "other.toml", FULL_JOB.encode())
    # One of them refuses to set its clock: a failed tile with its error.
    scanners = [emulators("cradle%02d" % i, args=["--fault", "SetRTC#*:error=0x8E"] if i == 7 else ())
                for i in range(1, 33)]
    server = ui([s.link for s in scanners], jobs=jobs)
    open_page(browser, server, "station")
    assert browser.find("#tiles-size").get_attribute("value") == "auto"
    choose_job(browser, "job.toml")
    retries = browser.find("#run-retries")
    retries.clear()
    retries.send_keys("0")
    browser.find("#run-start").click()
    browser.wait("the run's end", lambda d: run_state(browser) == "ended")
    browser.wait("32 tiles in their final states",
                 lambda d: [tile_state(browser, s) for s in scanners] == ["failed" if i == 6 else "passed" for i in range(32)])

    # Compact by itself, every tile inside the screen with its name, its
    # result and its error, the whole of that in its title.
    assert "compact" in browser.find("#tiles").get_attribute("class").split()
    for s in scanners:
        t = tile(browser, s)
        assert inside_screen(t), (s.name, t.rect)
        assert t.find_element(By.CSS_SELECTOR, "h3").text == s.name
        assert t.find_element(By.CSS_SELECTOR, ".state").text == ("✖ Failed" if s is scanners[6] else "✔ Passed")
        if s is not scanners[6]:
            assert t.find_element(By.CSS_SELECTOR, ".bar .pct").text == "100%"
    error = tile(browser, scanners[6]).find_element(By.CSS_SELECTOR, ".tile-error")
    assert error.is_displayed() and error.text and error.get_attribute("title") == error.get_attribute("textContent")
    browser.screenshot("ui-station-compact.png")

    # Large tiles chosen by keyboard: 32 no longer fit; the choice is kept
    # when the page is opened again in this tab, with the run's tiles.
    size = browser.find("#tiles-size")
    size.send_keys(Keys.END)
    assert size.get_attribute("value") == "compact"
    size.send_keys(Keys.UP)
    assert size.get_attribute("value") == "large"
    browser.wait("large tiles", lambda d: "compact" not in browser.find("#tiles").get_attribute("class").split())
    assert not all(inside_screen(tile(browser, s)) for s in scanners)
    open_page(browser, server, "station")
    browser.wait("the tiles again", lambda d: len(browser.finds("#tiles .tile")) == 32)
    assert browser.find("#tiles-size").get_attribute("value") == "large"
    assert "compact" not in browser.find("#tiles").get_attribute("class").split()


def test_watch_mode_keeps_running_until_stopped(tmp_path, emulators, ui, browser):
    jobs = make_job(tmp_path, text='model = "Q580"\nclock = "now"\n')
    write_file(jobs / "other.toml", FULL_JOB.encode())
    scanner = emulators("scan1")
    server = ui([scanner.link], jobs=jobs)
    open_page(browser, server, "station")
    choose_job(browser, "job.toml")
    browser.find("#run-watch").click()
    browser.find("#run-start").click()
    browser.wait("the scanner in the cradle loaded", lambda d: tile_state(browser, scanner) == "passed")
    assert run_state(browser) == "running"
    assert "watching" in browser.text("#run-state")
    assert not browser.find("#run-start").is_enabled() and not browser.find("#run-watch").is_enabled()
    assert "SetRTC" in scanner.log()
    browser.find("#run-stop").click()
    browser.wait("the watch's end", lambda d: run_state(browser) == "ended")
    assert browser.find("#run-start").is_enabled()


def test_a_labelled_cradle_is_shown_by_its_label_with_the_port_as_title(tmp_path, emulators, ui, browser):
    jobs = make_job(tmp_path, text='model = "Q580"\nclock = "now"\n')
    write_file(jobs / "other.toml", FULL_JOB.encode())
    labelled = emulators("cradle3")
    plain = emulators("scan9")
    labels = write_file(tmp_path / "labels.toml", ('"%s" = "Cradle 3"\n' % labelled.link).encode())
    server = ui([labelled.link, plain.link], jobs=jobs, extra=["--labels", labels])

    # The Scanner page's list of ports: the label, the port in its title and under it.
    open_page(browser, server, "scanner")
    port_button(browser, labelled)
    names = {r.get_attribute("data-port"): r.find_element(By.CSS_SELECTOR, ".port-name") for r in browser.finds("#ports-body tr")}
    assert names[labelled.link].text == "Cradle 3"
    assert names[labelled.link].get_attribute("title") == labelled.link
    assert names[plain.link].text == "scan9"
    assert names[plain.link].get_attribute("title") == plain.link

    open_page(browser, server, "station")
    choose_job(browser, "job.toml")
    browser.find("#run-start").click()
    browser.wait("both scanners loaded",
                 lambda d: [tile_state(browser, e) for e in (labelled, plain)] == ["passed", "passed"])
    heading = tile(browser, labelled).find_element(By.CSS_SELECTOR, "h3")
    assert heading.text == "Cradle 3"
    assert heading.get_attribute("title") == labelled.link
    assert tile(browser, plain).find_element(By.CSS_SELECTOR, "h3").text == "scan9"
    # The run's summary names the cradle by its label too.
    browser.wait("the run's end", lambda d: run_state(browser) == "ended")
    rows = {r.get_attribute("data-port"): r.find_element(By.CSS_SELECTOR, ".port-name").text
            for r in browser.finds("#summary-body tr")}
    assert rows[labelled.link] == "Cradle 3"

# ---- History page -----------------------------------------------------------------------------

def history_rows(browser):
    """The History table's rows, each a dict of its cells' texts (the SHA-256 in full from its title)."""
    heads = [th.text for th in browser.finds("#history-table thead th")]
    rows = []
    for tr in browser.finds("#history-body tr"):
        cells = tr.find_elements(By.TAG_NAME, "td")
        r = dict(zip(heads, [c.text for c in cells]))
        r["sha256_full"] = cells[heads.index("SHA-256")].get_attribute("title") or ""
        rows.append(r)
    return rows


def show_history(browser, rows):
    """Submits the filters with Enter in the first field; the table once it holds `rows` rows."""
    browser.find("#h-since").send_keys(Keys.ENTER)
    browser.wait("%d rows in the History table" % rows,
                 lambda d: browser.find("#history-show").is_enabled() and len(browser.finds("#history-body tr")) == rows)
    return history_rows(browser)


def test_history_page_shows_the_ui_operations_filters_them_and_downloads_the_csv(tmp_path, emulators, ui, browser):
    # The second file written fails on the scanner (after the link and the
    # checks, so it is recorded as a failure).
    scanner = emulators("scan1", args=["--fault", "Write_File#2:error=0x88"])
    server = ui([scanner.link])
    program_bytes = program_file(9000, 6)
    program = write_file(tmp_path / "prog.bin", program_bytes)
    data_bytes = bytes(pattern(1500, 7))
    data = write_file(tmp_path / "t.dat", data_bytes)
    db = os.path.join(str(tmp_path), "data", "scanlink", "history.sqlite3")

    open_page(browser, server, "scanner")
    connect(browser, scanner)
    wait_op(browser, choose_file(browser, 0, "write", program))
    wait_op(browser, choose_file(browser, 1, "write", data), state="failed")
    before = current_op(browser)
    row(browser, 0).find_element(By.CSS_SELECTOR, '[data-action="read"]').click()
    wait_op(browser, before)
    read_back = browser.download("Q580.EXE")

    browser.find("#tab-history").click()
    browser.wait_visible("#page-history")
    # Every field has its label.
    for field in browser.finds("#history-form input, #history-form select"):
        assert browser.finds('label[for="%s"]' % field.get_attribute("id")), field.get_attribute("id")
    assert browser.find("#h-limit").get_attribute("value") == "100"
    browser.wait("three rows", lambda d: len(browser.finds("#history-body tr")) == 3)
    browser.audit("History")
    rows = history_rows(browser)
    # Newest first, under the names the user knows (no scratch copy), the
    # SHA-256 of the bytes themselves, shortened with the whole in the title.
    assert [(r["Operation"], r["Device file"], r["PC file"]) for r in rows] == [
        ("read", "#0 Q580.EXE", "Q580.EXE"), ("write", "#1 Q580T.DAT", "t.dat"), ("write", "#0 Q580.EXE", "prog.bin")]
    assert [r["sha256_full"] for r in rows] == [hashlib.sha256(b).hexdigest()
                                               for b in (read_back, data_bytes, program_bytes)]
    assert [r["SHA-256"] for r in rows] == [r["sha256_full"][:12] for r in rows]
    assert rows[0]["Result"] == "✔ ok" and rows[2]["Result"] == "✔ ok"
    assert rows[1]["Result"].startswith("✖ failed") and "[136]" in rows[1]["Result"], rows[1]["Result"]
    assert all(r["Model"] == "Q580" and r["Port"] == os.path.basename(scanner.link) for r in rows), rows
    assert [r["Tries"] for r in rows] == ["1", "1", "1"]
    assert "3 records" in browser.text("#history-count")

    # Failed only, by keyboard: the failed write alone.
    browser.find("#h-failed").send_keys(Keys.SPACE)
    assert [r["PC file"] for r in show_history(browser, 1)] == ["t.dat"]
    browser.find("#h-failed").send_keys(Keys.SPACE)
    # The first digits of the program's SHA-256: its write alone.
    browser.find("#h-sha256").send_keys(rows[2]["sha256_full"][:10])
    assert [r["PC file"] for r in show_history(browser, 1)] == ["prog.bin"]
    # A filter the command line cannot read: its own words, no rows.
    browser.find("#h-sha256").send_keys("xyz")
    browser.find("#h-sha256").send_keys(Keys.ENTER)
    browser.wait_text("#history-error", "cannot read --sha256 " + rows[2]["sha256_full"][:10] + "xyz")
    assert not browser.finds("#history-body tr")
    browser.find("#h-sha256").clear()
    assert len(show_history(browser, 3)) == 3
    assert not browser.visible("#history-error")
    # The station and the operator by their names: another station's, no
    # rows (and the CSV link says so too); this one's and its operator's, all.
    browser.find("#h-station").send_keys("elsewhere")
    assert show_history(browser, 0) == []
    assert "station=elsewhere" in browser.find("#history-csv").get_attribute("href")
    browser.find("#h-station").clear()
    browser.find("#h-station").send_keys(rows[0]["Station"])
    browser.find("#h-operator").send_keys(rows[0]["Operator"])
    assert len(show_history(browser, 3)) == 3
    browser.find("#h-station").clear()
    browser.find("#h-operator").clear()
    assert len(show_history(browser, 3)) == 3

    # The CSV: exactly what scanlink history --csv gives with the same filters.
    browser.driver.execute_script("document.activeElement.blur()")
    browser.screenshot("ui-history.png")
    browser.find("#history-csv").click()
    csv = browser.download("history.csv")
    direct = subprocess.run([os.path.join(BIN, "scanlink"), "history", "--csv", "--history", db, "--limit", "100"],
                            capture_output=True, timeout=DEADLINE, check=True).stdout
    assert csv == direct
    assert csv.count(b"\r\n") == 4 and b"scanlink-ui-" not in csv


# ---- Yield page ------------------------------------------------------------------------------

def table_rows(browser, body):
    return [[c.text for c in tr.find_elements(By.CSS_SELECTOR, "th, td")] for tr in browser.finds(body + " tr")]


def bar_keys(browser, chart):
    return [b.get_attribute("data-key") for b in browser.finds(chart + " svg .chart-bar")]


SENTENCE = ("/dev/serial/by-path/cradle-1: 10 of 30 units failed, against 1 of 60 on the other cradles (p < 0.001): "
            "check its contacts and cable")


def test_the_yield_page_draws_a_known_history_and_downloads_the_csv_of_scanlink_stats(tmp_path, ui, browser):
    db = str(tmp_path / "units.sqlite3")
    new_history(str(tmp_path), db)
    add_units(db, three_cradles())
    server = ui([], extra=["--history", db])
    browser.resize(1600, 1500)
    open_page(browser, server, "yield")
    browser.wait("three days", lambda d: len(browser.finds("#yd-body tr")) == 3)
    assert browser.text("#yield-count") == "90 units, 79 passed, 11 failed, on 3 days and 3 cradles."
    assert table_rows(browser, "#yd-body") == [["2026-12-01", "30", "25", "5", "25", "83.3 %"],
                                               ["2026-12-02", "30", "27", "3", "27", "90.0 %"],
                                               ["2026-12-03", "30", "27", "3", "27", "90.0 %"]]
    cradle = "/dev/serial/by-path/cradle-%d"
    assert table_rows(browser, "#yc-body") == [["line-1", cradle % 1, "30", "20", "10", "33.3 %", "⚠ flagged"],
                                               ["line-1", cradle % 2, "30", "30", "0", "0.0 %", "✔ not flagged"],
                                               ["line-1", cradle % 3, "30", "29", "1", "3.3 %", "✔ not flagged"]]
    assert browser.text("#yc-health") == "⚠ " + SENTENCE
    times = table_rows(browser, "#yt-body")
    assert times[:3] == [["0–2 s", "0", "0"], ["2–4 s", "15", "3"], ["4–6 s", "0", "0"]] and len(times) == 12
    # A bar for every row, each with its figure as text; the flagged cradle's marked without colour.
    assert bar_keys(browser, "#yd-chart") == ["2026-12-01", "2026-12-02", "2026-12-03"]
    assert bar_keys(browser, "#yc-chart") == ["line-1|" + cradle % c for c in (1, 2, 3)]
    assert bar_keys(browser, "#yt-chart") == [str(2 * i) for i in range(12)]
    heights = [b.rect["height"] for b in browser.finds("#yd-chart svg .chart-bar")]  # as drawn
    assert heights[1] == heights[2] and abs(heights[0] / heights[1] - 25 / 27) < 0.02, heights
    texts = [t.text for t in browser.finds("#yd-chart svg text")]
    assert "83.3%" in texts and "90.0%" in texts
    assert [b.get_attribute("data-key") for b in browser.finds("#yc-chart svg .bar-flagged")] == ["line-1|" + cradle % 1]
    assert browser.finds("#yc-chart svg .bar-flagged .flag-outline")
    assert "⚠ " in browser.text("#yc-chart") and "30 units, 10 failed (33.3 %)" in browser.text("#yc-chart")
    assert [float(r.get_attribute("height")) > 0 for r in browser.finds("#yt-chart svg .chart-bar .bar-failed")] == [False, True] * 6
    browser.driver.execute_script("document.activeElement.blur()")
    browser.screenshot("ui-yield.png")
    browser.audit("Yield")

    # By keyboard: a filter and Enter, the grouping of the CSV chosen, the link taken with Enter.
    browser.find("#y-since").send_keys("2026-12-02", Keys.ENTER)
    browser.wait("two days", lambda d: len(browser.finds("#yd-body tr")) == 2 and len(bar_keys(browser, "#yd-chart")) == 2)
    assert browser.text("#yield-count") == "60 units, 54 passed, 6 failed, on 2 days and 3 cradles."
    browser.find("#y-by").send_keys("day")
    assert "by=day" in browser.find("#yield-csv").get_attribute("href")
    browser.find("#yield-csv").send_keys(Keys.ENTER)
    csv = browser.download("stats.csv")
    direct = subprocess.run([os.path.join(BIN, "scanlink"), "--history", db, "stats", "--csv", "--by", "day", "--since",
                             "2026-12-02"], capture_output=True, timeout=DEADLINE, check=True).stdout
    assert csv == direct and csv.count(b"\r\n") == 3


def test_the_station_page_shows_this_runs_and_todays_units_and_a_tiles_cradle_badge(tmp_path, emulators, ui, browser):
    browser.resize(1600, 1000)
    jobs = make_job(tmp_path, text='model = "Q580"\n[[write]]\nindex = 0\nfile = "../prog.bin"\n')
    scanner = emulators("scan1")
    db = str(tmp_path / "units.sqlite3")
    new_history(str(tmp_path), db)
    # Today on this station: 24 units in the scanner's cradle, 9 of them failed; 40 in another, all passed.
    # (A single command's unit is its records of one time: a millisecond each.)
    now = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime())
    add_units(db, [{"time_utc": "%s.%03dZ" % (now, i), "station": "bay-7", "port": scanner.link, "ok": i >= 9}
                   for i in range(24)] +
              [{"time_utc": "%s.%03dZ" % (now, 100 + i), "station": "bay-7", "port": "/dev/ttyOTHER", "ok": True}
               for i in range(40)] +
              [{"time_utc": "%s.%03dZ" % (now, 200 + i), "station": "elsewhere", "port": scanner.link, "ok": False}
               for i in range(5)])
    server = ui([scanner.link], jobs=jobs, extra=["--history", db, "--station", "bay-7"])
    open_page(browser, server, "station")

    def figures(row):
        return [c.text for c in browser.finds("#%s td" % row)]
    browser.wait("today's figures", lambda d: figures("fig-today")[0] != "–")
    assert figures("fig-today") == ["55", "9", "85.9 %", "64.0"]
    assert figures("fig-run") == ["0", "0", "–", "–"]

    browser.wait("the job", lambda d: browser.find("#run-start").is_enabled())
    browser.find("#run-start").click()
    browser.wait("the run's end", lambda d: run_state(browser) == "ended", timeout=DEADLINE * 3)
    browser.wait("the tile ended", lambda d: tile_state(browser, scanner) in ("passed", "failed", "lost"))
    assert tile_state(browser, scanner) == "passed", tile(browser, scanner).text
    # This run's units per hour once it has gone on for a minute.
    assert figures("fig-run") == ["1", "0", "100.0 %", "–"]
    browser.wait("today's figures with the run", lambda d: figures("fig-today")[:3] == ["56", "9", "86.2 %"])
    sentence = (scanner.link + ": 9 of 25 units failed, against 0 of 40 on the other cradles (p < 0.001): "
                "check its contacts and cable")
    assert browser.text("#figures-health") == "⚠ " + sentence
    line = tile(browser, scanner).find_element(By.CSS_SELECTOR, ".tile-cradle")
    assert line.find_element(By.CSS_SELECTOR, ".cradle-today").text == "Today: 25 units, 9 failed"
    badge = line.find_element(By.CSS_SELECTOR, ".health-badge")
    assert badge.text == "⚠ Cradle flagged" and badge.get_attribute("title") == sentence
    browser.driver.execute_script("document.activeElement.blur()")
    browser.screenshot("ui-station-figures.png")
    browser.audit("Station, with its figures and a cradle's badge")


# ---- Both pages -------------------------------------------------------------------------------

def test_a_locked_station_shows_only_its_job(tmp_path, emulators, ui, browser):
    scanner = emulators("scan1")
    jobs = make_job(tmp_path, name="line3.toml", folder="locked")
    server = ui([scanner.link], jobs=jobs)
    open_page(browser, server, "station")
    browser.wait_text("#job-locked-name", "line3.toml")
    assert not browser.visible("#tabs") and not browser.visible("#tab-scanner")
    assert not browser.visible("#job-select")
    assert "prog.bin" in browser.text("#job-steps-body")
    browser.driver.get(server.base + "/#scanner")
    browser.wait_visible("#page-station")
    assert not browser.visible("#page-scanner")
    status = browser.driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "fetch('/api/scanner/detect', {method: 'POST', headers: {'X-Scanlink': '1', 'Content-Type': 'application/json',"
        " Authorization: 'Bearer ' + sessionStorage.getItem('scanlink-token')}, body: JSON.stringify({port: arguments[0]})})"
        ".then(r => r.text().then(t => done([r.status, t])), e => done(String(e)));", scanner.link)
    assert status[0] == 403 and "locked" in status[1], status
    assert not scanner.changed()
    # The History page is not the operator's either: its tab is gone, the
    # address shows the Station page, and its interface refuses.
    assert not browser.visible("#tab-history")
    browser.driver.get(server.base + "/#history")
    browser.wait_visible("#page-station")
    assert not browser.visible("#page-history")
    status = browser.driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "fetch('/api/history', {headers: {Authorization: 'Bearer ' + sessionStorage.getItem('scanlink-token')}})"
        ".then(r => r.text().then(t => done([r.status, t])), e => done(String(e)));")
    assert status[0] == 403 and "locked" in status[1], status


def test_the_pages_say_when_the_program_is_gone(tmp_path, emulators, ui, browser):
    scanner = emulators("scan1")
    server = ui([scanner.link])
    open_page(browser, server, "scanner")
    port_button(browser, scanner)
    server.stop()
    browser.wait("the disconnected state", lambda d: browser.find("#link-state").get_attribute("data-state") == "disconnected")
    assert "disconnected" in browser.text("#link-text")
    assert browser.visible("#banner")


# ---- The session token ---------------------------------------------------------------------

class OtherSite:
    """A web server on another port of this machine, as any local program may
    run: it serves `pages` (path -> HTML) and keeps the headers of every
    request it is sent."""

    def __init__(self, pages):
        import http.server
        import threading
        site = self
        self.pages = pages
        self.requests = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):  # noqa: N802 (the library's name)
                site.requests.append((self.path, dict(self.headers)))
                body = site.pages.get(self.path.split("?")[0], "").encode()
                self.send_response(200 if body else 404)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.base = "http://127.0.0.1:%d" % self.port
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=10)


@pytest.fixture
def other_site():
    started = []

    def start(pages):
        s = OtherSite(pages)
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()


def api_request(server, method, path, body=None):
    """A request of the server's own page over plain HTTP: (status, body)."""
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=DEADLINE)
    headers = dict(server.auth(), **({"X-Scanlink": "1"} if method != "GET" else {}))
    if body is not None and not isinstance(body, bytes):
        body = json.dumps(body).encode()
        headers["Content-Type"] = "application/json"
    conn.request(method, path, body=body, headers=headers)
    r = conn.getresponse()
    data = r.read()
    conn.close()
    return r.status, data


def tab_token(browser):
    return browser.driver.execute_script("return sessionStorage.getItem('scanlink-token');")


def test_a_page_on_another_local_port_can_neither_read_nor_take_a_download_nor_change(
        tmp_path, emulators, ui, browser, other_site):
    scanner = emulators("scan1")
    server = ui([scanner.link])
    pages = {"/hello": "<!DOCTYPE html><title>hello</title>"}
    evil = other_site(pages)
    open_page(browser, server, "scanner")
    # Another local port is sent nothing of the session (cookies are per
    # host, whatever the port: there is none).
    browser.driver.get(evil.base + "/hello")
    browser.wait("the other page", lambda d: d.title == "hello")
    assert evil.requests and all(server.token not in path + json.dumps(headers) for path, headers in evil.requests)
    browser.driver.get(server.base + "/#scanner")
    browser.wait("the live connection", lambda d: browser.find("#link-state").get_attribute("data-state") == "connected")
    assert tab_token(browser) == server.token
    assert server.token not in browser.driver.current_url
    # A read whose file waits for its page (never this browser's).
    program = program_file(6000, 3)
    status, body = api_request(server, "POST", "/api/scanner/write?port=%s&index=0&name=p.bin" % scanner.link, program)
    assert status == 202, body
    assert server.wait_op(json.loads(body)["op"])["state"] == "done"
    status, body = api_request(server, "POST", "/api/scanner/read", {"port": scanner.link, "index": 0})
    assert status == 202, body
    read_op = json.loads(body)["op"]
    assert server.wait_op(read_op)["state"] == "done"
    changes_before = scanner.changed()
    log_before = scanner.log()

    ui_base = server.base
    port = json.dumps(scanner.link)
    pages["/"] = ("""<!DOCTYPE html><html><body>
<img src="%(ui)s/api/download/%(op)d">
<img src="%(ui)s/api/station/summary.jsonl">
<iframe name="sink"></iframe>
<form id="f" method="post" action="%(ui)s/api/scanner/delete" enctype="text/plain" target="sink">
<input name='{"port":%(port)s,"index":0,"x":"' value='"}'></form>
<script>
document.cookie = "scanlink_session=%(fake)s; Path=/api";
const seen = {};
const tries = [
  fetch("%(ui)s/api/state").then(r => r.text()).then(t => { seen.state = t; }, e => { seen.state = "refused"; }),
  fetch("%(ui)s/api/download/%(op)d", {method: "POST", mode: "no-cors"}).catch(() => {}),
  fetch("%(ui)s/api/scanner/delete", {method: "POST", mode: "no-cors", headers: {"Content-Type": "text/plain"},
        body: JSON.stringify({port: %(port)s, index: 0})}).catch(() => {}),
];
document.getElementById("f").submit();
Promise.all(tries).then(() => setTimeout(() => { document.title = "tried"; window.seen = seen; }, 1500));
</script></body></html>""" % {"ui": ui_base, "op": read_op, "port": port, "fake": "0" * 64})
    browser.driver.get(evil.base + "/")
    browser.wait("the other page's tries", lambda d: d.title == "tried")
    seen = browser.driver.execute_script("return window.seen;")
    assert seen["state"] == "refused", seen
    # It never got the token: nothing the browser sent it holds it.
    assert evil.requests
    for path, headers in evil.requests:
        assert server.token not in path + json.dumps(headers), (path, headers)
        assert "Cookie" not in headers or "scanlink" not in headers["Cookie"] or "0" * 64 in headers["Cookie"]
    # Nothing reached the scanner, and the read still waits for its page.
    assert scanner.changed() == changes_before and "Delete_File" not in scanner.log()[len(log_before):]
    status, body = api_request(server, "POST", "/api/download/%d" % read_op)
    assert status == 200 and body == read_file(os.path.join(scanner.store, "Q580.EXE"))

    # Back in the ui (its address without the token), with the other
    # page's cookie on 127.0.0.1: the tab's token still holds.
    browser.driver.get(ui_base + "/#scanner")
    browser.wait("the live connection", lambda d: browser.find("#link-state").get_attribute("data-state") == "connected")
    connect(browser, scanner)
    assert browser.text("#version").startswith("version")


def test_two_ui_servers_in_two_tabs_are_independent(tmp_path, emulators, ui, browser):
    first_scanner, second_scanner = emulators("scan1"), emulators("scan2", model="K410")
    first = ui([first_scanner.link])
    second = ui([second_scanner.link])
    open_page(browser, first, "scanner")
    one = browser.driver.current_window_handle
    browser.driver.switch_to.new_window("tab")
    open_page(browser, second, "scanner")
    port_button(browser, second_scanner)
    # The first tab, loaded again (its address has no token), still drives
    # its own server.
    browser.driver.switch_to.window(one)
    assert browser.driver.current_url == first.base + "/#scanner"
    browser.driver.refresh()
    browser.wait("the live connection", lambda d: browser.find("#link-state").get_attribute("data-state") == "connected")
    assert tab_token(browser) == first.token
    connect(browser, first_scanner)
    # And the second, after it.
    browser.driver.switch_to.window([h for h in browser.driver.window_handles if h != one][0])
    browser.driver.refresh()
    browser.wait("the live connection", lambda d: browser.find("#link-state").get_attribute("data-state") == "connected")
    assert tab_token(browser) == second.token
    port_button(browser, second_scanner).click()
    browser.wait_text("#device-model", "K410")


def profile_holding(folder, token):
    """The files under `folder` holding `token` (as ASCII or as UTF-16)."""
    needles = (token.encode(), token.encode("utf-16-le"))
    found = []
    for root, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(root, name)
            try:
                data = read_file(path)
            except OSError:
                continue
            if any(n in data for n in needles):
                found.append(os.path.relpath(path, folder))
    return found


def test_a_launch_through_the_launcher_page_leaves_the_token_nowhere_in_the_browser(
        tmp_path, emulators, ui, browser_at):
    # xdg-open notes the words it was given (a browser is started below on them).
    fake = tmp_path / "bin"
    fake.mkdir()
    opened = tmp_path / "opened"
    (fake / "xdg-open").write_text('#!/bin/sh\nfor word in "$@"; do printf "%%s\\n" "$word"; done > "%s"\n' % opened)
    os.chmod(fake / "xdg-open", 0o755)
    scanner = emulators("scan1")
    server = ui([scanner.link], browser=True,
                env={"DISPLAY": ":99", "PATH": str(fake) + os.pathsep + os.environ.get("PATH", "")})
    wait_until_opened = time.monotonic() + 10
    while not (opened.exists() and opened.read_text().endswith("\n")) and time.monotonic() < wait_until_opened:
        time.sleep(0.05)
    words = opened.read_text().splitlines()
    assert len(words) == 1 and server.token not in words[0], words
    profile = tmp_path / "profile"
    b = browser_at(profile)
    b.driver.get("file://" + words[0])
    b.wait("the live connection", lambda d: b.find("#link-state").get_attribute("data-state") == "connected")
    assert b.driver.current_url == server.base + "/"
    assert tab_token(b) == server.token
    connect(b, scanner)
    # Reloaded, the tab keeps its session.
    b.driver.refresh()
    b.wait("the live connection again", lambda d: b.find("#link-state").get_attribute("data-state") == "connected")
    port_button(b, scanner)
    b.quit()
    # The browser kept the visit (its history names the address)...
    assert "Default/History" in profile_holding(profile, "127.0.0.1:%d" % server.port)
    # ...and the token in the tab's sessionStorage alone, which Chromium
    # keeps in the profile for the tab's life (its Session Storage): not in
    # the history, the cache, the saved sessions or anywhere else.
    holding = profile_holding(profile, server.token)
    assert [f for f in holding if not f.startswith("Default/Session Storage/")] == [], holding


# ---- scanlink ui --demo -------------------------------------------------------------------------

def test_the_demo_runs_a_job_on_its_emulators_and_ctrl_c_leaves_nothing(tmp_path, programs, browser):
    """`scanlink ui --demo`: its own emulators and example jobs, said to be
    emulators on every page; the Station runs a job on them as on scanners;
    Ctrl-C ends the emulators and removes every file of the demo."""
    browser.resize(1920, 1080)
    temp = tmp_path / "temp"
    temp.mkdir()
    server = UiServer(str(tmp_path), [], None, extra=["--demo"], env={"TMPDIR": str(temp)})
    try:
        open_page(browser, server, "station")
        banner = browser.wait_text("#demo-banner", "emulators, not real scanners")
        demo = browser.driver.execute_script(
            "return fetch('/api/state', {headers: {Authorization: 'Bearer ' + sessionStorage.getItem('scanlink-token')}})"
            ".then(r => r.json()).then(s => s.demo)")
        emulators = {e["name"]: e for e in demo["emulators"]}
        assert sorted(emulators) == ["k410", "q580-a", "q580-b", "q580-faulty"], demo
        assert [emulators[n]["model"] for n in ("q580-a", "q580-b", "k410", "q580-faulty")] == \
            ["Q580", "Q580", "K410", "Q580"]
        assert emulators["q580-faulty"]["fault"] and emulators["q580-faulty"]["fault"] in banner
        assert all(str(temp) in e["port"] for e in demo["emulators"])

        # The example job on the three Q580s: the faulty cradle fails its clock.
        choose_job(browser, "q580-full.toml")
        q580s = [emulators[n]["port"] for n in ("q580-a", "q580-b", "q580-faulty")]
        ports = browser.find("#run-ports")
        ports.clear()
        ports.send_keys(" ".join(q580s))
        browser.find("#run-start").click()
        browser.wait("the run's end", lambda d: run_state(browser) == "ended", timeout=DEADLINE * 2)

        def states(d):
            found = {t.get_attribute("data-port"): t.get_attribute("data-state") for t in browser.finds("#tiles .tile")}
            final = [found.get(p) for p in q580s]
            return all(s in ("passed", "failed", "lost") for s in final) and final
        assert browser.wait("three tiles in their final states", states) == ["passed", "passed", "failed"]
        browser.wait_visible("#summary-box")
        browser.audit("Station, demo with its summary")
        browser.screenshot("ui-demo-station.png")
        # What the pages did reached the emulators' stores.
        for name in ("q580-a", "q580-b"):
            assert os.path.isfile(os.path.join(emulators[name]["port"] + "-store", "Q580.EXE"))
        folder = os.path.dirname(demo["jobs"])
        assert os.path.isdir(folder)
    finally:
        if server.process.poll() is None:
            server.process.send_signal(signal.SIGINT)
        code = server.process.wait(timeout=DEADLINE)
        server.err.close()
    assert code == 0, server.stderr()
    # Nothing is left: no file, no emulator.
    assert list(temp.iterdir()) == []
    assert processes_naming(str(temp)) == []
