"""Sensor values decoded from the advertising data: nodes of each format
(iBeacon, Eddystone UID/URL/TLM, BTHome plain and encrypted, Ruuvi 5, the 7b 01
sensor) heard through Tavik-Sim, their `Decoded` object checked in the MQTT
payload and in GET /scan's events, beside the raw fields, which stay."""
import json

from conftest import free_ports, scaled
from rig import gateway, sim, write_gateway_config  # noqa: F401 (fixtures)
from test_mqtt import Subscriber, broker, put_mqtt, until  # noqa: F401 (fixture)
from test_scan_sse import SseClient

KEYS = ["Timestamp", "Line", "AnchorID", "MAC", "RSSI", "Connectable", "Name", "ManufactorData", "Services",
        "ServiceData"]
KEY = "231d39c1d7cc1ab1aee224cd096db932"
# The BTHome documentation's encryption example: 25.06 °C and 50.55 % under KEY from this address.
SEALED = "41a47266c95f730011223378237214"

SCENARIO = f"""anchors: 2
nodes:
  - {{address: d0:0d:00:00:00:01, interval_ms: 40, connectable: false,
     beacon: {{uuid: e2c56db5-dffb-48d2-b060-d0f5a71096e0, major: 1, minor: 2, power: -59}}}}
  - {{address: d0:0d:00:00:00:02, interval_ms: 40, connectable: false,
     eddystone: {{frame: uid, namespace: 8b0ca750e7a1e3f2fa93, instance: 000000000002, power: -25}}}}
  - {{address: d0:0d:00:00:00:03, interval_ms: 40, connectable: false,
     eddystone: {{frame: url, url: "https://www.example.com/t", power: -20}}}}
  - {{address: d0:0d:00:00:00:04, interval_ms: 40, connectable: false,
     eddystone: {{frame: tlm, voltage: 3.1, temperature: 22.25, count: 1000, uptime: 360.5}}}}
  - {{address: d0:0d:00:00:00:05, interval_ms: 40, flags: true,
     bthome: {{temperature: 21.3, humidity: 54.1, battery: 87}}}}
  - {{address: 54:48:e6:8f:80:a5, interval_ms: 40, service_data: [{{uuid: fcd2, data: "{SEALED}"}}]}}
  - {{address: d0:0d:00:00:00:07, interval_ms: 40, service_data: [{{uuid: fcd2, data: "{SEALED}"}}]}}
  - {{address: d0:0d:00:00:00:08, interval_ms: 40, flags: true,
     ruuvi: {{temperature: -4.5, humidity: 81.25, pressure: 99875, voltage: 2.95, tx_power: 4, movement: 3,
             sequence: 77}}}}
  - {{address: d0:0d:00:00:00:09, interval_ms: 40, flags: true,
     sensor: {{handle: 3, unit: CEL, name: outside, value: 21.5, step: 0}}}}
  - {{address: d0:0d:00:00:00:0a, interval_ms: 40, name: Plain, services16: [180f]}}
"""

WANT = {
    "d0:0d:00:00:00:01": {"Format": "ibeacon", "uuid": "e2c56db5-dffb-48d2-b060-d0f5a71096e0", "major": 1,
                          "minor": 2, "power": -59},
    "d0:0d:00:00:00:02": {"Format": "eddystone-uid", "namespace": "8b0ca750e7a1e3f2fa93",
                          "instance": "000000000002", "power": -25},
    "d0:0d:00:00:00:03": {"Format": "eddystone-url", "url": "https://www.example.com/t", "power": -20},
    "d0:0d:00:00:00:04": {"Format": "eddystone-tlm", "voltage": 3.1, "temperature": 22.25, "count": 1000,
                          "uptime": 360.5},
    "d0:0d:00:00:00:05": {"Format": "bthome", "temperature": 21.3, "humidity": 54.1, "battery": 87},
    "54:48:e6:8f:80:a5": {"Format": "bthome", "temperature": 25.06, "humidity": 50.55, "counter": 857870592},
    "d0:0d:00:00:00:08": {"Format": "ruuvi", "temperature": -4.5, "humidity": 81.25, "pressure": 99875,
                          "voltage": 2.95, "tx_power": 4, "movement": 3, "sequence": 77,
                          "mac": "d0:0d:00:00:00:08"},
    "d0:0d:00:00:00:09": {"Format": "quib", "handle": 3, "name": "outside", "temperature": 21.5},
}
# No format (a plain node), and an encrypted frame from an address without a key.
UNDECODED = {"d0:0d:00:00:00:0a", "d0:0d:00:00:00:07"}


def start(sim, gateway, tmp_path):
    s = sim(scenario=SCENARIO)
    ports = free_ports(4)
    lines = {"line1": {"url": f"127.0.0.1:{s.port}", "anchors": 2, "scan": True}}
    d = tmp_path / "config"
    d.mkdir()
    write_gateway_config(d, lines, ports=ports)
    text = (d / "Tavik-Server.yaml").read_text() + f"bthome:\n  \"54:48:E6:8F:80:A5\": {KEY}\n"
    g = gateway(lines, ports=ports, files={"Tavik-Server.yaml": text})
    g.up()
    return g


def check(records, where):
    """Every record of the nodes above: the raw fields first, as before; Decoded as WANT has it."""
    seen = {}
    for r in records:
        mac = r["MAC"]
        if mac in WANT:
            assert list(r) == KEYS + ["Decoded"], f"{where}: {r}"
            assert r["Decoded"] == WANT[mac], f"{where}: {r}"
            seen[mac] = r
        elif mac in UNDECODED:
            assert list(r) == KEYS, f"{where}: {r}"
            seen[mac] = r
    return seen


def test_decoded_values_over_mqtt_scan_stream_and_observations(sim, gateway, broker, tmp_path):
    b = broker()
    g = start(sim, gateway, tmp_path)
    sse = SseClient(g.http)
    obs = SseClient(g.http, path="/observations")
    sub = Subscriber(b.port)
    try:
        put_mqtt(g, port=b.port)
        everyone = set(WANT) | UNDECODED
        sse.wait(lambda c: set(check(c.records(), "GET /scan")) >= everyone, timeout=scaled(30),
                 what="a record of every node on GET /scan")
        # An observation carries the same object.
        obs.wait(lambda c: {o["MAC"]: o.get("Decoded") for o in c.records()}.items()
                 >= {m: WANT.get(m) for m in everyone}.items(), timeout=scaled(30),
                 what="an observation of every node with its decoded values")
        until(lambda: set(check([json.loads(p) for _, p, _ in sub.all()], "MQTT")) >= everyone,
              "a record of every node over MQTT", timeout=scaled(30))
        # The raw fields keep their text: the beacon's data is still there as hex.
        beacon = check(sse.records(), "GET /scan")["d0:0d:00:00:00:01"]
        assert beacon["ManufactorData"] == "4c000215e2c56db5dffb48d2b060d0f5a710" "96e000010002c5"
        sealed = check(sse.records(), "GET /scan")["54:48:e6:8f:80:a5"]
        assert sealed["ServiceData"] == [{"UUID": "fcd2", "Data": SEALED}]
    finally:
        sse.close()
        obs.close()
        sub.close()
