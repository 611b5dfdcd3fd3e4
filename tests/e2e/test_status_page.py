"""The status page in a real browser (headless Chromium through Selenium)
against the gateway and Tavik-Sim running the demo: every anchor listed with
its state, live records, the MAC and anchor filters, the
node table, an anchor's scan switch stopping and restarting its records, and
authenticated mode with the reader token, then the writer token.

TAVIK_SCREENSHOT=path saves a picture of the demo page there."""
import json
import os
import re
import time

import pytest
# python3-selenium, chromium and chromium-driver come from scripts/setup.sh.
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

from conftest import SOURCE, binary
from rig import gateway, sim  # noqa: F401 (fixtures)
from test_rest import call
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
        return g
    return start


@pytest.fixture
def browser():
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--window-size=1400,1300"):
        opts.add_argument(a)
    d = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
    d.set_page_load_timeout(60)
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
    until("records per second of every anchor", lambda: all(int(anchor_row(browser, a)["rate"] or 0) > 0
                                                            for a in DEMO_ANCHORS))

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

    # The node table: a node with its five latest sightings. Which anchors
    # those are depends on the order in which the anchors' reports came, so
    # the anchors are gathered over several redraws.
    anchors_seen = set()

    def node_row():
        name, sightings = browser.execute_script(
            "const r = document.querySelector('#nodes tr[data-mac=\"' + arguments[0] + '\"]');"
            "return r ? [r.cells[1].textContent, r.cells[5].textContent] : [null, null];", HEART_RATE)
        if sightings is None:
            return None
        found = re.findall(r"(line[12]-\d) -?\d+ dBm, \d+(?:\.\d+)? ?\w+ ago", sightings)
        assert len(found) == 5 and set(found) <= {a.replace("-0", "-") for a in DEMO_ANCHORS}, sightings
        anchors_seen.update(found)
        return name if len(anchors_seen) >= 2 else None
    assert until("sightings of the heart-rate node from two anchors", node_row) == "Heart-Rate-10"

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

    if os.environ.get("TAVIK_SCREENSHOT"):
        until("a full records window", lambda: len(rows(browser)) >= 30)
        browser.save_screenshot(os.environ["TAVIK_SCREENSHOT"])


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


def test_authenticated_mode_reads_with_the_reader_token_and_switches_with_the_writer_token(demo, browser, keys):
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
