"""Metrics, health and the log: Debian's Prometheus scrapes /metrics with a key of the metrics role
and the values come back through its HTTP API; the ready check fails while the database hangs and
passes again when it answers; log_level and log_format."""
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.parse
import urllib.request

import pytest

from cluster_harness import Postgres
from console_harness import ADMIN_PASSWORD, CONSOLE, Api, ApiError, Console, RawAgent, wait_for
from test_console_server import round_trip

PROMETHEUS = shutil.which("prometheus") or "/usr/bin/prometheus"


def metrics_key(console):
    """An API key of a new user of the metrics role."""
    admin = console.admin()
    user = admin.post("/users", {"name": "scraper", "password": "scraper password 1", "role": "metrics"})
    return admin.post("/api-keys", {"name": "prometheus", "user_id": user["id"]})["key"]


class Prometheus:
    """Debian's prometheus on a loopback port it picks itself (listen address port 0, read back from its
    log), scraping one HTTPS target every second with a bearer key."""

    def __init__(self, folder, target_port, ca_file=None, key=None):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        key_file = os.path.join(folder, "key")
        config = os.path.join(folder, "prometheus.yml")
        job = "  - job_name: console\n    metrics_path: /metrics\n"
        if key:  # the HTTPS port with a bearer key; else the plain loopback metrics port
            with open(key_file, "w") as f:
                f.write(key)
            job += ("    scheme: https\n    authorization:\n      credentials_file: %s\n"
                    "    tls_config:\n      ca_file: %s\n      server_name: 127.0.0.1\n" % (key_file, ca_file))
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 900ms\nscrape_configs:\n" + job +
                    "    static_configs:\n      - targets: ['127.0.0.1:%d']\n" % target_port)
        self.log_path = os.path.join(folder, "log")
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([PROMETHEUS, "--config.file=" + config, "--storage.tsdb.path=" +
                                      os.path.join(folder, "data"), "--web.listen-address=127.0.0.1:0"],
                                     stdout=self.log, stderr=self.log, stdin=subprocess.DEVNULL)
        self.port = wait_for(self._port, timeout=30, what="prometheus to listen")
        self.base = "http://127.0.0.1:%d" % self.port

    def _port(self):
        if self.proc.poll() is not None:
            raise RuntimeError("prometheus exited:\n" + open(self.log_path).read())
        m = re.search(r'msg="Listening on" address=127\.0\.0\.1:(\d+)', open(self.log_path).read())
        return int(m.group(1)) if m else None

    def query(self, expression):
        """The samples of an instant query: [(labels, float value)]."""
        url = self.base + "/api/v1/query?" + urllib.parse.urlencode({"query": expression})
        with urllib.request.urlopen(url, timeout=10) as response:
            answer = json.load(response)
        assert answer["status"] == "success", answer
        return [(r["metric"], float(r["value"][1])) for r in answer["data"]["result"]]

    def value(self, expression):
        samples = self.query(expression)
        return samples[0][1] if len(samples) == 1 else None

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


@pytest.fixture
def console(tmp_path):
    c = Console(str(tmp_path / "data"), admission="open")
    c.start()
    yield c
    c.stop()


def test_prometheus_scrapes_the_console_and_reads_the_values_back(console, tmp_path):
    agents = [RawAgent(console, "PC-METRICS-%d" % i) for i in range(5)]
    api = console.admin()
    wait_for(lambda: sum(d["online"] for d in api.get("/devices")["devices"]) == 5, what="five devices online")
    # One action answered, so its histogram holds one observation.
    device = console.device(api, "PC-METRICS-0")
    round_trip(console, api, agents[0], device)

    prometheus = Prometheus(str(tmp_path / "prometheus"), console.http_port, console.ca_file, metrics_key(console))
    try:
        wait_for(lambda: prometheus.value('up{job="console"}') == 1, timeout=60, what="a successful scrape")
        assert prometheus.value("halvex_agents_connected") == 5
        assert prometheus.value("halvex_agent_sessions") == 5
        assert prometheus.value("halvex_agent_handshakes_total") >= 5
        packets = {labels["type"]: v for labels, v in prometheus.query("halvex_agent_packets_total")}
        assert packets.get("PROCESS_LIST") == 1, packets
        assert prometheus.value('halvex_actions_total{state="answered"}') == 1
        assert prometheus.value("halvex_action_answer_seconds_count") == 1
        assert prometheus.value('halvex_action_answer_seconds_bucket{le="+Inf"}') == 1
        assert prometheus.value('halvex_database_call_seconds_count{connection="write"}') > 0
        # Certificates made by init last years; the CA longer than the server's.
        server_left = prometheus.value('halvex_certificate_expiry_seconds{certificate="server"}')
        ca_left = prometheus.value('halvex_certificate_expiry_seconds{certificate="ca"}')
        assert 30 * 86400 < server_left <= ca_left
        assert prometheus.value('halvex_scheduler_runs_total{task="presence"}') > 0
        # The API's requests by route pattern, not by path: the action's own id is not in a label.
        routes = {labels["route"] for labels, _ in prometheus.query("halvex_api_requests_total")}
        assert {"/api/v1/devices", "/api/v1/actions", "/api/v1/actions/{id}"} <= routes, routes
        assert not any(re.search(r"/\d+(/|$)", route) for route in routes), routes

        # Two agents leave: the next scrapes say three.
        for agent in agents[3:]:
            agent.close()
        wait_for(lambda: prometheus.value("halvex_agents_connected") == 3, timeout=60, what="three agents")
    finally:
        prometheus.close()
        for agent in agents:
            agent.close()


def _postgres_processes(pg):
    """The postmaster of pg and its children (the backends the console talks to)."""
    with open(os.path.join(pg.data, "postmaster.pid")) as f:
        master = int(f.readline())
    pids = [master]
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == master:
                pids.append(int(entry))
    return pids


def _ready(console):
    try:
        return 200, Api(console.base, console.ca_file).get("/health/ready")
    except ApiError as e:
        return e.status, json.loads(e.body)


def test_ready_fails_while_the_database_hangs_and_passes_when_it_answers(tmp_path):
    pg = Postgres(tempfile.mkdtemp(prefix="console-pg-"))
    stopped = []
    console = None
    try:
        pg.start()
        pg.query("CREATE DATABASE console", database="postgres")
        console = Console(str(tmp_path / "data"), database="postgres:" + pg.conninfo())
        console.start()
        status, body = _ready(console)
        assert status == 200 and body["ready"] and body["checks"]["database"]["ok"], body
        # The database stops answering (every process of it held, as a hung host would be).
        stopped = _postgres_processes(pg)
        for pid in stopped:
            os.kill(pid, signal.SIGSTOP)
        status, body = _ready(console)
        assert status == 503, body
        assert not body["ready"] and not body["checks"]["database"]["ok"]
        assert "no answer" in body["checks"]["database"]["error"]
        assert body["checks"]["listeners"]["ok"]
        # Live stays 200, and the old route still answers running, now saying not ready.
        assert Api(console.base, console.ca_file).get("/health/live") == {"live": True}
        health = Api(console.base, console.ca_file).get("/health")
        assert health["status"] == "running" and health["live"] and not health["ready"]
        for pid in stopped:
            os.kill(pid, signal.SIGCONT)
        stopped = []
        wait_for(lambda: _ready(console)[0] == 200, timeout=30, what="ready again")
    finally:
        for pid in stopped:
            os.kill(pid, signal.SIGCONT)
        if console:
            console.stop()
        pg.close()


def _serve(folder):
    """Starts serve on folder with its log in a file; the ports come from DIR/ports."""
    log_path = folder + ".serve.log"
    ports_path = os.path.join(folder, "ports")
    if os.path.exists(ports_path):
        os.remove(ports_path)
    log = open(log_path, "ab")
    offset = log.tell()
    proc = subprocess.Popen([CONSOLE, "serve", folder], stdout=log, stderr=log, stdin=subprocess.DEVNULL)

    def ports():
        if proc.poll() is not None:
            raise RuntimeError("serve exited: " + open(log_path, errors="replace").read())
        if not os.path.exists(ports_path):
            return None
        return dict((k, int(v)) for k, v in (line.split() for line in open(ports_path) if line.strip()))
    found = wait_for(ports, what="the ports file")
    return proc, log, log_path, offset, found


def _stop(proc, log):
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=30)
    log.close()


def _set(conf, **settings):
    with open(conf) as f:
        lines = [line for line in f if not any(re.match(r"\s*%s\s*=" % k, line) for k in settings)]
    lines += ["%s = %s\n" % item for item in settings.items()]
    with open(conf, "w") as f:
        f.writelines(lines)


def test_log_level_and_json_lines(tmp_path):
    c = Console(str(tmp_path / "data"), admission="open")
    conf = os.path.join(c.folder, "console.conf")

    def played(level, log_format):
        _set(conf, log_level=level, log_format=log_format, agent_port=0, http_port=0)
        proc, log, log_path, offset, ports = _serve(c.folder)
        try:
            c.agent_port = ports["agents"]
            agent = RawAgent(c, "PC-LOG")
            api = Api("https://127.0.0.1:%d" % ports["api"], c.ca_file)
            api.login("admin", ADMIN_PASSWORD)
            round_trip(c, api, agent, wait_for(lambda: c.device(api, "PC-LOG"), what="the device"))
            agent.close()
            wait_for(lambda: not c.device(api, "PC-LOG")["online"], what="the device to go offline")
        finally:
            _stop(proc, log)
        with open(log_path, "rb") as f:
            f.seek(offset)
            return f.read().decode()

    text = played("debug", "json")
    records = [json.loads(line) for line in text.splitlines()]  # every line is one JSON object
    assert records and all(set(r) == {"time", "level", "component", "message"} for r in records)
    assert any(r["level"] == "debug" and r["message"].startswith("packet type") for r in records)
    assert any(r["component"] == "devices" and "PC-LOG online" in r["message"] for r in records)

    text = played("info", "text")
    assert " info devices: device PC-LOG online" in text
    assert " debug " not in text

    text = played("warning", "text")
    assert "PC-LOG online" not in text
    # A value that is not a level is refused at start with the line named.
    _set(conf, log_level="verbose")
    out = subprocess.run([CONSOLE, "serve", c.folder], capture_output=True, text=True, timeout=30)
    assert out.returncode != 0 and "log_level" in out.stderr


def _plain(port, method="GET", path="/metrics"):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.request(method, path)
        response = connection.getresponse()
        return response.status, response.read().decode()
    finally:
        connection.close()


def test_the_loopback_metrics_port_serves_prometheus_and_refuses_other_addresses(tmp_path):
    c = Console(str(tmp_path / "data"), admission="open", extra_conf={"metrics_address": "127.0.0.1",
                                                                       "metrics_port": 0})
    conf = os.path.join(c.folder, "console.conf")
    c.start()
    prometheus = None
    agents = []
    try:
        port = int(dict(line.split() for line in open(os.path.join(c.folder, "ports")))["metrics"])
        agents = [RawAgent(c, "PC-PLAIN-%d" % i) for i in range(2)]
        status, text = _plain(port)
        assert status == 200 and "# TYPE halvex_agents_connected gauge" in text
        assert _plain(port, path="/api/v1/devices")[0] == 404
        assert _plain(port, method="POST")[0] == 405
        prometheus = Prometheus(str(tmp_path / "prometheus"), port)
        wait_for(lambda: prometheus.value("halvex_agents_connected") == 2, timeout=60, what="two agents scraped")
    finally:
        if prometheus:
            prometheus.close()
        for agent in agents:
            agent.close()
        c.stop()
    # Any other address is refused unless the setting says so.
    _set(conf, metrics_address="0.0.0.0")
    out = subprocess.run([CONSOLE, "serve", c.folder], capture_output=True, text=True, timeout=30)
    assert out.returncode != 0 and "not a loopback address" in out.stderr, out.stderr
    _set(conf, metrics_allow_remote="yes")
    c.start()
    try:
        port = int(dict(line.split() for line in open(os.path.join(c.folder, "ports")))["metrics"])
        assert _plain(port)[0] == 200
    finally:
        c.stop()
