"""Scan records published to a real mosquitto broker: topics and payloads as
the scan stream has them, PUT /Mqtt switching on, off and to another broker,
a broker restarted mid-run, refused credentials reported once; settings kept
in the configuration file, availability (last will and retained status) and
TLS with certificates made by openssl."""
import getpass
import http.client
import json
import re
import signal
import subprocess
import threading
import time

import paho.mqtt.client as mqtt
import pytest

import yaml

from conftest import free_port, free_ports, scaled, wait_port
from rig import StreamClient, gateway, parse, sim, write_gateway_config  # noqa: F401 (fixtures)
from test_console import command, console  # noqa: F401 (fixture)
from test_metrics import scrape_until, value

SCENARIO = """anchors: 2
nodes:
  - address: d0:00:00:00:00:10
    interval_ms: 20
    flags: true
    services16: [180d, 180f]
    scan_response: {name: Heart-Rate-10, tx_power: 0}
population: {count: 10, seed: 7}
"""
KEYS = ["Timestamp", "Line", "AnchorID", "MAC", "RSSI", "Connectable", "Name", "ManufactorData", "Services",
        "ServiceData"]
PASSWORD = "Pa55-w0rd-x7"
FAST_RETRY = {"TAVIK_MQTT_RETRY_MIN_MS": "50", "TAVIK_MQTT_RETRY_MAX_MS": "300"}


def until(cond, what, timeout=30.0):
    deadline = time.monotonic() + timeout
    while True:
        v = cond()
        if v:
            return v
        if time.monotonic() > deadline:
            pytest.fail(f"{what}: not within {timeout}s")
        time.sleep(0.05)


@pytest.fixture
def broker(procs, tmp_path):
    """Starts mosquitto on a free loopback port (or `port`); with `user`, only
    that user with PASSWORD may connect."""
    count = [0]

    def start(user=None, port=None, conf_extra=()):
        count[0] += 1
        d = tmp_path / f"broker{count[0]}"
        d.mkdir()
        port = port or free_port()
        # Started as root, mosquitto would turn into a user that cannot read the test's files.
        conf = [f"listener {port} 127.0.0.1", "log_dest stderr", "log_type all", "persistence false",
                f"user {getpass.getuser()}"]
        if user:
            subprocess.run(["mosquitto_passwd", "-b", "-c", str(d / "passwd"), user, PASSWORD], check=True,
                           capture_output=True)
            conf += ["allow_anonymous false", f"password_file {d / 'passwd'}"]
        else:
            conf += ["allow_anonymous true"]
        conf += list(conf_extra)
        (d / "mosquitto.conf").write_text("\n".join(conf) + "\n")
        p = procs(["mosquitto", "-c", str(d / "mosquitto.conf")], d, name="mosquitto")
        wait_port(port, 30)
        p.port = port
        return p
    return start


STATES = ("online", "offline", "recovering", "lost")


class Subscriber:
    """A paho client on `#` that keeps every message: the status messages of
    gateways, lines and anchors and the gateways' figures (<gateway>/stats)
    in .status, the others in .all(), retained ones in .retained as well."""

    def __init__(self, port, user=None):
        self.msgs, self.retained, self.status, self.lock = [], [], [], threading.Lock()
        self.c = mqtt.Client()
        if user:
            self.c.username_pw_set(user, PASSWORD)
        self.c.on_message = self._got
        subscribed = threading.Event()
        self.c.on_subscribe = lambda *a: subscribed.set()
        self.c.on_connect = lambda c, *a: c.subscribe("#", qos=1)
        self.c.connect("127.0.0.1", port)
        self.c.loop_start()
        assert subscribed.wait(30), "no SUBACK"

    def _got(self, client, userdata, m):
        with self.lock:
            got = (m.topic, m.payload.decode(), m.qos)
            is_status = m.topic.endswith("/status") and got[1] in STATES or m.topic.endswith("/stats")
            (self.status if is_status else self.msgs).append(got)
            if m.retain:
                self.retained.append((m.topic, m.payload.decode()))

    def all(self):
        with self.lock:
            return list(self.msgs)

    def count(self):
        with self.lock:
            return len(self.msgs)

    def wait_more(self, n, timeout=30.0):
        return until(lambda: len(self.all()) >= n and self.all(), f"{n} messages", timeout)

    def close(self):
        self.c.loop_stop()
        self.c.disconnect()


def rest(port, method, path, body=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        c.request(method, path, body=json.dumps(body) if body is not None else None,
                  headers={"Content-Type": "application/json"})
        r = c.getresponse()
        return r.status, json.loads(r.read())
    finally:
        c.close()


def put_mqtt(g, **kw):
    s = {"enabled": True, "url": "127.0.0.1", "port": 1883, "topic": "BLE", "qos": 0, "user": "", "passwd": ""}
    s.update(kw)
    status, got = rest(g.http, "PUT", "/Mqtt", s)
    assert status == 201, got
    return got


def start_gateway(sim, gateway, env=None):
    s = sim(scenario=SCENARIO)
    g = gateway({"line1": {"url": f"127.0.0.1:{s.port}", "anchors": 2, "scan": True}}, env_extra=env)
    g.up()
    return g


def log_count(g, text):
    return g.proc.stderr().count(text)


def test_records_on_their_topics_and_put_switches_on_over_and_off(sim, gateway, broker):
    a, b = broker(), broker(user="gw")
    g = start_gateway(sim, gateway)
    stream = StreamClient(g.scan)
    g.proc.wait_for("Got incoming Scan Server connection from: " + stream.local)
    sa = Subscriber(a.port)

    put_mqtt(g, port=a.port)
    got = sa.wait_more(200)
    # Every payload is a record of the scan stream, field for field.
    lines = stream.lines_until(lambda ls: len(ls) > 0)
    heart = None
    for topic, payload, qos in got[:200]:
        p = json.loads(payload)
        assert list(p) in (KEYS, KEYS + ["Decoded"]), payload
        prefix, anchor, mac = topic.split("/")
        assert (prefix, anchor, mac, p["Line"]) == ("BLE", p["AnchorID"], p["MAC"], "line1"), topic
        assert anchor in ("line1-01", "line1-02") and qos == 0
        key = (p["Timestamp"], anchor, mac, p["RSSI"])

        def seen(ls):
            return any((r.time, r.anchor, r.addr, r.rssi) == key for r in map(parse, ls))
        lines = stream.lines_until(seen, timeout=30)
        if mac == "d0:00:00:00:00:10" and p["Services"]:
            heart = p
    assert heart is not None, "no record of the heart-rate node"
    assert heart["Connectable"] is True and heart["Services"][:2] == ["180d", "180f"]
    s = scrape_until(g.http, lambda s: value(s, "tavik_mqtt_published_total") >= 200)
    assert value(s, "tavik_mqtt_connected") == 1

    # Another broker, with a password and QoS 1: the first one hears no more.
    sb = Subscriber(b.port, user="gw")
    shown = put_mqtt(g, port=b.port, user="gw", passwd=PASSWORD, qos=1, topic="site/gw")
    assert shown["passwd"] == "********"
    first = sb.wait_more(1)[0]
    # Broker a may still be handing its subscriber what it got before the
    # switch: its count is taken once b has passed on a hundred.
    sb.wait_more(100)
    at_switch = sa.count()
    got = sb.wait_more(sb.count() + 100)
    assert sa.count() == at_switch
    assert all(t.startswith("site/gw/line1-0") and q == 1 for t, _, q in got), got[:3]
    assert first[0].count("/") == 3
    status, m = rest(g.http, "GET", "/Mqtt")
    assert status == 200 and m["passwd"] == "********" and m["user"] == "gw"

    # Off: the broker's connection ends and nothing more arrives while the
    # stream goes on.
    put_mqtt(g, enabled=False, port=b.port)
    scrape_until(g.http, lambda s: value(s, "tavik_mqtt_connected") == 0)
    # What broker b still held for its subscriber arrives meanwhile.
    n = len(stream.lines_until(lambda ls: True))
    stream.lines_until(lambda ls: len(ls) >= n + 300, timeout=30)
    at_off = sb.count()
    stream.lines_until(lambda ls: len(ls) >= n + 600, timeout=30)
    assert sb.count() == at_off
    g.proc.wait_for("MQTT: publishing stopped", stream="stderr")
    assert PASSWORD not in g.proc.stderr() + g.proc.stdout()
    sa.close()
    sb.close()


def test_broker_stopped_and_restarted_is_survived(sim, gateway, broker):
    a = broker()
    g = start_gateway(sim, gateway, env={**FAST_RETRY, "TAVIK_MQTT_QUEUE": "64"})
    put_mqtt(g, port=a.port)
    sub = Subscriber(a.port)
    sub.wait_more(50)
    sub.close()

    a.stop()
    g.proc.wait_for(f"MQTT: lost the broker at 127.0.0.1:{a.port}", stream="stderr", timeout=30)
    # Records go on coming while the broker is away: they are dropped and counted.
    scrape_until(g.http, lambda s: value(s, "tavik_mqtt_dropped_total") > 0 and value(s, "tavik_mqtt_connected") == 0)
    time.sleep(1)  # several reconnect attempts fail meanwhile
    a2 = broker(port=a.port)
    sub = Subscriber(a2.port)
    g.proc.wait_for(f"MQTT: the broker at 127.0.0.1:{a.port} is back", stream="stderr", timeout=30)
    sub.wait_more(50)
    assert log_count(g, "MQTT: lost the broker") == 1
    assert log_count(g, "can't connect") == 0
    assert log_count(g, "is back") == 1
    assert g.proc.p.poll() is None
    sub.close()


def test_wrong_credentials_reported_once_then_right_ones_publish(sim, gateway, broker):
    b = broker(user="gw")
    g = start_gateway(sim, gateway, env=FAST_RETRY)
    put_mqtt(g, port=b.port, user="gw", passwd="not-" + PASSWORD)
    # The broker turns the gateway away again and again; the log says so once.
    until(lambda: b.stderr().count("not authorised") >= 4, "four refused attempts")
    assert log_count(g, "refused the credentials") == 1, g.proc.stderr()
    assert log_count(g, "MQTT:") == 1
    status, m = rest(g.http, "GET", "/Mqtt")
    assert status == 200 and m["passwd"] == "********"

    # Written back as read, the masked password keeps the stored (wrong) one.
    status, _ = rest(g.http, "PUT", "/Mqtt", {**m, "qos": 0})
    assert status == 201
    n = b.stderr().count("not authorised")
    until(lambda: b.stderr().count("not authorised") >= n + 2, "two more refused attempts")

    sub = Subscriber(b.port, user="gw")
    put_mqtt(g, port=b.port, user="gw", passwd=PASSWORD)
    sub.wait_more(20)
    assert log_count(g, "refused the credentials") == 2  # once per settings
    out = g.proc.stderr() + g.proc.stdout()
    assert PASSWORD not in out and "not-" + PASSWORD not in out
    sub.close()


def mqtt_section(**keys):
    """The configuration file's Mqtt section; JSON scalars are YAML."""
    keys = {"enabled": True, "url": "127.0.0.1", "topic": "BLE", "qos": 0, **keys}
    return "Mqtt:\n" + "".join(f"  {k}: {json.dumps(v)}\n" for k, v in keys.items())


def put(port, body):
    """PUT /Mqtt; returns the status, the body and the Tavik-Kept header."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        c.request("PUT", "/Mqtt", body=json.dumps(body), headers={"Content-Type": "application/json"})
        r = c.getresponse()
        return r.status, json.loads(r.read()), r.getheader("Tavik-Kept")
    finally:
        c.close()


def on_topic(sub, prefix, n):
    return until(lambda: len([m for m in sub.all() if m[0].startswith(prefix)]) >= n and sub.all(),
                 f"{n} messages under {prefix}", timeout=scaled(30))


def test_settings_from_the_file_kept_by_the_console(sim, console, broker, tmp_path):
    b = broker(user="gw")
    s = sim(scenario=SCENARIO)
    d = tmp_path / "kept"
    d.mkdir()
    ports = write_gateway_config(d, {"line1": {"url": f"127.0.0.1:{s.port}", "anchors": 2, "scan": True}})
    with open(d / "Tavik-Server.yaml", "a") as f:
        f.write(mqtt_section(port=b.port, user="gw", passwd=PASSWORD, gateway="gw1", clientid="site-gw1",
                             cleansession=False))
    t = console(None, d=d, ports=ports)
    wait_port(t.http, 30)
    sub = Subscriber(b.port, user="gw")
    # Publishing from the start, as the file says, with its client id and a persistent session.
    on_topic(sub, "BLE/line1-0", 20)
    assert "as site-gw1 (p2, c0" in b.stderr()
    status, m = rest(t.http, "GET", "/Mqtt")
    assert m == {"enabled": True, "passwd": "********", "port": b.port, "qos": 0, "topic": "BLE",
                 "url": "127.0.0.1", "user": "gw"}

    # Without passwd (as in either mode) the stored one stays: the broker,
    # which requires it, takes the gateway under the new topic.
    body = {k: v for k, v in m.items() if k != "passwd"}
    status, shown, kept = put(t.http, {**body, "topic": "site"})
    assert (status, shown["passwd"], kept) == (201, "********", "no")
    on_topic(sub, "site/line1-0", 20)

    command(t, "Y", "Configfile: Tavik-Server.yaml written!")
    path = d / "Tavik-Server.yaml"
    written = yaml.safe_load(path.read_text())["mqtt"]
    assert {k: written[k] for k in ("enabled", "passwd", "port", "topic", "user", "clientid", "cleansession",
                                    "gateway")} == {"enabled": True, "passwd": PASSWORD, "port": b.port,
                                                    "topic": "site", "user": "gw", "clientid": "site-gw1",
                                                    "cleansession": False, "gateway": "gw1"}
    assert oct(path.stat().st_mode & 0o777) == "0o600"
    # The same settings again are what the file holds.
    assert put(t.http, {**body, "topic": "site"})[2] == "yes"
    assert PASSWORD not in t.screen()

    command(t, "q", "")
    assert t.status() == 0
    again = console(None, d=d, ports=ports)
    wait_port(again.http, 30)
    until(lambda: b.stderr().count("as site-gw1 (p2, c0") >= 2, "the restarted gateway at the broker",
          timeout=scaled(30))
    n = len([x for x in sub.all() if x[0].startswith("site/line1-0")])
    on_topic(sub, "site/line1-0", n + 20)
    assert "unknown key" not in again.screen()
    sub.close()


def said(sub, payload, topic="BLE/gw1/status", retained=False):
    """How often `payload` came on `topic` (only as retained ones, with `retained`)."""
    with sub.lock:
        got = list(sub.retained) if retained else [(t, p) for t, p, _ in sub.status]
    return got.count((topic, payload))


def test_last_will_when_killed_and_online_retained_after_restart(gateway, broker):
    b = broker()
    section = mqtt_section(port=b.port, gateway="gw1")
    start = lambda: gateway({}, env_extra=FAST_RETRY, more=section)  # noqa: E731
    g = start()
    sub = Subscriber(b.port)
    until(lambda: said(sub, "online"), "online", timeout=scaled(30))
    # A late subscriber is told at once that the gateway is up.
    late = Subscriber(b.port)
    until(lambda: said(late, "online", retained=True), "online retained", timeout=scaled(30))
    late.close()

    g.proc.p.kill()
    g.proc.wait()
    until(lambda: said(sub, "offline"), "the last will", timeout=scaled(30))
    late = Subscriber(b.port)
    until(lambda: said(late, "offline", retained=True), "offline retained", timeout=scaled(30))
    late.close()

    g = start()
    until(lambda: said(sub, "online") == 2, "online again", timeout=scaled(30))
    late = Subscriber(b.port)
    until(lambda: said(late, "online", retained=True), "online retained again", timeout=scaled(30))
    # Switched off politely (no last will then): "offline" said and kept.
    wait_port(g.http, 30)  # MQTT may be up before HTTP
    put_mqtt(g, enabled=False, port=b.port)
    until(lambda: said(sub, "offline") == 2, "offline on switching off", timeout=scaled(30))
    late.close()
    late = Subscriber(b.port)
    until(lambda: said(late, "offline", retained=True), "offline retained again", timeout=scaled(30))
    late.close()
    sub.close()


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_ca(d, name):
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
            "-subj", f"/CN={name}", "-keyout", f"{name}.key", "-out", f"{name}.crt", cwd=d)


def make_cert(d, ca, name, san):
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", f"/CN={name}",
            "-keyout", f"{name}.key", "-out", f"{name}.csr", cwd=d)
    (d / f"{name}.ext").write_text(f"subjectAltName={san}\n" if san else "basicConstraints=CA:FALSE\n")
    openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.crt", "-CAkey", f"{ca}.key", "-CAcreateserial",
            "-days", "2", "-extfile", f"{name}.ext", "-out", f"{name}.crt", cwd=d)


@pytest.fixture
def certs(tmp_path):
    d = tmp_path / "certs"
    d.mkdir()
    make_ca(d, "ca")
    make_ca(d, "other")
    make_cert(d, "ca", "server", "IP:127.0.0.1")
    make_cert(d, "ca", "elsewhere", "IP:127.0.0.2")
    make_cert(d, "ca", "client", None)
    return d


# Broker certificate, whether it asks for a client certificate, the gateway's
# TLS settings, and what the gateway's log then says (None: publishing).
TLS_CASES = [
    ("server", False, {"cafile": "ca.crt"}, None),
    ("server", False, {"cafile": "other.crt"}, "certificate verify failed"),
    ("server", False, {}, "certificate verify failed"),  # the system's store knows not the test's CA
    ("elsewhere", False, {"cafile": "ca.crt"}, "certificate verify failed"),
    ("elsewhere", False, {"cafile": "ca.crt", "verifyname": False}, None),
    ("server", True, {"cafile": "ca.crt", "certfile": "client.crt", "keyfile": "client.key"}, None),
    ("server", True, {"cafile": "ca.crt"}, "can't connect to the broker"),
]


@pytest.mark.parametrize("cert,require,settings,refused", TLS_CASES)
def test_tls_certificates_and_the_server_name_check(gateway, broker, certs, cert, require, settings, refused):
    tls_port = free_port()
    b = broker(conf_extra=[f"listener {tls_port} 127.0.0.1", f"cafile {certs / 'ca.crt'}",
                           f"certfile {certs / (cert + '.crt')}", f"keyfile {certs / (cert + '.key')}",
                           f"require_certificate {'true' if require else 'false'}"])
    keys = {k: (str(certs / v) if k.endswith("file") else v) for k, v in settings.items()}
    sub = Subscriber(b.port)
    g = gateway({}, env_extra=FAST_RETRY,
                more=mqtt_section(url="mqtts://127.0.0.1", port=tls_port, gateway="tls1", **keys))
    if refused is None:
        until(lambda: said(sub, "online", topic="BLE/tls1/status"), "online over TLS", timeout=scaled(30))
        if settings.get("verifyname") is False:
            assert "not checking that the certificate of the broker" in g.proc.stderr()
    else:
        g.proc.wait_for(refused, stream="stderr", timeout=30)
        wait_port(g.http, 30)
        assert not said(sub, "online", topic="BLE/tls1/status")
        # Refused again and again, and said once.
        until(lambda: b.stderr().count(f"on port {tls_port}") >= 3, "three attempts", timeout=scaled(30))
        assert g.proc.stderr().count("MQTT:") == 1, g.proc.stderr()
    sub.close()


# The keys Home Assistant's MQTT discovery documentation lists for a sensor
# and a binary sensor (and their availability and device mappings) that these
# configs may use.
SENSOR_KEYS = {"name", "unique_id", "state_topic", "value_template", "availability_topic", "device",
               "device_class", "unit_of_measurement", "state_class", "entity_category"}
BINARY_KEYS = {"name", "unique_id", "state_topic", "value_template", "availability_topic", "device",
               "device_class", "payload_on", "payload_off", "entity_category"}
DEVICE_KEYS = {"identifiers", "connections", "name", "model"}
DISCOVERY = """anchors: 2
nodes:
  - {address: d0:0d:00:00:00:05, interval_ms: 40, anchors: [1],
     bthome: {temperature: 21.3, humidity: 54.1, battery: 87, door: true, motion: false}}
  - {address: d0:0d:00:00:00:06, interval_ms: 40, anchors: [2], bthome: {temperature: 18.5}}
  - {address: d0:0d:00:00:00:07, interval_ms: 40, anchors: [1],
     eddystone: {frame: url, url: "https://www.example.com/t", power: -20}}
"""
NODE = "homeassistant/{}/tavik_d00d0000000{}/{}/config"
GW = "homeassistant/sensor/tavik_gw_gw1/{}/config"
# Config topic, then what its template reads from its state topic (a
# callable: a check of it), its device class and its unit.
DISCOVERED = [
    (NODE.format("sensor", 5, "temperature"), 21.3, "temperature", "°C"),
    (NODE.format("sensor", 5, "humidity"), 54.1, "humidity", "%"),
    (NODE.format("sensor", 5, "battery"), 87, "battery", "%"),
    (NODE.format("binary_sensor", 5, "door"), "ON", "door", None),
    (NODE.format("binary_sensor", 5, "motion"), "OFF", "motion", None),
    (NODE.format("sensor", 6, "temperature"), 18.5, "temperature", "°C"),
    (NODE.format("sensor", 7, "url"), "https://www.example.com/t", None, None),  # text
    (NODE.format("sensor", 7, "power"), -20, "signal_strength", "dBm"),  # a beacon's, not watts
] + [(NODE.format("sensor", n, "rssi"), lambda v: isinstance(v, int) and v < 0, "signal_strength", "dBm")
     for n in (5, 6, 7)] + [
    (NODE.format("sensor", 5, "anchor"), "line1-01", None, None),
    (NODE.format("sensor", 6, "anchor"), "line1-02", None, None),
    (NODE.format("sensor", 7, "anchor"), "line1-01", None, None),
    (GW.format("records_per_second"), lambda v: v > 0, None, "records/s"),
    (GW.format("last_report_age"), lambda v: 0 <= v < 30, "duration", "s"),
    (GW.format("line1_state"), "online", None, None),
    (GW.format("line1-01_state"), "online", None, None),
    (GW.format("line1-02_state"), "online", None, None),
]


def template_value(payload, tmpl):
    """What the config's template reads from a state payload: none, the
    payload itself; `{{ value_json.A.B }}` or `{{ value_json.A[0].B }}`, that
    member; `{{ 'ON' if value_json.A.B else 'OFF' }}`, ON or OFF."""
    if tmpl is None:
        return payload
    m = re.fullmatch(r"\{\{ (?:'ON' if )?value_json\.([\w.\[\]]+)(?: else 'OFF')? \}\}", tmpl)
    assert m, tmpl
    v = json.loads(payload)
    for part in m.group(1).split("."):
        name, _, index = part.partition("[")
        v = v[name]
        if index:
            v = v[int(index.rstrip("]"))]
    if "'ON' if" in tmpl:
        return "ON" if v else "OFF"
    return v


def every_message(sub):
    with sub.lock:
        return [(t, p) for t, p, _ in sub.msgs + sub.status]


def test_discovery_configs_as_documented_then_emptied_for_silent_nodes(sim, gateway, broker):
    b = broker()
    s = sim("--control-port", "0", scenario=DISCOVERY)
    g = gateway({"line1": {"url": f"127.0.0.1:{s.port}", "anchors": 2, "scan": True}},
                env_extra={**FAST_RETRY, "TAVIK_ANCHOR_SILENCE_MS": "0"},
                more=mqtt_section(port=b.port, gateway="gw1", discovery=True, expireafter=2, statsinterval=1))
    sub = Subscriber(b.port)
    want = {topic for topic, *_ in DISCOVERED}

    def configs():
        return {t: p for t, p in sub.retained + every_message(sub) if t.startswith("homeassistant/") and p}
    got = until(lambda: want <= set(configs()) and configs(), "every node's configs", timeout=scaled(30))
    assert set(got) == want, sorted(set(got) ^ want)
    ids = set()
    for topic, read, device_class, unit in DISCOVERED:
        c = json.loads(got[topic])
        keys = BINARY_KEYS if "/binary_sensor/" in topic else SENSOR_KEYS
        assert set(c) <= keys and {"name", "unique_id", "state_topic", "device"} <= set(c), c
        assert set(c["device"]) <= DEVICE_KEYS, c
        assert c["availability_topic"] == "BLE/gw1/status"
        assert (c.get("device_class"), c.get("unit_of_measurement")) == (device_class, unit), topic
        node = topic.split("/")[2]
        assert c["device"]["identifiers"] == [node]
        if not node.startswith("tavik_gw_"):
            mac = ":".join(node[6 + i:8 + i] for i in range(0, 12, 2))
            assert c["state_topic"] == f"BLE/node/{mac}" and c["device"]["connections"] == [["mac", mac]]
        if "/binary_sensor/" in topic:
            assert (c["payload_on"], c["payload_off"]) == ("ON", "OFF")
        ids.add(c["unique_id"])
        # The template reads the value from what the state topic carries.
        state = until(lambda: [p for t, p in every_message(sub) + sub.retained if t == c["state_topic"]],
                      f"a state on {c['state_topic']}", timeout=scaled(30))[-1]
        v = template_value(state, c.get("value_template"))
        assert read(v) if callable(read) else v == read, (topic, v)
    assert len(ids) == len(got)
    # The state is retained: a late subscriber sees every node at once.
    late = Subscriber(b.port)
    until(lambda: {t for t, _ in late.retained if t.startswith("BLE/node/")} >= {f"BLE/node/d0:0d:00:00:00:0{n}"
                                                                                 for n in (5, 6, 7)},
          "retained node states", timeout=scaled(30))
    late.close()

    def emptied():
        return {t for t, p in every_message(sub) if t.startswith("homeassistant/") and p == ""}
    # The second node falls silent (its only anchor does): its configs are
    # emptied, the others' stay.
    assert s.command("silence 2 hold") == "ok"
    second = {t for t in want if "d00d00000006" in t}
    until(lambda: second <= emptied(), "the second node's configs emptied", timeout=scaled(30))
    assert emptied() == second
    # Then every node: nothing is heard, and they go all the same.
    assert s.command("silence 1 hold") == "ok"
    nodes = {t for t in want if "tavik_gw_" not in t}
    until(lambda: nodes <= emptied(), "every node's configs emptied", timeout=scaled(30))
    assert not any(t in emptied() for t in want - nodes), "the gateway's device stays"
    sub.close()


def states(sub, topic):
    with sub.lock:
        return [p for t, p, _ in sub.status if t == topic]


def retained_state(sub, topic):
    with sub.lock:
        got = [p for t, p in sub.retained if t == topic]
    return got[-1] if got else None


UNITS = ["line1", "line1-01", "line1-02"]
# What is done to the line, how its units' states then go (what comes on
# each unit's status topic after it), and what the gateway's log then says.
STATE_CASES = [
    ("bridge drops", {"line1": ["lost", "recovering", "online"], "line1-01": ["lost", "recovering", "online"],
                      "line1-02": ["lost", "recovering", "online"]}, "\nLine: line1 is back\n"),
    ("anchor 2 reboots", {"line1": [], "line1-01": [], "line1-02": ["recovering", "online"]},
     "\nline1-02: anchor recovered\n"),
]


@pytest.mark.parametrize("action,changes,done", STATE_CASES, ids=[c[0] for c in STATE_CASES])
def test_line_and_anchor_states_on_their_status_topics(sim, gateway, broker, action, changes, done):
    b = broker()
    s = sim("--control-port", "0", "--flood-rate", "100", scenario="anchors: 2\n")
    g = gateway({"line1": {"url": f"127.0.0.1:{s.port}", "anchors": 2, "scan": True}},
                env_extra={**FAST_RETRY, "TAVIK_RETRY_MIN_MS": "200", "TAVIK_RETRY_MAX_MS": "1000",
                           "TAVIK_ANCHOR_SILENCE_MS": "0", "TAVIK_ANCHOR_PROBE_MS": "0"},
                more=mqtt_section(port=b.port, gateway="gw1"))
    g.up(timeout=scaled(30))
    sub = Subscriber(b.port)
    topic = {u: f"BLE/gw1/{u}/status" for u in UNITS}
    # Up: every unit online, and kept so for late subscribers.
    until(lambda: all(retained_state(sub, t) == "online" or states(sub, t)[-1:] == ["online"]
                      for t in topic.values()), "every unit online", timeout=scaled(30))
    late = Subscriber(b.port)
    until(lambda: all(retained_state(late, t) == "online" for t in topic.values()), "online retained",
          timeout=scaled(30))
    late.close()

    mark = {u: len(states(sub, t)) for u, t in topic.items()}
    if action == "bridge drops":
        s.signal(signal.SIGUSR1)
    else:
        assert s.command("reboot 2") == "ok 1"
    g.proc.wait_for(done, timeout=scaled(30))
    for u, want in changes.items():
        if want:
            until(lambda: states(sub, topic[u])[mark[u]:] == want, f"{u}: {want}", timeout=scaled(30))
    # Nothing more, once the line is through: the units untouched said nothing.
    scrape_until(g.http, lambda x: value(x, "tavik_mqtt_connected") == 1)
    late = Subscriber(b.port)
    until(lambda: all(retained_state(late, t) == "online" for t in topic.values()), "online again",
          timeout=scaled(30))
    late.close()
    assert {u: states(sub, t)[mark[u]:] for u, t in topic.items()} == changes

    # A gateway that stops says its lines and anchors are gone, not online.
    g.proc.signal(signal.SIGINT)
    g.proc.wait(timeout=scaled(30))
    until(lambda: said(sub, "offline", topic="BLE/gw1/status"), "offline", timeout=scaled(30))
    assert "Received DISCONNECT from tavik-gw1" in b.stderr(), "a goodbye, not the last will"
    late = Subscriber(b.port)
    until(lambda: {retained_state(late, t) for t in topic.values()} == {"lost"}, "lost retained",
          timeout=scaled(30))
    late.close()
    sub.close()
