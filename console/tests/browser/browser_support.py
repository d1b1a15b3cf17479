"""Headless Chromium (Debian's chromium and chromedriver) through Selenium for the page's tests, and
waits that poll with a deadline. The console's certificate is signed by its own authority; the
browser of a test is told to accept it (a test-only switch)."""
import base64
import hashlib
import hmac
import os
import shutil
import struct
import tempfile
import time
from contextlib import contextmanager

from selenium import webdriver
from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

CHROMIUM = os.environ.get("KZ_CHROMIUM", "/usr/bin/chromium")
CHROMEDRIVER = os.environ.get("KZ_CHROMEDRIVER", "/usr/bin/chromedriver")


@contextmanager
def browser(width=1400, height=1000):
    profile = tempfile.mkdtemp(prefix="kz-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ["--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--ignore-certificate-errors", "--user-data-dir=" + profile,
                "--window-size=%d,%d" % (width, height)]:
        options.add_argument(arg)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    try:
        yield driver
    finally:
        try:
            driver.quit()
        finally:
            shutil.rmtree(profile, ignore_errors=True)


def wait_until(predicate, timeout=30.0, interval=0.1, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        try:
            value = predicate()
        except (NoSuchElementException, StaleElementReferenceException):
            value = None
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + (what() if callable(what) else what))
        time.sleep(interval)


def find(driver, css, timeout=30.0):
    return wait_until(lambda: driver.find_element(By.CSS_SELECTOR, css), timeout=timeout, what=css)


def texts(driver, css):
    return [e.text for e in driver.find_elements(By.CSS_SELECTOR, css)]


def log_in(driver, base, name, password, code=None):
    driver.get(base + "/#/login")
    for field, text in (("#login-name", name), ("#login-password", password)):
        element = find(driver, field)
        element.clear()
        element.send_keys(text)
    if code:
        driver.find_element(By.ID, "login-submit").click()
        find(driver, "#login-code-row:not([hidden])")
        driver.find_element(By.ID, "login-code").send_keys(code)
    driver.find_element(By.ID, "login-submit").click()


def console_errors(driver):
    """Messages the page logged as errors (a blocked script or style shows here)."""
    return [e["message"] for e in driver.get_log("browser") if e["level"] == "SEVERE"]


def totp(secret, step):
    """The RFC 6238 code of a base32 secret for a 30-second step, as an authenticator app makes it."""
    key = base64.b32decode(secret + "=" * (-len(secret) % 8))
    mac = hmac.new(key, struct.pack(">Q", step), hashlib.sha1).digest()
    offset = mac[-1] & 15
    return "%06d" % ((struct.unpack(">I", mac[offset:offset + 4])[0] & 0x7FFFFFFF) % 1000000)
