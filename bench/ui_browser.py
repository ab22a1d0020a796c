"""The browser of ui_bench: headless Chromium (through Selenium, as the
browser tests drive it) with one page open on the Station page of a
`scanlink ui`, its page area exactly WIDTH x HEIGHT.

    python3 ui_browser.py URL WIDTH HEIGHT

Prints `ready PID` once the page's live connection is up (PID: the
chromedriver whose process tree is the browser), then takes one command a
line on its standard input and answers each on one line:

    layout   the tiles' boxes against the page area, as JSON
    quit     (or the end of the input) ends the browser

Between commands it asks the browser nothing, so that the browser's time
is the page's own.
"""
import json
import shutil
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service as ChromeService

DEADLINE = 30  # seconds for the page to come up

LAYOUT = """
const w = window.innerWidth, h = window.innerHeight;
const tiles = [...document.querySelectorAll('#tiles .tile')];
const inside = tiles.filter((t) => {
  const r = t.getBoundingClientRect();
  return r.left >= 0 && r.top >= 0 && r.right <= w && r.bottom <= h && r.width > 0 && r.height > 0;
});
const shown = tiles.filter((t) => t.querySelector('.tile-name').textContent.trim() !== '' &&
  t.querySelector('.state').textContent.trim() !== '');
return { width: w, height: h, tiles: tiles.length, inside: inside.length, labelled: shown.length,
         scroll_height: document.documentElement.scrollHeight,
         compact: document.getElementById('tiles').classList.contains('compact') };
"""


def main():
    url, width, height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    profile = tempfile.mkdtemp(prefix="ui-bench-chromium-")
    options = webdriver.ChromeOptions()
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                "--window-size=%d,%d" % (width, height), "--force-device-scale-factor=1", "--lang=en-GB",
                "--user-data-dir=" + profile):
        options.add_argument(arg)
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if chromium:
        options.binary_location = chromium
    service = ChromeService(executable_path=shutil.which("chromedriver"))
    driver = webdriver.Chrome(options=options, service=service)
    try:
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
        driver.get(url + "#station")
        end = time.monotonic() + DEADLINE
        while driver.execute_script("return document.getElementById('link-state').dataset.state") != "connected":
            if time.monotonic() > end:
                print("the page did not connect within %d s" % DEADLINE, flush=True)
                return 1
            time.sleep(0.1)
        print("ready", service.process.pid, flush=True)
        for line in sys.stdin:
            word = line.strip()
            if word == "layout":
                print(json.dumps(driver.execute_script(LAYOUT)), flush=True)
            elif word == "quit":
                break
        return 0
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
