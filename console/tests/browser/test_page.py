"""The web page in headless Chromium against the real console, with agents played over TLS: the
log-in and its second factor, hostile agent data shown as text under the page's CSP, what a
viewer sees and may do, rows that change in place, and the live socket's refusals, and resetting a device's identity."""
import json
import time

import pytest
from selenium.webdriver.common.by import By

from browser_support import browser, console_errors, find, log_in, texts, totp, wait_until
from console_harness import ADMIN_PASSWORD, Console, RawAgent, wait_for
from live_socket import LiveSocket

HOSTILE_NAME = '<script>window.__ran=1</script>"x.exe'
HOSTILE_MAKER = '<img src=x onerror="window.__ran=2">Maker "Q"'


@pytest.fixture(scope="module")
def console(tmp_path_factory):
    c = Console(str(tmp_path_factory.mktemp("page") / "data"),
                extra_conf={"offline_after_seconds": 5, "idle_timeout_seconds": 5})
    c.start()
    yield c
    c.stop()


def admitted(console, api, name):
    agent = RawAgent(console, name)
    device = wait_for(lambda: console.device(api, name), what="device " + name)
    api.post("/devices/%d/admit" % device["id"])
    return agent, device


def make_user(api, name, role):
    api.post("/users", {"name": name, "password": ADMIN_PASSWORD, "role": role})


def session_cookie(driver):
    return [c for c in driver.get_cookies() if c["name"] == "hx_session"]


def test_login_refuses_wrong_password_and_code_and_sets_a_strict_cookie(console):
    api = console.admin()
    make_user(api, "carol", "operator")
    with browser() as driver:
        # A wrong password and an unknown name get the same answer.
        answers = []
        for name, password in [("carol", "wrong password"), ("nobody-here", "wrong password")]:
            log_in(driver, console.base, name, password)
            answers.append(wait_until(lambda: driver.find_element(By.ID, "login-error").text, what="the error"))
        assert answers[0] == answers[1] == "wrong name or password"
        assert not session_cookie(driver)

        # carol turns on one-time codes from her account page: the key is shown as a QR code.
        log_in(driver, console.base, "carol", ADMIN_PASSWORD)
        find(driver, "#devices")
        cookie = session_cookie(driver)[0]
        assert cookie["httpOnly"] and cookie["secure"] and cookie["sameSite"] == "Strict", cookie
        driver.get(console.base + "/#/account")
        find(driver, "#totp-begin").click()
        qr = find(driver, "#totp-qr")
        wait_until(lambda: driver.execute_script("return arguments[0].complete && arguments[0].naturalWidth > 0", qr),
                   what="the QR code to be drawn")
        assert qr.get_attribute("src").startswith("data:image/svg+xml")
        secret = driver.find_element(By.ID, "totp-secret").text
        step = int(time.time()) // 30
        driver.find_element(By.ID, "totp-code").send_keys(totp(secret, step))
        driver.find_element(By.CSS_SELECTOR, "#totp-confirm button").click()
        wait_until(lambda: "One-time codes are on." in driver.find_element(By.ID, "account-message").text,
                   what="the second factor on")
        find(driver, "#logout").click()
        find(driver, "#login-form")
        assert not session_cookie(driver)

        # The password alone asks for the code; a wrong code is refused; the next step's code works.
        log_in(driver, console.base, "carol", ADMIN_PASSWORD)
        wait_until(lambda: driver.find_element(By.ID, "login-code-row").is_displayed(), what="the code step")
        wait_until(lambda: driver.find_element(By.ID, "login-error").text == "a one-time code is required",
                   what=lambda: "the code asked for: " + driver.find_element(By.ID, "login-error").text)
        good = {totp(secret, s) for s in (step - 1, step, step + 1, step + 2)}
        wrong = next(c for c in ("000000", "111111", "222222") if c not in good)
        driver.find_element(By.ID, "login-code").send_keys(wrong)
        driver.find_element(By.ID, "login-submit").click()
        wait_until(lambda: driver.find_element(By.ID, "login-error").text == "wrong one-time code",
                   what="the wrong code refused")
        assert not session_cookie(driver)
        code = driver.find_element(By.ID, "login-code")
        code.clear()
        code.send_keys(totp(secret, int(time.time()) // 30 + 1))
        driver.find_element(By.ID, "login-submit").click()
        find(driver, "#devices")
        assert "carol (operator)" in driver.find_element(By.ID, "who").text


def test_hostile_process_names_show_as_text_and_run_nothing(console):
    api = console.admin()
    agent, device = admitted(console, api, "PC-HOSTILE")
    try:
        rows = json.dumps([{"processName": HOSTILE_NAME, "companyName": HOSTILE_MAKER, "processorTime": "1"}])
        agent.send({"PacketType": 5, "MachineName": "PC-HOSTILE", "ProcessList": rows})
        wait_for(lambda: api.get("/devices/%d/reports?kind=process_list" % device["id"])["reports"],
                 what="the process list stored")
        with browser() as driver:
            log_in(driver, console.base, "admin", ADMIN_PASSWORD)
            find(driver, "#devices")
            driver.get(console.base + "/#/devices/%d" % device["id"])
            # As stored: the agent's own escaping of quotes inside its lists is kept.
            stored = api.get("/devices/%d/reports?kind=process_list" % device["id"])["reports"][0]["body"]
            name, maker = stored["ProcessList"][0]["processName"], stored["ProcessList"][0]["companyName"]
            assert "<script>" in name and '"' in name and "<img" in maker
            cells = wait_until(lambda: texts(driver, "#processes-body-table td"), what="the process rows")
            assert name in cells and maker in cells, cells
            table = driver.find_element(By.ID, "processes-body-table")
            assert not table.find_elements(By.TAG_NAME, "img") and not table.find_elements(By.TAG_NAME, "script")
            # Sorting and filtering draw the rows again: still text.
            table.find_element(By.CSS_SELECTOR, "button.sort").click()
            table.find_element(By.CSS_SELECTOR, "input.filter").send_keys("<script>")
            assert texts(driver, "#processes-body-table tbody td")[0] == name
            assert driver.execute_script("return window.__ran === undefined")
            # The page did its work under its policy; an inline script put in the page is refused.
            assert not [m for m in console_errors(driver) if "Content Security Policy" in m]
            driver.execute_script("var s = document.createElement('script'); s.textContent = 'window.__ran = 3';"
                                  "document.body.appendChild(s);")
            wait_until(lambda: [m for m in console_errors(driver) if "Content Security Policy" in m],
                       what="the policy to refuse the inline script")
            assert driver.execute_script("return window.__ran === undefined")
    finally:
        agent.close()


def test_viewer_sees_no_controls_and_its_forged_request_is_refused(console):
    api = console.admin()
    make_user(api, "vera", "viewer")
    agent, device = admitted(console, api, "PC-VIEWED")
    try:
        with browser() as driver:
            log_in(driver, console.base, "vera", ADMIN_PASSWORD)
            find(driver, "#device-%d" % device["id"])
            assert not driver.find_elements(By.CSS_SELECTOR, "#bulk, #devices input[type=checkbox]")
            driver.get(console.base + "/#/devices/%d" % device["id"])
            find(driver, "#device-actions")
            wait_until(lambda: driver.find_element(By.ID, "utilization-chart").get_attribute("data-range"),
                       what="the graph")
            buttons = driver.find_elements(By.CSS_SELECTOR, "main button")
            assert all("range" in b.get_attribute("class") or "sort" in b.get_attribute("class") for b in buttons), \
                [b.text for b in buttons]
            assert not driver.find_elements(By.CSS_SELECTOR, "main input[type=checkbox], #rd-user, #device-admit")
            # The other pages: lists to page through, nothing to change.
            api.post("/actions", {"type": "system_info", "devices": [device["id"]]})
            for page, ready in [("actions", "#actions tbody tr[data-action]"), ("alerts", "#rules-table"),
                                ("keys", "#keys"), ("audit", "#audit tbody tr")]:
                driver.get(console.base + "/#/" + page)
                find(driver, ready)
                controls = [b.text for b in driver.find_elements(By.CSS_SELECTOR, "main button:not(.page), main form")]
                assert not controls, (page, controls)
            assert "Users" not in driver.find_element(By.ID, "nav").text
            # The same request the page of an operator sends, from the viewer's session with its token.
            statuses = driver.execute_async_script("""
                const done = arguments[arguments.length - 1];
                (async () => {
                  const me = await (await fetch('/api/v1/session')).json();
                  const out = [];
                  for (const csrf of [me.csrf, '']) {
                    const r = await fetch('/api/v1/actions', {method: 'POST', headers: {'Content-Type': 'application/json',
                      'X-CSRF-Token': csrf}, body: JSON.stringify({type: 'process_list', devices: [%d]})});
                    out.push(r.status);
                  }
                  const admit = await fetch('/api/v1/devices/%d', {method: 'DELETE', headers: {'X-CSRF-Token': me.csrf}});
                  out.push(admit.status);
                  return out;
                })().then(done, (e) => done(String(e)));
            """ % (device["id"], device["id"]))
            assert statuses == [403, 403, 403], statuses
        # Only the administrator's one action exists, and the device is still there.
        assert api.get("/actions?device=%d" % device["id"])["total"] == 1
        assert api.get("/devices/%d" % device["id"])
    finally:
        agent.close()


def test_the_open_list_shows_state_and_figures_change_in_place(console):
    api = console.admin()
    agent, device = admitted(console, api, "PC-LIVE")
    row = "#device-%d" % device["id"]
    with browser() as driver:
        log_in(driver, console.base, "admin", ADMIN_PASSWORD)
        find(driver, row)
        driver.execute_script("window.__same = 1")  # gone if the page were loaded again
        cell = lambda field: driver.find_element(By.CSS_SELECTOR, row + ' td[data-field="%s"]' % field).text
        assert cell("online") == "online"
        agent.send({"PacketType": 3, "MachineName": "PC-LIVE", "AverageProcessorUsage": "37.00",
                    "AverageMemoryUsage": "55.00", "PeakProcessorUsage": "40", "PeakMemoryUsage": "60"})
        wait_until(lambda: cell("cpu") == "37 %" and cell("memory") == "55 %", what="the figures")
        agent.close()
        wait_until(lambda: cell("online") == "offline", what="the device shown offline")
        agent = RawAgent(console, "PC-LIVE")
        wait_until(lambda: cell("online") == "online", what="the device shown online again")
        assert driver.execute_script("return window.__same") == 1
        agent.close()


def test_live_socket_needs_a_session_and_the_consoles_own_origin(console):
    api = console.admin()
    make_user(api, "watcher", "viewer")
    viewer = type(api)(console.base, console.ca_file)
    viewer.login("watcher", ADMIN_PASSWORD)
    cookie = "hx_session=" + next(c.value for c in viewer.jar if c.name == "hx_session")
    port = int(console.base.rsplit(":", 1)[1])
    own = "https://127.0.0.1:%d" % port
    cases = [
        (None, own, 401),                                    # no session
        ("hx_session=" + "ab" * 32, own, 401),               # a session that does not exist
        (cookie, None, 403),                                 # no Origin: not from a page
        (cookie, "https://evil.example", 403),               # a foreign page with the victim's cookie
        (cookie, "http://127.0.0.1:%d" % port, 403),         # not over HTTPS
    ]
    for cookie_, origin, status in cases:
        s = LiveSocket(port, console.ca_file, cookie=cookie_, origin=origin)
        assert s.status == status, (cookie_, origin, s.status)
        s.close()

    # A viewer may watch; it gets events of the devices it watches.
    s = LiveSocket(port, console.ca_file, cookie=cookie, origin=own)
    assert s.status == 101
    assert json.loads(s.receive())["type"] == "hello"
    agent, device = admitted(console, api, "PC-WATCHED")
    try:
        s.send(json.dumps({"watch": [device["id"]]}))
        time.sleep(0.3)
        agent.send({"PacketType": 3, "MachineName": "PC-WATCHED", "AverageProcessorUsage": "12.00",
                    "AverageMemoryUsage": "34.00"})
        event = wait_for(lambda: (lambda m: m if m.get("type") == "report" else None)(json.loads(s.receive())),
                         what="the report event")
        assert event == {"type": "report", "device": device["id"], "kind": "utilization", "at": event["at"],
                         "cpu": 12.0, "memory": 34.0}
        # Its session ends: so does the socket, at the logout rather than at the next periodic
        # check of the session (every 15 s).
        viewer.call("DELETE", "/session")
        deadline = time.monotonic() + 5
        while s.receive(timeout=5) is not None:
            assert time.monotonic() < deadline, "the socket outlived its session"
    finally:
        agent.close()
        s.close()


def test_a_browser_that_does_not_read_is_dropped_and_others_are_served(console):
    api = console.admin()
    agent, device = admitted(console, api, "PC-FLOODED")
    port = int(console.base.rsplit(":", 1)[1])
    own = "https://127.0.0.1:%d" % port
    cookie = "hx_session=" + next(c.value for c in api.jar if c.name == "hx_session")
    stalled = LiveSocket(port, console.ca_file, cookie=cookie, origin=own)
    try:
        assert stalled.status == 101
        stalled.send(json.dumps({"watch": [device["id"]]}))
        time.sleep(0.3)
        sent = 20000
        for i in range(sent):  # each a report event for the watched device; the socket is not read
            agent.send({"PacketType": 3, "MachineName": "PC-FLOODED", "AverageProcessorUsage": "%d.00" % (i % 100)})
        # The flood is through the server: a packet after it is stored. What one connection sends
        # faster than it can be stored is shed, so the packet is sent again until it gets through.
        def after_flood():
            agent.send({"PacketType": 5, "MachineName": "PC-FLOODED", "ProcessList": "[]"})
            return api.get("/devices/%d/reports?kind=process_list" % device["id"])["reports"]
        wait_for(after_flood, timeout=60, interval=0.5, what="the packet after the flood")
        received = 0
        while stalled.receive(timeout=30) is not None:
            received += 1
        assert 0 < received < sent, received  # what it held, then the end: the server dropped it
        fresh = LiveSocket(port, console.ca_file, cookie=cookie, origin=own)
        assert fresh.status == 101 and json.loads(fresh.receive())["type"] == "hello"
        fresh.close()
    finally:
        stalled.close()
        agent.close()


def test_administration_pages_add_a_user_and_show_a_new_key_once(console):
    with browser() as driver:
        log_in(driver, console.base, "admin", ADMIN_PASSWORD)
        find(driver, "#devices")
        driver.get(console.base + "/#/users")
        find(driver, "#new-user-name").send_keys("erin")
        driver.find_element(By.ID, "new-user-password").send_keys(ADMIN_PASSWORD)
        driver.find_element(By.CSS_SELECTOR, "#new-user-role option[value=operator]").click()
        driver.find_element(By.CSS_SELECTOR, "#new-user button[type=submit]").click()
        row = find(driver, 'tr[data-user="erin"]')
        assert row.find_element(By.CSS_SELECTOR, "select.role").get_attribute("value") == "operator"
        row.find_element(By.CSS_SELECTOR, "select.role option[value=viewer]").click()
        wait_until(lambda: "erin is now viewer" in driver.find_element(By.ID, "users-message").text,
                   what="the role changed")
        api = console.admin()
        assert [u["role"] for u in api.get("/users")["users"] if u["name"] == "erin"] == ["viewer"]

        driver.get(console.base + "/#/keys")
        find(driver, "#key-name").send_keys("script")
        driver.find_element(By.CSS_SELECTOR, "main form button[type=submit]").click()
        key = find(driver, "#new-key-value").text
        assert key.startswith("hxk_")
        from console_harness import Api
        assert Api(console.base, console.ca_file, key=key).get("/session")["via"] == "key"
        driver.refresh()
        find(driver, "#keys tbody tr")
        assert key not in driver.find_element(By.TAG_NAME, "main").text  # shown once only
        driver.find_element(By.XPATH, "//table[@id='keys']//tr[td[1]='script']//button").click()
        wait_until(lambda: "revoked" in driver.find_element(By.XPATH, "//table[@id='keys']//tr[td[1]='script']").text,
                   what="the key revoked")
        with pytest.raises(Exception) as refused:
            Api(console.base, console.ca_file, key=key).get("/session")
        assert getattr(refused.value, "status", None) == 401


def test_a_required_second_factor_is_set_up_before_anything_else(tmp_path):
    c = Console(str(tmp_path / "data"))
    c.start()
    try:
        api = c.admin()
        setup = api.post("/account/totp")
        api.post("/account/totp/confirm", {"code": totp(setup["secret"], int(time.time()) // 30)})
        api.call("PUT", "/settings", {"require_second_factor": True})
        make_user(api, "dave", "operator")
        with browser() as driver:
            log_in(driver, c.base, "dave", ADMIN_PASSWORD)
            wait_until(lambda: "A second factor is required" in driver.find_element(By.ID, "totp").text,
                       what="the set-up asked for")
            driver.get(c.base + "/#/devices")
            wait_until(lambda: driver.current_url.endswith("#/account"), what="the list refused")
            find(driver, "#totp-begin").click()
            secret = find(driver, "#totp-secret").text
            driver.find_element(By.ID, "totp-code").send_keys(totp(secret, int(time.time()) // 30))
            driver.find_element(By.CSS_SELECTOR, "#totp-confirm button").click()
            wait_until(lambda: "One-time codes are on." in driver.find_element(By.ID, "account-message").text,
                       what="the second factor on")
            driver.get(c.base + "/#/devices")
            find(driver, "#devices")
    finally:
        c.stop()


def test_locked_out_logins_say_so_and_nothing_about_the_user(tmp_path):
    c = Console(str(tmp_path / "data"), extra_conf={"login_attempts_per_minute": 2})
    c.start()
    try:
        with browser() as driver:
            # Two failures for a name from this address lock that name here: the right password of
            # a real user and any password of an unknown name get the same answer.
            for name, password in [("admin", ADMIN_PASSWORD), ("nobody-here", "whatever-it-is")]:
                for attempt in range(2):
                    log_in(driver, c.base, name, "wrong password")
                    wait_until(lambda: driver.find_element(By.ID, "login-error").text == "wrong name or password",
                               what="failure %d for %s" % (attempt, name))
                    driver.execute_script("document.getElementById('login-error').textContent = ''")
                log_in(driver, c.base, name, password)
                wait_until(lambda: driver.find_element(By.ID, "login-error").text.startswith("Too many failed"),
                           what="the lock for " + name)
                driver.execute_script("document.getElementById('login-error').textContent = ''")
            assert not session_cookie(driver)
    finally:
        c.stop()


def request_of(agent, packet_type, timeout=20):
    """The next request of a packet type the server sends the played agent (others are skipped)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        text = agent.receive(timeout=max(0.1, deadline - time.monotonic()))
        if text and '"PacketType": "%d"' % packet_type in text:
            return text
    raise AssertionError("no request of type %d" % packet_type)


def test_drive_and_remote_desktop_requests_from_the_device_page_reach_the_agent(console):
    api = console.admin()
    agent, device = admitted(console, api, "PC-DRIVES")
    try:
        drives = '[{"VolumeName": "C:", "Capacity": "1000", "Free": "250", "PercentFree": "25", "Fragmentation": "3"}]'
        agent.send({"PacketType": 6, "MachineName": "PC-DRIVES", "DriveList": drives})
        with browser() as driver:
            log_in(driver, console.base, "admin", ADMIN_PASSWORD)
            find(driver, "#devices")
            driver.get(console.base + "/#/devices/%d" % device["id"])
            wait_until(lambda: "3 %" in texts(driver, "#drives-table td"), what="the drive list")
            driver.find_element(By.CSS_SELECTOR, "#drives-table button.analyse").click()
            assert '"DriveName": "C:"' in request_of(agent, 7)
            # The analysis answers with the drive list: the page shows the new figure by itself.
            agent.send({"PacketType": 6, "MachineName": "PC-DRIVES", "DriveList": drives.replace('"3"', '"17"')})
            wait_until(lambda: "17 %" in texts(driver, "#drives-table td"), what="the analysis result")

            find(driver, "#rd-user").send_keys("helpdesk")
            port = driver.find_element(By.ID, "rd-port")
            port.clear()
            port.send_keys("5901")
            driver.find_element(By.ID, "rd-start").click()
            request = request_of(agent, 11)
            assert '"UserName": "helpdesk"' in request and '"RemotePort": "5901"' in request, request
            wait_until(lambda: driver.find_element(By.ID, "rd-state").text.startswith("remote_desktop_start sent"),
                       what=lambda: "the state: " + driver.find_element(By.ID, "rd-state").text)
            driver.find_element(By.ID, "rd-stop").click()
            request_of(agent, 12)
            wait_until(lambda: driver.find_element(By.ID, "rd-state").text.startswith("remote_desktop_stop"),
                       what="the stop shown")
    finally:
        agent.close()


def test_an_administrator_resets_a_devices_identity_from_its_page_and_an_operator_cannot(console, tmp_path):
    from console_harness import AgentKey
    api = console.admin()
    make_user(api, "oscar", "operator")
    agent, device = admitted(console, api, "PC-RESET")
    agent.close()
    pinned = console.key_of("PC-RESET").fingerprint
    reinstalled = AgentKey(str(tmp_path / "keys"), "reinstalled")
    assert RawAgent(console, "PC-RESET", key=reinstalled).closed_by_server()
    page = console.base + "/#/devices/%d" % device["id"]
    with browser() as driver:
        log_in(driver, console.base, "oscar", ADMIN_PASSWORD)
        find(driver, "#device-%d" % device["id"])
        driver.get(page)
        find(driver, "#device-summary dd[data-fact='Identity']")
        assert not driver.find_elements(By.ID, "device-reset-identity")
    with browser() as driver:
        log_in(driver, console.base, "admin", ADMIN_PASSWORD)
        find(driver, "#device-%d" % device["id"])
        driver.get(page)
        wait_until(lambda: driver.find_element(By.CSS_SELECTOR, "dd[data-fact='Key last offered']").text ==
                   reinstalled.fingerprint, what="the offered key shown")
        assert driver.find_element(By.CSS_SELECTOR, "dd[data-fact='Pinned key (SHA-256)']").text == pinned
        driver.execute_script("window.confirm = () => true;")
        find(driver, "#device-reset-identity").click()
        wait_until(lambda: driver.find_element(By.CSS_SELECTOR, "dd[data-fact='Admission']").text == "pending",
                   what="the device pending")
        assert driver.find_element(By.CSS_SELECTOR, "dd[data-fact='Pinned key (SHA-256)']").text == "none"
        assert find(driver, "#device-admit")
    assert api.get("/devices/%d" % device["id"])["offered_fingerprint"] == reinstalled.fingerprint
