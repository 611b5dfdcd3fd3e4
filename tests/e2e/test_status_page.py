"""The status page in a real browser (headless Chromium through Selenium)
against the gateway and Tavik-Sim running the demo: every anchor listed with
its state, live records, the MAC and anchor filters, the node table and its
search, a node's view with its chart, an anchor's scan switch and capture,
pausing the live records, a phone's width, a gateway that stops answering, and
authenticated mode with its token dialog, the reader token, then the writer token."""
import datetime
import json
import os
import re
import signal
import time

import pytest
# python3-selenium, chromium and chromium-driver come from scripts/setup.sh.
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from conftest import SOURCE, binary, scaled
from rig import gateway, sim  # noqa: F401 (fixtures)
from test_rest import call
from test_mqtt import broker, put_mqtt  # noqa: F401 (fixture)
from test_rest_auth import keys  # noqa: F401 (fixture)

DEMO_ANCHORS = [f"line1-0{n}" for n in range(1, 5)] + ["line2-01", "line2-02"]
HEART_RATE = "d0:00:00:00:00:10"  # a demo node heard by every anchor, four times a second


@pytest.fixture
def demo(procs, tmp_path, gateway):
    """Starts the demo: its simulator on free TCP and UDP ports, and the
    gateway with the demo's two lines; returns a function that takes the
    gateway's further arguments and returns the gateway, brought up."""
    def start(**kw):
        p = procs([binary("Tavik-Sim"), "--scenario", str(SOURCE / "config/demo/sim.yaml"), "--tcp-port", "0",
                   "--udp-port", "0", "--listen", "127.0.0.1"], tmp_path, name="demo-sim")
        m = re.search(r"tcp port (\d+), udp port (\d+)", p.wait_for("udp port "))
        tcp, udp = m.group(1), m.group(2)
        g = gateway({"line1": {"url": f"127.0.0.1:{tcp}", "anchors": 4, "scan": True},
                     "line2": {"url": f"127.0.0.1:{udp}", "anchors": 2, "udp": True, "scan": True,
                               "advertise": True}}, **kw)
        g.up(60)
        g.sim = p
        return g
    return start


def start_browser(width=1280, height=800, env=None):
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"):
        opts.add_argument(a)
    d = webdriver.Chrome(service=Service("/usr/bin/chromedriver", env=env), options=opts)
    d.set_page_load_timeout(60)
    size(d, width, height)
    return d


def size(d, width, height):
    """The viewport's size (a window cannot be made as narrow as a phone)."""
    d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                      {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": width < 700})


@pytest.fixture
def browser():
    d = start_browser()
    yield d
    d.quit()


def press(browser, anchor, label=None):
    """Clicks the scan switch of `anchor` (showing `label`, when given): found and
    clicked again when a redraw of the table replaced it in between."""
    def attempt():
        b = anchor_row_button(browser, anchor)
        if label is not None and b.text != label:
            return False
        b.click()
        return True
    until(f"a click on the scan switch of {anchor}", attempt)


def until(what, check, timeout=30.0):
    """Waits for `check()` to give a true value and returns it."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            got = check()
            if got:
                return got
        except Exception as e:  # the page redraws its tables under the reader
            last = e
        time.sleep(0.05)
    pytest.fail(f"{what}: not within {timeout}s ({last!r})")


# The page redraws its tables several times a second: they are read in one
# script each, between two redraws.
def anchor_row(d, anchor):
    """Cells of an anchor's row by their class."""
    cells = d.execute_script("""
        const row = document.querySelector('#anchors tr[data-anchor="' + arguments[0] + '"]');
        if (!row) return null;
        const cells = {};
        for (const c of row.cells) for (const cls of c.classList) if (!(cls in cells)) cells[cls] = c.textContent;
        return cells;""", anchor)
    assert cells is not None, f"no row of {anchor}"
    return cells


def rows(d):
    """(MAC, anchor) of every record row shown."""
    return [tuple(r) for r in d.execute_script(
        "return Array.from(document.querySelectorAll('#records tbody tr'), r => [r.dataset.mac, r.dataset.anchor]);")]


def heard(d, anchor):
    return int(anchor_row(d, anchor)["heard"])


def set_filter(d, **values):
    for name in ("mac", "name", "anchor", "rssi", "interval"):
        box = d.find_element(By.ID, "f-" + name)
        box.clear()
        if name in values:
            box.send_keys(values[name])
    d.find_element(By.ID, "f-apply").click()


def only(d, want):
    """True once rows are shown and every one passes `want`."""
    got = rows(d)
    return got and all(want(mac, anchor) for mac, anchor in got)


def test_the_page_lists_the_demo_shows_live_records_and_filters_them(demo, browser):
    g = demo()
    browser.get(f"http://127.0.0.1:{g.http}/")
    # How soon they come (about 2 s at most on a quiet machine) is measured by bench/web/page_bench.py.
    until("live records", lambda: rows(browser))

    def demo_listed():
        got = {a: anchor_row(browser, a) for a in DEMO_ANCHORS}
        return all(c["state"] == "ready" and c["scanning"] == "on" for c in got.values()) and got
    cells = until("every demo anchor ready and scanning", demo_listed)
    assert [cells[a]["advertising"] for a in DEMO_ANCHORS] == ["off"] * 4 + ["on"] * 2
    assert [r.get_attribute("data-line") for r in browser.find_elements(By.CSS_SELECTOR, "#anchors tr.line")] == \
        ["line1", "line2"]
    # The header: the build, how long it has been up, the broker link (none set).
    assert re.fullmatch(r"version V1\.0 \(\d\d\.\d\d\.\d{4}\)", browser.find_element(By.ID, "version").text)
    assert re.fullmatch(r"up \d+ (s|min \d+ s)", browser.find_element(By.ID, "uptime").text)
    assert browser.find_element(By.ID, "mqtt").text == "MQTT off"
    until("records per second of every anchor", lambda: all(int(anchor_row(browser, a)["rate"] or 0) > 0
                                                            for a in DEMO_ANCHORS))
    # Each anchor's small chart of its records/s: a point a status poll.
    until("two points in every anchor's records/s chart", lambda: all(len(browser.execute_script(
        "return document.querySelector(arguments[0]).getAttribute('points')",
        f'#anchors tr[data-anchor="{a}"] td.rate polyline').split()) >= 2 for a in DEMO_ANCHORS))
    # Connection slots: none in use, the free ones unknown until a controller refuses a link.
    assert [anchor_row(browser, a)["slots"] for a in DEMO_ANCHORS] == ["0 / ?"] * len(DEMO_ANCHORS)

    set_filter(browser, mac=HEART_RATE.upper())
    until("rows of the one MAC only", lambda: only(browser, lambda mac, _: mac == HEART_RATE))
    set_filter(browser, mac="c1:7b:01")
    until("rows of the MAC prefix only", lambda: only(browser, lambda mac, _: mac.startswith("c1:7b:01:")))
    set_filter(browser, anchor="line2-02")
    until("rows of line2-02 only", lambda: only(browser, lambda _, anchor: anchor == "line2-02"))
    set_filter(browser, anchor="line1-3,line2-01", mac=HEART_RATE)
    until("rows of the MAC from two anchors", lambda: only(
        browser, lambda mac, anchor: mac == HEART_RATE and anchor in ("line1-03", "line2-01")) and
        {a for _, a in rows(browser)} == {"line1-03", "line2-01"})

    # A refused filter is said so; clearing brings every record back.
    set_filter(browser, mac="zz:top")
    until("the refusal", lambda: "refused" in browser.find_element(By.ID, "message").text)
    browser.find_element(By.ID, "f-clear").click()
    until("every MAC again", lambda: len({m for m, _ in rows(browser)}) > 5)

    # The node table: one line per anchor that hears the node, in the long
    # form of the anchor table, each anchor once.
    def node_row():
        name, lines = browser.execute_script(
            "const r = document.querySelector('#nodes tr[data-mac=\"' + arguments[0] + '\"]');"
            "return r ? [r.cells[1].textContent,"
            " Array.from(r.querySelectorAll('td.per-anchor div'), d => d.textContent)]"
            " : [null, null];", HEART_RATE)
        if not lines:
            return None
        found = [re.fullmatch(r"(line[12]-\d\d) -?\d+ dBm at \d\d:\d\d:\d\d\.\d{3}", x) for x in lines]
        assert all(found), lines
        anchors = [m.group(1) for m in found]
        assert len(anchors) == len(set(anchors)) and set(anchors) <= set(DEMO_ANCHORS), lines
        return name if len(anchors) >= 4 else None
    assert until("sightings of the heart-rate node per anchor", node_row) == "Heart-Rate-10"

    # Its nearest anchor, from the node's anchor view, with the smoothed RSSI:
    # the one the gateway names (read until the page's poll and ours agree,
    # since the nearest may move between them).
    def nearest_shown():
        shown = browser.execute_script(
            "const r = document.querySelector('#nodes tr[data-mac=\"' + arguments[0] + '\"]');"
            "return r ? r.cells[3].textContent : '';", HEART_RATE)
        if not shown:
            return None
        assert re.fullmatch(r"line[12]-0\d, -\d+ dBm", shown), shown
        anchor = shown.split(",")[0]
        assert anchor in DEMO_ANCHORS, shown
        status, _, body, _ = call(g.http, "GET", f"/Node/{HEART_RATE}/Anchors")
        assert status == 200, body
        return anchor if json.loads(body)["Nearest"] == anchor else None
    assert until("the heart-rate node's nearest anchor", nearest_shown) in DEMO_ANCHORS


def test_the_scan_switch_stops_and_restarts_an_anchors_records(demo, browser):
    g = demo()
    browser.get(f"http://127.0.0.1:{g.http}/")
    until("records of line1-01 and line1-02", lambda: heard(browser, "line1-01") > 0 and heard(browser, "line1-02") > 0)

    # A status redraw updates the switches in place: one found before it is
    # still the one shown (a replaced switch would lose a click under way).
    switch = anchor_row_button(browser, "line1-01")
    seen = browser.find_element(By.ID, "status-age").text
    until("a status redraw", lambda: browser.find_element(By.ID, "status-age").text != seen)
    assert switch.text == "Stop scan"

    def click(anchor, label):
        press(browser, anchor, label)

    click("line1-01", "Stop scan")
    until("line1-01 shown not scanning", lambda: anchor_row(browser, "line1-01")["scanning"] == "off")
    # Records on their way when it stopped may still come; then none do, while
    # the other anchor of the line goes on.
    other = heard(browser, "line1-02")
    until("line1-02 going on", lambda: heard(browser, "line1-02") >= other + 30)
    stopped = heard(browser, "line1-01")
    other = heard(browser, "line1-02")
    until("line1-02 going on further", lambda: heard(browser, "line1-02") >= other + 60)
    assert heard(browser, "line1-01") == stopped
    status = json.loads(call(g.http, "GET", "/status")[2])
    assert [a["scanning"] for a in status["lines"][0]["anchors"]] == [False, True, True, True]

    click("line1-01", "Start scan")
    until("line1-01 shown scanning", lambda: anchor_row(browser, "line1-01")["scanning"] == "on")
    until("records of line1-01 again", lambda: heard(browser, "line1-01") > stopped + 10)
    assert "Anchor: line1-01 is scanning!" in browser.find_element(By.ID, "message").text


def anchor_row_button(d, anchor):
    return d.find_element(By.CSS_SELECTOR, f'#anchors tr[data-anchor="{anchor}"] button.scan-toggle')


def enter_token(browser, token):
    until("the token dialog", lambda: "open" in browser.find_element(By.ID, "token-dialog").get_attribute("class"))
    browser.find_element(By.ID, "token-input").send_keys(token)
    browser.find_element(By.ID, "token-save").click()


def test_a_refusal_of_the_token_replaced_meanwhile_does_not_ask_again(demo, browser, keys):
    g = demo(args=["--server.jwt"], files={"ecprivatekey.pem": keys["ours"].read_bytes()})
    reader = re.search(r"Reader token (\S+)", (g.dir / "Tavik-Server.tokens").read_text()).group(1)
    # Slow answers: the refusals of the page's first requests, made without a
    # token, are still on their way when the token is entered.
    browser.set_network_conditions(offline=False, latency=700, download_throughput=10**7, upload_throughput=10**7)
    browser.get(f"http://127.0.0.1:{g.http}/")
    enter_token(browser, reader)
    # Answers come in the order asked: once the stream opened and the status
    # was drawn with the token, every refusal of the page without it is in.
    until("live records", lambda: rows(browser))
    seen = browser.find_element(By.ID, "status-age").text
    until("a status redraw", lambda: browser.find_element(By.ID, "status-age").text != seen)
    assert "open" not in browser.find_element(By.ID, "token-dialog").get_attribute("class")


def test_authenticated_mode_reads_with_the_reader_token_and_switches_with_the_writer_token(demo, browser, keys,
                                                                                          tmp_path):
    g = demo(args=["--server.jwt"], files={"ecprivatekey.pem": keys["ours"].read_bytes()})
    tokens = dict(re.findall(r"(Reader|Writer) token (\S+)", (g.dir / "Tavik-Server.tokens").read_text()))
    assert set(tokens) == {"Reader", "Writer"}

    def enter(token):
        enter_token(browser, token)

    browser.get(f"http://127.0.0.1:{g.http}/")
    enter(tokens["Reader"])
    until("every demo anchor listed", lambda: all(anchor_row(browser, a)["state"] == "ready" for a in DEMO_ANCHORS))
    until("live records", lambda: rows(browser))
    assert tokens["Reader"] not in g.proc.stdout()

    # The reader token does not switch: the page asks for the writer token.
    press(browser, "line2-01")
    until("the page asking for the writer token",
          lambda: "needs the writer token" in browser.find_element(By.ID, "token-note").text)
    enter(tokens["Writer"])
    until("line2-01 still scanning", lambda: anchor_row(browser, "line2-01")["scanning"] == "on")
    press(browser, "line2-01")
    until("line2-01 shown not scanning", lambda: anchor_row(browser, "line2-01")["scanning"] == "off")

    # The token is kept for the tab: a reload asks for none.
    assert browser.execute_script("return sessionStorage.getItem('tavik-token')") == tokens["Writer"]
    browser.refresh()
    until("records after the reload", lambda: rows(browser))
    assert "open" not in browser.find_element(By.ID, "token-dialog").get_attribute("class")
    assert tokens["Writer"] not in g.proc.stdout()

    # A capture's snapshot is downloaded with the token (a plain link could not carry it).
    cell = '#anchors tr[data-anchor="line2-01"] td.capture'
    click(browser, cell + " button.capture-toggle")
    until("line2-01 capturing", lambda: text(browser, cell).startswith("on"))
    downloads = tmp_path / "downloads"
    downloads.mkdir()
    browser.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": str(downloads)})
    click(browser, cell + " a")
    got = downloads / "line2-01.btsnoop"
    until("the snapshot downloaded", lambda: got.exists() and got.read_bytes()[:8] == b"btsnoop\0")


def text(d, css):
    return d.execute_script("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", css)


def visible(d, css):
    """The element's box when all of it is inside the viewport and nothing covers its middle."""
    return d.execute_script("""
        const e = document.querySelector(arguments[0]);
        if (!e) return null;
        const r = e.getBoundingClientRect();
        if (r.width === 0 || r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight) return null;
        const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        if (!top || !(top === e || e.contains(top))) return null;
        return {left: r.left, top: r.top, right: r.right, bottom: r.bottom};
        """, css)


@pytest.mark.parametrize("width, height", [(390, 844), (360, 740)])
def test_on_a_phone_each_scan_switch_sits_beside_its_anchor_name(demo, browser, width, height):
    g = demo()
    size(browser, width, height)
    browser.get(f"http://127.0.0.1:{g.http}/")
    until("every demo anchor listed", lambda: all(anchor_row(browser, a)["state"] == "ready" for a in DEMO_ANCHORS))
    # Nothing makes the page wider than the phone.
    assert browser.execute_script("return document.documentElement.scrollWidth <= innerWidth")
    for anchor in ("line1-01", "line2-02"):
        row = f'#anchors tr[data-anchor="{anchor}"]'
        browser.execute_script("document.querySelector(arguments[0]).scrollIntoView({block: 'center'})", row)
        name = until(f"the name of {anchor} in view", lambda: visible(browser, row + " td.anchor-id"))
        switch = until(f"the scan switch of {anchor} in view", lambda: visible(browser, row + " button.scan-toggle"))
        assert text(browser, row + " td.anchor-id") == anchor
        # On one line: the name is seen while the switch is pressed.
        assert abs(name["top"] - switch["top"]) < 30 and name["right"] <= switch["left"], (name, switch)
    press(browser, "line2-02", "Stop scan")
    until("line2-02 shown not scanning", lambda: anchor_row(browser, "line2-02")["scanning"] == "off")


def test_a_stopped_gateway_is_shown_not_answering_with_its_figures_greyed(demo, browser):
    g = demo()
    browser.get(f"http://127.0.0.1:{g.http}/")
    until("records per second of every anchor", lambda: all(int(anchor_row(browser, a)["rate"] or 0) > 0
                                                            for a in DEMO_ANCHORS))
    assert browser.find_element(By.ID, "gw-state").text == "answering"
    assert not browser.find_element(By.ID, "stale").is_displayed()
    # A gateway that hangs: its connections stay open and nothing answers.
    g.proc.signal(signal.SIGSTOP)
    try:
        until("the page saying a hung gateway is not answering",
              lambda: browser.find_element(By.ID, "stale").is_displayed(), timeout=scaled(5))
    finally:
        g.proc.signal(signal.SIGCONT)
    until("the page seeing the gateway answer again", lambda: not browser.find_element(By.ID, "stale").is_displayed()
          and browser.find_element(By.ID, "gw-state").text == "answering")
    g.proc.stop()
    stopped = time.monotonic()
    until("the page saying the gateway is not answering",
          lambda: browser.find_element(By.ID, "stale").is_displayed(), timeout=scaled(5))
    assert time.monotonic() - stopped <= scaled(5)
    banner = browser.find_element(By.ID, "stale").text
    assert re.match(r"gateway not answering since \d\d:\d\d:\d\d\.\d{3} · ", banner), banner
    assert browser.find_element(By.ID, "gw-state").text == banner.split(" · ")[0]
    # Every figure of the gateway is greyed: the anchor table and the header's summary.
    for css in ("#anchors", "#summary"):
        opacity = browser.execute_script(
            "let e = document.querySelector(arguments[0]), o = 1;"
            "for (; e; e = e.parentElement) o *= Number(getComputedStyle(e).opacity); return o;", css)
        assert opacity < 0.6, (css, opacity)


def test_line_losses_appear_in_the_event_list_with_their_time(demo, browser):
    g = demo()
    browser.get(f"http://127.0.0.1:{g.http}/")
    until("live records", lambda: rows(browser))
    until("the event stream read", lambda: "none since" in text(browser, "#events"))
    # Ending the simulator loses line1's TCP connection; it is tried again.
    g.sim.stop()

    def events():
        got = browser.execute_script("return Array.from(document.querySelectorAll('#events li'), e => e.textContent)")
        assert all(re.fullmatch(r"\d\d:\d\d:\d\d\.\d{3} \w+: .+", e) for e in got), got
        texts = [e.split(" ", 1)[1] for e in got]
        lost = "Line: line1 lost: closed by the bridge"
        # Newest first: the retry came after the loss.
        return lost in texts and any(t.startswith("Line: line1 retry 1 in ") for t in texts[:texts.index(lost)])
    until("line1's loss and its first retry listed", events)
    until("line1 shown not connected",
          lambda: "not connected" in text(browser, '#anchors tr[data-line="line1"]'))


def test_every_time_reads_as_24_hour_clock_time_with_milliseconds(demo):
    g = demo()
    # A zone where it is now afternoon, so that a 12-hour clock would show.
    now = datetime.datetime.now(datetime.timezone.utc)
    offset = (15 - now.hour + 12) % 24 - 12
    # An IANA name: the browser takes no POSIX offset string (it falls back to UTC).
    d = start_browser(env={**os.environ, "TZ": f"Etc/GMT{-offset:+d}"})
    try:
        d.get(f"http://127.0.0.1:{g.http}/")
        until("live records and nodes", lambda: rows(d) and text(d, f'#nodes tr[data-mac="{HEART_RATE}"] td.last'))
        hour = d.execute_script("return new Date().getHours()")
        assert hour >= 13, hour
        clock = r"(\d\d):\d\d:\d\d\.\d{3}"
        shown = {
            "record": text(d, "#records tbody tr td.time"),
            "status": text(d, "#status-age").removeprefix("as of "),
            "node": text(d, f'#nodes tr[data-mac="{HEART_RATE}"] td.last'),
        }
        for where, t in shown.items():
            m = re.fullmatch(clock, t)
            assert m and int(m.group(1)) in (hour, (hour + 1) % 24), (where, t)
        assert not re.search(r"\b[AP]M\b", d.find_element(By.TAG_NAME, "body").text)
    finally:
        d.quit()


def test_a_nodes_view_shows_its_values_and_a_chart_point_for_each_anchor_that_hears_it(demo, browser):
    g = demo()
    browser.get(f"http://127.0.0.1:{g.http}/")
    row = f'#nodes tr[data-mac="{HEART_RATE}"]'
    until("the heart-rate node listed", lambda: text(browser, row))
    click(browser, row)
    until("its view", lambda: browser.find_element(By.ID, "node-view").is_displayed())
    assert browser.find_element(By.ID, "nv-mac").text == HEART_RATE

    def chart_covers_its_anchors():
        status, _, body, _ = call(g.http, "GET", f"/Node/{HEART_RATE}/Anchors")
        assert status == 200, body
        want = {a["AnchorID"] for a in json.loads(body)["Anchors"]}
        points = browser.execute_script("""
            const out = {};
            for (const g of document.querySelectorAll('#node-chart g.series'))
              out[g.dataset.anchor] = g.querySelectorAll('circle').length;
            return out;""")
        return len(want) == len(DEMO_ANCHORS) and want <= {a for a, n in points.items() if n >= 2} and points
    points = until("points in the chart for every anchor that hears the node", chart_covers_its_anchors)
    assert set(points) <= set(DEMO_ANCHORS), points
    # Per-anchor RSSI now, the nearest of them, and the raw advertising data.
    anchors = browser.execute_script(
        "return Array.from(document.querySelectorAll('#nv-anchors tbody tr'), r => r.dataset.anchor)")
    assert sorted(anchors) == sorted(DEMO_ANCHORS)
    assert re.fullmatch(r"line[12]-0\d, -\d+ dBm", browser.find_element(By.ID, "nv-nearest").text)
    assert "180d 180f 6e400001b5a3f393e0a9e50e24dcca9e" in browser.find_element(By.ID, "nv-raw").text
    assert browser.find_element(By.ID, "nv-name").text == "Heart-Rate-10"

    # A sensor's decoded values.
    browser.find_element(By.ID, "nv-close").click()
    until("the view closed", lambda: not browser.find_element(By.ID, "node-view").is_displayed())
    sensor = "c1:7b:01:00:00:02"
    until("the sensor listed", lambda: text(browser, f'#nodes tr[data-mac="{sensor}"]'))
    click(browser, f'#nodes tr[data-mac="{sensor}"]')
    until("its decoded values", lambda: re.search(r"name\s*outside.*temperature\s*-?\d", browser.find_element(
        By.ID, "nv-decoded").text, re.S) and browser.find_element(By.ID, "nv-kind").text == "quib")


def click(d, css):
    """Clicks the element, found again when a redraw replaced it in between."""
    until(f"a click on {css}", lambda: d.find_element(By.CSS_SELECTOR, css).click() or True)


def node_macs(d):
    return d.execute_script("return Array.from(document.querySelectorAll('#nodes tbody tr'), r => r.dataset.mac)")


def test_the_node_search_finds_nodes_by_name_prefix_kind_and_address(demo, browser):
    g = demo()
    browser.get(f"http://127.0.0.1:{g.http}/")
    until("many nodes and the sensors' kinds", lambda: len(node_macs(browser)) > 20 and
          text(browser, '#nodes tr[data-mac="c1:7b:01:00:00:02"] td.kind') == "quib")
    box = browser.find_element(By.ID, "node-search")

    def search(term, want):
        box.clear()
        box.send_keys(term)
        until(f"the nodes found by {term!r}", lambda: want(node_macs(browser)))

    names = lambda: browser.execute_script(  # noqa: E731
        "return Array.from(document.querySelectorAll('#nodes tbody tr td.name'), c => c.textContent)")
    search("heart-r", lambda macs: macs == [HEART_RATE])
    assert names() == ["Heart-Rate-10"]
    search("quib", lambda macs: {"c1:7b:01:00:00:01", "c1:7b:01:00:00:02"} <= set(macs))
    kinds = browser.execute_script(
        "return Array.from(document.querySelectorAll('#nodes tbody tr td.kind'), c => c.textContent)")
    assert set(kinds) == {"quib"}, kinds
    search("c1:7b:01:00:00:0", lambda macs: sorted(macs) == ["c1:7b:01:00:00:01", "c1:7b:01:00:00:02"])
    search("", lambda macs: len(macs) > 20)


def test_pause_stops_the_live_table_while_records_still_come(demo, browser):
    g = demo()
    browser.get(f"http://127.0.0.1:{g.http}/")
    until("a full records window", lambda: len(rows(browser)) >= 50)
    table = lambda: browser.execute_script("return document.querySelector('#records tbody').innerText")  # noqa: E731
    browser.find_element(By.ID, "pause").click()
    frozen = table()
    before = heard(browser, "line1-01")
    until("records received meanwhile", lambda: heard(browser, "line1-01") > before + 100)
    assert table() == frozen
    assert re.fullmatch(r"paused at \d\d:\d\d:\d\d\.\d{3}, \d+ records since",
                        browser.find_element(By.ID, "paused-note").text)
    browser.find_element(By.ID, "pause").click()
    until("the table going on", lambda: table() != frozen)
    assert browser.find_element(By.ID, "pause").text == "Pause"


def test_an_anchors_capture_is_started_downloaded_and_stopped_from_its_row(demo, browser):
    g = demo()
    browser.get(f"http://127.0.0.1:{g.http}/")
    cell = '#anchors tr[data-anchor="line1-02"] td.capture'
    until("line1-02 not capturing", lambda: text(browser, cell).startswith("off"))
    assert not browser.find_element(By.CSS_SELECTOR, cell + " a").is_displayed()
    browser.find_element(By.CSS_SELECTOR, cell + " button.capture-toggle").click()
    until("line1-02 capturing", lambda: re.match(r"on · \d+ KiB/1\.0 MiB · \d+ pkts", text(browser, cell)))
    assert json.loads(call(g.http, "GET", "/status")[2])["lines"][0]["anchors"][1]["capture"]["size"] == 1 << 20
    link = browser.find_element(By.CSS_SELECTOR, cell + " a")
    assert link.get_attribute("download") == "line1-02.btsnoop"
    magic = browser.execute_async_script("""
        const done = arguments[arguments.length - 1];
        fetch(arguments[0]).then(r => r.arrayBuffer()).then(b => done(Array.from(new Uint8Array(b.slice(0, 8)))));
        """, link.get_attribute("href"))
    assert bytes(magic) == b"btsnoop\0"
    browser.find_element(By.CSS_SELECTOR, cell + " button.capture-toggle").click()
    until("line1-02 not capturing again", lambda: text(browser, cell).startswith("off"))
    assert json.loads(call(g.http, "GET", "/status")[2])["lines"][0]["anchors"][1]["capture"] is None


def status_polls(d):
    return d.execute_script(
        "return performance.getEntriesByType('resource').filter(e => e.name.endsWith('/status')).length")


def test_the_token_dialog_is_dismissed_by_escape_cancel_and_backdrop_and_says_a_token_was_wrong(demo, browser, keys):
    g = demo(args=["--server.jwt"], files={"ecprivatekey.pem": keys["ours"].read_bytes()})
    reader = re.search(r"Reader token (\S+)", (g.dir / "Tavik-Server.tokens").read_text()).group(1)
    browser.get(f"http://127.0.0.1:{g.http}/")
    dialog = browser.find_element(By.ID, "token-dialog")
    is_open = lambda: "open" in dialog.get_attribute("class")  # noqa: E731
    until("the token dialog", is_open)

    # Escape closes it, and the refusals of later polls do not bring it back.
    browser.find_element(By.ID, "token-input").send_keys(Keys.ESCAPE)
    until("the dialog closed by Escape", lambda: not is_open())
    polls = status_polls(browser)
    until("two more status polls", lambda: status_polls(browser) >= polls + 2)
    assert not is_open()
    assert "Token button" in browser.find_element(By.ID, "message").text

    opener = browser.find_element(By.ID, "token-open")
    opener.click()
    until("the dialog again", is_open)
    browser.find_element(By.ID, "token-cancel").click()
    until("the dialog closed by its cancel button", lambda: not is_open())

    opener.click()
    until("the dialog again", is_open)
    # A click on the dimmed page around the form.
    webdriver.ActionChains(browser).move_to_element_with_offset(dialog, 0, 0).move_by_offset(
        0, -dialog.size["height"] // 2 + 5).click().perform()
    until("the dialog closed by a click beside it", lambda: not is_open())

    # An empty token is not taken; a wrong one is refused with a message.
    opener.click()
    until("the dialog again", is_open)
    browser.find_element(By.ID, "token-save").click()
    assert browser.find_element(By.ID, "token-error").text == "Paste a token first."
    assert is_open()
    enter_token(browser, "not-a-token")
    until("the refusal said", lambda: browser.find_element(By.ID, "token-error").text.startswith(
        "The gateway refused this token") and is_open())
    browser.find_element(By.ID, "token-input").clear()
    enter_token(browser, reader)
    until("live records with the reader token", lambda: rows(browser))
    assert not is_open() and browser.find_element(By.ID, "token-error").text == ""


def test_the_header_follows_the_mqtt_link(demo, browser, broker):
    b = broker()
    g = demo()
    browser.get(f"http://127.0.0.1:{g.http}/")
    mqtt = lambda: browser.find_element(By.ID, "mqtt").text  # noqa: E731
    until("MQTT off", lambda: mqtt() == "MQTT off")
    put_mqtt(g, port=b.port)
    until("MQTT connected", lambda: mqtt() == "MQTT connected")
    b.stop()
    until("MQTT not connected", lambda: mqtt() == "MQTT not connected")
    m = json.loads(call(g.http, "GET", "/status")[2])["mqtt"]
    assert m["enabled"] and not m["connected"] and m["published"] > 0, m
