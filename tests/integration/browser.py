"""Headless Chromium through Debian's chromium-driver, for tests and benchmarks of the status page."""
import os
import shutil
import tempfile

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


def start_chromium(width=1280, height=900):
    """A headless Chromium driven by Selenium, or (None, reason) when it cannot start."""
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError as e:
        return None, f"python3-selenium is not installed ({e})"
    for path in (CHROMIUM, CHROMEDRIVER):
        if not os.access(path, os.X_OK):
            return None, f"{path} is not installed"
    profile = tempfile.mkdtemp(prefix="korvo-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                "--no-first-run", "--disable-extensions", "--hide-scrollbars",
                f"--user-data-dir={profile}", f"--window-size={width},{height}"):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})  # console errors, CSP refusals
    try:
        driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)
    except Exception as e:  # any failure to launch means "no browser here"
        shutil.rmtree(profile, ignore_errors=True)
        return None, f"chromium did not start: {str(e).splitlines()[0] if str(e) else type(e).__name__}"
    driver.korvo_profile = profile
    return driver, None


def stop_chromium(driver):
    try:
        driver.quit()
    finally:
        shutil.rmtree(driver.korvo_profile, ignore_errors=True)
