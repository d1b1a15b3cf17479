"""The console's web page in headless Chromium with the real agent under Wine: log-in with a
second factor (a wrong password and a wrong code refused), admission from the list, the device
online, its process list with makers, a scan with the real plug-ins and a fix of one finding
chosen on the page, and the utilization graph drawn."""
import os
import sys
import time

from selenium.webdriver.common.by import By

from agent_connection_support import SOURCE_DIR, running_agent, wineserver  # noqa: F401
from kzharness.agent_host_support import SERVER_PORT
from kzharness.scanfix_support import plant_leftover
from test_console_agent import wait_port_free

sys.path.insert(0, os.path.join(SOURCE_DIR, "console", "tests", "system"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "console", "tests", "browser"))
from browser_support import browser, find, log_in, texts, totp, wait_until  # noqa: E402
from console_harness import ADMIN_PASSWORD, Console  # noqa: E402

ENGINES = 5


def error_text(driver):
    return driver.find_element(By.ID, "login-error").text


def test_page_with_the_real_agent(wineserver, tmp_path):
    junk_windows, junk = plant_leftover("kz-console-page-junk.tmp", wineserver)
    wait_port_free(SERVER_PORT)
    console = Console(str(tmp_path / "console"), agent_port=SERVER_PORT)
    console.start()
    try:
        api = console.admin()
        setup = api.post("/account/totp")
        api.post("/account/totp/confirm", {"code": totp(setup["secret"], int(time.time()) // 30)})
        with running_agent(wineserver, ca_file=console.ca_file, server_address="127.0.0.1") as agent, \
                browser() as driver:
            log_in(driver, console.base, "admin", "not the password")
            wait_until(lambda: error_text(driver) == "wrong name or password", what="the wrong password refused")
            log_in(driver, console.base, "admin", ADMIN_PASSWORD, code="000000"
                   if totp(setup["secret"], int(time.time()) // 30 + 1) != "000000" else "111111")
            wait_until(lambda: error_text(driver) == "wrong one-time code", what="the wrong code refused")
            code = driver.find_element(By.ID, "login-code")
            code.clear()
            code.send_keys(totp(setup["secret"], int(time.time()) // 30 + 1))
            driver.find_element(By.ID, "login-submit").click()
            find(driver, "#devices")

            # The agent shows up pending; it is selected in the list and admitted there.
            row = wait_until(lambda: driver.find_elements(By.CSS_SELECTOR, "#device-rows tr[data-id]"), timeout=180,
                             what=lambda: "the agent in the list:\n%s\nagent:\n%s" % (console.log(), agent.text()))[0]
            did = int(row.get_attribute("data-id"))
            cell = lambda field: driver.find_element(
                By.CSS_SELECTOR, '#device-%d td[data-field="%s"]' % (did, field)).text
            assert cell("admission") == "pending"
            row.find_element(By.CSS_SELECTOR, "input.pick").click()
            driver.find_element(By.ID, "bulk-admit").click()
            # Under Wine the agent cannot present its key (Schannel there takes client keys from the
            # user's key set only), so the list marks it unproven; where it can, it is plainly admitted.
            shown = lambda: "admitted" if api.get("/devices/%d" % did)["proven"] else "admitted (unproven)"
            wait_until(lambda: cell("admission") == shown(), what="the admission shown")
            wait_until(lambda: cell("online") == "online", what="the device online")

            # Its page: the process list asked for, rows with the maker.
            driver.find_element(By.CSS_SELECTOR, '#device-%d td[data-field="name"] a' % did).click()
            find(driver, "#ask-processes").click()
            header = wait_until(lambda: texts(driver, "#processes-body-table thead th"), timeout=90,
                                what="the process list")
            maker = header.index("companyName")
            rows = driver.find_elements(By.CSS_SELECTOR, "#processes-body-table tbody tr")
            makers = [r.find_elements(By.TAG_NAME, "td")[maker].text for r in rows]
            assert any(makers), makers

            # The utilization graph, drawn from a stored sample.
            find(driver, "#ask-utilization").click()
            wait_until(lambda: int(driver.find_element(By.ID, "utilization-chart").get_attribute("data-points")
                                   or 0) > 0, timeout=90, what="a sample in the graph")
            drawn = driver.execute_script(
                "const c = Chart.getChart(document.getElementById('utilization-chart'));"
                "return c ? c.data.datasets[0].data.filter((v) => v !== null).length : 0")
            assert drawn > 0

            # A scan with the real plug-ins; each engine's findings; the planted leftover fixed.
            driver.find_element(By.ID, "scan-start").click()
            wait_until(lambda: len(driver.find_elements(By.CSS_SELECTOR, "#scan-body .engine")) == ENGINES,
                       timeout=120, what="every engine's findings")
            wait_until(lambda: driver.find_element(By.ID, "scan-state").text.startswith("Last scan ended"),
                       timeout=60, what="the end of the scan")
            wanted = junk_windows.replace("\\", "/").lower()
            engine = driver.find_element(By.CSS_SELECTOR, '#scan-body .engine[data-engine="Junk Sweep"]')
            match = [r for r in engine.find_elements(By.CSS_SELECTOR, "tbody tr")
                     if any(td.text.lower() == wanted for td in r.find_elements(By.TAG_NAME, "td"))]
            assert len(match) == 1, engine.text
            match[0].find_element(By.CSS_SELECTOR, "input[type=checkbox]").click()
            driver.find_element(By.ID, "fix-selected").click()
            result = wait_until(lambda: [t for t in texts(driver, "#fix-results .fix-result") if "Junk Sweep" in t],
                                timeout=90, what="the fix result")
            assert "fixed" in result[0], result
            assert not os.path.exists(junk)
            actions = texts(driver, "#device-actions tbody tr")
            assert any("fix_start" in a and "answered" in a for a in actions), actions
    finally:
        console.stop()
        if os.path.exists(junk):
            os.remove(junk)
