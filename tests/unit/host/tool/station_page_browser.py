#!/usr/bin/python3
"""The station's page in headless Chromium while a station serves boards (station_test's
StationBrowser case): a tile appears when a board arrives, its progress shows while it is written and
goes on to its result, a failed board turns to failed with its reason in plain words, and the header's
counts match the records. Gate files in WORK move the boards on; screenshots go to SHOTS.

    station_page_browser.py URL WORK SHOTS
"""
import json
import os
import sys
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

url, work, shots = sys.argv[1:4]
os.makedirs(shots, exist_ok=True)
options = webdriver.ChromeOptions()
options.binary_location = "/usr/bin/chromium"
for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--window-size=1280,900", "--user-data-dir=" + os.path.join(work, "chromium")):
    options.add_argument(flag)
driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
wait = WebDriverWait(driver, 120)


def tile(path):
    found = driver.find_elements(By.ID, "port-" + path)
    return found[0] if found else None


def phase(path):
    found = tile(path)
    return found.get_attribute("data-phase") if found else None


def text(element_id):
    return driver.find_element(By.ID, element_id).text


def touch(name):
    open(os.path.join(work, name), "w").close()


def shot(name):
    driver.save_screenshot(os.path.join(shots, name + ".png"))


def check(condition, what):
    if not condition:
        shot("failed")
        sys.exit("station_page_browser: " + what)


try:
    driver.get(url)
    # The first board holds halfway through its write.
    wait.until(lambda _: phase("1-1.1") == "writing" and tile("1-1.1").get_attribute("data-percent") != "0")
    held = int(tile("1-1.1").get_attribute("data-percent"))
    check(0 < held < 100, "the held board shows %d%%" % held)
    check("\u25B6 writing" in tile("1-1.1").text, "no symbol and word for writing: " + tile("1-1.1").text)
    check(tile("1-1.2") is None, "a tile for a board that has not come")
    shot("1-writing")
    touch("arrive")
    wait.until(lambda _: phase("1-1.2") is not None)
    shot("2-arrived")
    touch("resume")
    wait.until(lambda _: phase("1-1.1") == "passed" and phase("1-1.2") == "failed")
    failed = tile("1-1.2")
    check("\u2716 failed" in failed.text, "no symbol and word for failed: " + failed.text)
    check("The image on the board differs from the file." in failed.text, "no plain reason: " + failed.text)
    check("verify_mismatch" not in failed.text, "a code name on the tile: " + failed.text)
    check("\u2714 passed" in tile("1-1.1").text, "no symbol and word for passed: " + tile("1-1.1").text)
    check(failed.value_of_css_property("background-color") != tile("1-1.1").value_of_css_property(
        "background-color"), "passed and failed look alike")
    # The ports keep the order of their paths.
    order = [element.get_attribute("data-path") for element in driver.find_elements(By.CLASS_NAME, "tile")]
    check(order == ["1-1.1", "1-1.2"], "tiles out of order: %s" % order)
    records = [json.loads(line) for line in urllib.request.urlopen(url + "records.jsonl").read().splitlines()]
    passed = sum(record["result"] == "ok" for record in records)
    failures = len(records) - passed
    wait.until(lambda _: text("target") == "%d done" % len(records))
    check(text("passed") == "\u2714 %d passed" % passed, "header: " + text("passed"))
    check(text("failed") == "\u2716 %d failed" % failures, "header: " + text("failed"))
    check((passed, failures) == (1, 1), "records: %s" % records)
    check("differs from the file" in text("failure-list"), "last failures: " + text("failure-list"))
    shot("3-results")
finally:
    driver.quit()
