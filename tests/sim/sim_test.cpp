#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <unistd.h>

#include "controller.h"
#include "decode/decode.h"
#include "controller_events.h"
#include "controller_setup.h"
#include "nodes.h"
#include "scenario.h"

namespace {

using sim::Bytes;

base::Result<sim::Scenario> load(const std::string& text) { return sim::parseScenario(text); }

TEST(ScenarioController, ReadsAddressesFaultsAndNodes) {
    auto sc = load(R"(
controller:
  address: c0:de:00:00:00:ff
  credits: 3
  anchors:
    2: {address: 11:22:33:44:55:66, silent: true}
    4: {status: {0x200C: 0x0C}, malformed: [length, reports], drop_reply: [2, 5]}
nodes:
  - {address: d0:00:00:00:00:01, name: one, scan_response: {tx_power: -4}}
population: {count: 12, seed: 3}
flood: {anchors: [1], rate: 100, per_event: 4}
)");
    ASSERT_TRUE(sc) << sc.error().text();
    const auto& c = *sc->controller;
    EXPECT_EQ(c.credits, 3);
    // Anchor 1 is added to a base ending in ff, so the carry must reach the next byte: 0xff + 1 =
    // 0x100, or 01:00.
    EXPECT_EQ(sim::addressText(c.addressOf(1)), "c0:de:00:00:01:00");  // the sum carries
    EXPECT_EQ(sim::addressText(c.addressOf(2)), "11:22:33:44:55:66");
    EXPECT_TRUE(c.faultsOf(2).silent);
    EXPECT_EQ(c.faultsOf(4).status.at(0x200C), 0x0C);
    // The listed kinds are combined as bits, so one anchor can show several defects.
    EXPECT_EQ(c.faultsOf(4).malformed, sim::kBadLength | sim::kBadReports);
    EXPECT_EQ(c.faultsOf(4).dropReply, (std::vector<int>{2, 5}));
    EXPECT_FALSE(c.faultsOf(3).silent);
    // The population is appended to the listed nodes: 1 + 12 = 13, with the explicit one still
    // first.
    ASSERT_EQ(c.nodes.size(), 13u);
    EXPECT_EQ(*sim::buildAd(c.nodes[0].adv), (Bytes{0x04, 0x09, 'o', 'n', 'e'}));
    EXPECT_EQ(sim::eventType(c.nodes[0]), 0);
    EXPECT_TRUE(c.floods(1));
    EXPECT_FALSE(c.floods(2));
    for (auto& n : c.nodes) {  // every generated node fits its payloads
        EXPECT_TRUE(sim::buildAd(n.adv)) << n.label;
        EXPECT_TRUE(sim::buildAd(n.scanResponse)) << n.label;
    }
}

TEST(ScenarioController, BadInputIsRejectedWithItsPlace) {
    const std::pair<const char*, const char*> cases[] = {
        {"controller: {colour: red}", "controller: unknown key colour"},
        {"controller: {address: c0:de:00}", "bad address"},
        {"controller: {anchors: {30: {silent: true}}}", "anchor: 30 is not within 1 to 25"},
        {"controller: {anchors: {1: {malformed: [wrong]}}}", "malformed kind wrong"},
        {"controller: {anchors: {1: {status: {0x1FFFF: 1}}}}", "status opcode: 0x1FFFF is not within"},
        {"nodes: [{address: d0:00:00:00:00:01, colour: red}]", "node 1: unknown key colour"},
        {"nodes: [{address: d0:00:00:00:00:01, name: abcdefghijklmnopqrstuvwxyz0123}]", "more than 31"},
        {"nodes: [{address: d0:00:00:00:00:01, services16: [18]}]", "bad uuid"},
        {"nodes: [{address: d0:00:00:00:00:01, sensor: {unit: X}}]", "sensor unit X"},
        {"nodes: [{address: d0:00:00:00:00:01, interval_ms: 0}]", "interval_ms must be at least 1"},
        {"flood: {per_event: 9}", "per_event must be 1 to 8"},
        {"nodes: [{address: d0:00:00:00:00:01, eddystone: {frame: eid}}]", "frame must be uid, url or tlm"},
        {"nodes: [{address: d0:00:00:00:00:01, eddystone: {frame: uid, namespace: 00, instance: 000000000001}}]",
         "namespace: want 20 hex digits"},
        {"nodes: [{address: d0:00:00:00:00:01, eddystone: {frame: url, url: ftp://x}}]", "no http:// or https://"},
        {"nodes: [{address: d0:00:00:00:00:01, eddystone: {frame: url, url: \"https://a b\"}}]", "cannot carry"},
        {"nodes: [{address: d0:00:00:00:00:01, bthome: {colour: 1}}]", "bthome: unknown key colour"},
        {"nodes: [{address: d0:00:00:00:00:01, ruuvi: {colour: 1}}]", "ruuvi: unknown key colour"},
    };
    for (auto [text, want] : cases) {
        auto sc = load(text);
        ASSERT_FALSE(sc) << text;
        EXPECT_NE(sc.error().text().find(want), std::string::npos) << text << " -> " << sc.error().text();
    }
}

TEST(ScenarioController, FaultOptions) {
    sim::ControllerSetup s;
    // The option functions return an error, so false means accepted. The fields are anchor, opcode
    // and status, each in decimal or 0x notation.
    EXPECT_FALSE(sim::addStatus(s, "3:0x2006:12"));
    EXPECT_EQ(s.faultsOf(3).status.at(0x2006), 12);
    EXPECT_FALSE(sim::addMalformed(s, "1:short,unknown"));
    EXPECT_EQ(s.faultsOf(1).malformed, sim::kShortReply | sim::kUnknownEvent);
    EXPECT_FALSE(sim::addDropReply(s, "2:4"));
    EXPECT_FALSE(sim::addSilent(s, "5"));
    // One case each for a missing field, an anchor that is no number and a status beyond one byte.
    for (auto bad : {"3:0x2006", "x:1:1", "1:0x2006:256"}) EXPECT_TRUE(sim::addStatus(s, bad)) << bad;
    // Replies are counted from 1, as are anchors in the next check, so 0 selects nothing and is
    // refused.
    EXPECT_TRUE(sim::addDropReply(s, "2:0"));
    EXPECT_TRUE(sim::addSilent(s, "0"));
}

TEST(ControllerEvents, GoldenBytes) {
    EXPECT_EQ(sim::commandComplete(1, 0x0C03, Bytes{0x00}), (Bytes{0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}));
    EXPECT_EQ(sim::commandStatus(0x0C, 1, 0x200D), (Bytes{0x04, 0x0F, 0x04, 0x0C, 0x01, 0x0D, 0x20}));
    sim::Report a{0, 0, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, {1, 2, 3}, -40};
    sim::Report b{4, 1, {0xc1, 0, 0, 0, 0, 2}, {9, 9, 9, 9, 9}, -70};
    std::vector<sim::Report> rs{a, b};
    Bytes e = sim::advReports(rs);
    // 3 header bytes, subevent and count, 10 fixed bytes for each of the two reports, and 3 + 5
    // data bytes: 33 in all.
    ASSERT_EQ(e.size(), 3u + 2 + 2 * 10 + 8);
    // Fields are grouped by kind and not by report: event types at 2, address types at 4,
    // addresses at 6, data lengths at 18, data at 20 and RSSI at 28. Report 1's data thus starts
    // at 20 + 3 = 23.
    const uint8_t* p = e.data() + 3;  // offsets count from the subevent code
    EXPECT_EQ(p[0], 0x02);
    EXPECT_EQ(p[1], 2);
    EXPECT_EQ(p[2 + 2], 0x00);                                 // address type of report 0
    EXPECT_EQ(Bytes(p + 6, p + 12), (Bytes{0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));  // reversed
    EXPECT_EQ(p[23], 9);                                       // data of report 1
    EXPECT_EQ(static_cast<int8_t>(p[29]), -70);                // RSSI of report 1
    EXPECT_EQ(e[2], e.size() - 3);
    // With the outer length right, a receiver can only notice the damage by checking the report
    // fields themselves.
    for (unsigned v = 0; v < 3; ++v) {  // broken variants keep a correct event length
        Bytes bad = sim::badAdvReports(rs, v);
        EXPECT_EQ(bad[2], bad.size() - 3) << v;
        EXPECT_NE(bad, e) << v;
    }
}

TEST(Nodes, SensorFrameDecodesAsTheLoggerReadsIt) {
    sim::Sensor s{7, 'H', "battery", 3.3f, 0};
    Bytes m = sim::sensorFrame(s, 3.25f);
    std::string hex;
    for (auto b : m) hex += fmt::format("{:02x}", b);
    // Guards the reads below: the float fills bytes 22 to 25, so 26 bytes, or 52 hex digits, are
    // needed. Digit positions are twice the byte offsets; the name at digit 24 starts at byte 12
    // and is zero-padded to 10 bytes.
    ASSERT_GE(hex.size(), 52u);
    EXPECT_EQ(hex.substr(0, 4), "7b01");
    EXPECT_EQ(hex[5], '7');                  // handle
    EXPECT_EQ(hex.substr(6, 2), "48");       // unit code: volts
    EXPECT_EQ(hex.substr(24, 20), "62617474657279000000");
    float v;
    std::memcpy(&v, m.data() + 22, 4);
    EXPECT_FLOAT_EQ(v, 3.25f);
}

// Each format's node sends what the gateway's decoder reads back as the scenario's values.
TEST(Nodes, FormatNodesDecodeToTheirScenarioValues) {
    auto sc = load(R"(
nodes:
  - {address: d0:00:00:00:00:01, eddystone: {frame: uid, namespace: 8b0ca750e7a1e3f2fa93, instance: 000000000001, power: -25}}
  - {address: d0:00:00:00:00:02, eddystone: {frame: url, url: "https://www.example.com/x", power: -20}}
  - {address: d0:00:00:00:00:03, eddystone: {frame: tlm, voltage: 3.1, temperature: -2.5, count: 7, uptime: 12.3}}
  - {address: d0:00:00:00:00:04, bthome: {temperature: -21.3, humidity: 54.1, battery: 87, pressure: 100883, motion: true}}
  - {address: d0:00:00:00:00:05, flags: true, ruuvi: {temperature: 24.3, humidity: 53.49, pressure: 100044, voltage: 2.977, tx_power: 4, movement: 66, sequence: 205}}
)");
    ASSERT_TRUE(sc) << sc.error().text();
    const char* want[] = {
        R"({"Format":"eddystone-uid","namespace":"8b0ca750e7a1e3f2fa93","instance":"000000000001","power":-25})",
        R"({"Format":"eddystone-url","url":"https://www.example.com/x","power":-20})",
        R"({"Format":"eddystone-tlm","voltage":3.1,"temperature":-2.5,"count":7,"uptime":12.3})",
        R"({"Format":"bthome","temperature":-21.3,"humidity":54.1,"battery":87,"pressure":100883,"motion":true})",
        R"({"Format":"ruuvi","temperature":24.3,"humidity":53.49,"pressure":100044,"voltage":2.977,"tx_power":4,)"
        R"("movement":66,"sequence":205,"mac":"d0:00:00:00:00:05"})",
    };
    const auto& nodes = sc->controller->nodes;
    ASSERT_EQ(nodes.size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        const auto& n = nodes[i];
        ASSERT_TRUE(sim::buildAd(n.adv)) << n.label;
        std::vector<ble::ServiceData> sd;
        for (const auto& x : n.adv.serviceData) sd.push_back({*ble::UUID::fromBytes(x.uuid), x.data});
        auto d = decode::Decode(n.adv.manufacturer, sd, sim::addressText(n.addr));
        ASSERT_TRUE(d) << n.label;
        std::string got;
        decode::appendJson(got, *d);
        EXPECT_EQ(got, want[i]) << n.label;
    }
}

// Collects what a controller sends.
struct Capture : sim::HciOut {
    bool sendHci(std::span<const uint8_t> p) override {
        std::lock_guard lk(mu);
        got.emplace_back(p.begin(), p.end());
        cv.notify_all();
        return true;
    }
    bool sendText(std::string_view) override { return true; }
    // n counts all packets since the start, not new ones; to wait for more, add to the current
    // size. Returns false after 10 seconds.
    bool waitFor(std::size_t n) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(10), [&] { return got.size() >= n; });
    }
    // Returns a copy, so a test can go through it without the lock while the controller keeps
    // sending.
    std::vector<Bytes> all() {
        std::lock_guard lk(mu);
        return got;
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Bytes> got;
};

// Builds a command packet: type 01, opcode low byte first, then a one-byte parameter length, which
// limits params to 255 bytes. cmd(0x200C, {0x01, 0x00}) gives 01 0c 20 02 01 00.
Bytes cmd(uint16_t op, Bytes params = {}) {
    Bytes p{0x01, static_cast<uint8_t>(op), static_cast<uint8_t>(op >> 8), static_cast<uint8_t>(params.size())};
    for (auto b : params) p.push_back(b);
    return p;
}

TEST(Controller, FloodEndsWithScanDisableAndStop) {
    sim::Scenario sc;
    auto& setup = sim::controllerSetup(sc);
    setup.flood.on = true;
    setup.flood.perEvent = 3;
    auto out = std::make_shared<Capture>();
    sim::AnchorContext ctx{1, 6, out, false, &sc};
    auto model = sim::findModel("controller")(ctx);
    model->onHci(cmd(0x200C, {0x01, 0x00}));
    ASSERT_TRUE(out->waitFor(200));
    model->onHci(cmd(0x200C, {0x00, 0x00}));
    // The reset must come before all(): with the model gone nothing more is added, so the disable
    // reply being last shows that no report followed it.
    model.reset();  // stops the controller; a flood step may still be queued
    auto got = out->all();
    EXPECT_EQ(got.back(), sim::commandComplete(1, 0x200C, Bytes{0x00}));
    // Numbered reports, in order, three per event.
    uint32_t next = 0;
    // Skips the first packet, the reply to the enable, and the last, the reply to the disable. All
    // between must be reports.
    for (std::size_t i = 1; i + 1 < got.size(); ++i) {
        const auto& e = got[i];
        ASSERT_EQ(e[1], 0x3E);
        ASSERT_EQ(e[4], 3);
        for (int r = 0; r < 3; ++r) {
            // 5 bytes lead up to the event types, and each of the 3 reports has 9 bytes of type,
            // address and length ahead of the data. Report 1's data starts at 5 + 27 + 17 = 49.
            const uint8_t* d = e.data() + 5 + 9 * 3 + r * 17;  // data of report r, each 17 bytes
            // The sequence number is 32 bits, low byte first. Any lost, repeated or reordered
            // report breaks the run from 0.
            uint32_t seq = d[5] | d[6] << 8 | d[7] << 16 | uint32_t(d[8]) << 24;
            ASSERT_EQ(seq, next++);
        }
    }
}

// A flood sent as fast as it is taken pauses while its anchor is silenced
// and picks up again when the silence ends; a sibling flood is the clock.
TEST(Controller, SilencedFloodPausesUntilTheSilenceEnds) {
    sim::Scenario sc;
    sim::controllerSetup(sc).flood.on = true;
    auto one = std::make_shared<Capture>(), two = std::make_shared<Capture>();
    auto m1 = sim::findModel("controller")(sim::AnchorContext{1, 6, one, false, &sc});
    auto m2 = sim::findModel("controller")(sim::AnchorContext{2, 11, two, false, &sc});
    m1->onHci(cmd(0x200C, {0x01, 0x00}));
    m2->onHci(cmd(0x200C, {0x01, 0x00}));
    ASSERT_TRUE(one->waitFor(100));

    sc.knobs->silence(1, true);
    // Silence stops the reports but not command replies, so this reply marks the point after which
    // anchor 1 must send nothing.
    m1->onHci(cmd(0x1009));  // reports from before the knob are all ahead of this reply
    const auto isReply = [](const Bytes& e) { return e[1] == 0x0E && e[4] == 0x09 && e[5] == 0x10; };
    // Number of packets up to and including the reply; 0 means not found yet, which works because
    // the count is at least 1 once it is.
    std::size_t barrier = 0;
    for (int tries = 0; !barrier; ++tries) {
        ASSERT_LT(tries, 1000) << "no reply to Read BD_ADDR";
        auto got = one->all();
        for (std::size_t i = 0; i < got.size(); ++i)
            if (isReply(got[i])) barrier = i + 1;
        // Waits for one packet more than were just searched, so the loop does not spin; a timeout
        // only leads to another try.
        if (!barrier) one->waitFor(got.size() + 1);
    }
    const std::size_t heard = two->all().size();
    // Time is measured by the other anchor's output instead of a sleep: 20000 further packets
    // there show the process was really running while anchor 1 stayed quiet.
    ASSERT_TRUE(two->waitFor(heard + 20000));  // anchor 2 floods on meanwhile
    EXPECT_EQ(one->all().size(), barrier);

    sc.knobs->silence(1, false);
    // More than the reply must arrive now: 100 packets past the barrier show that the flood
    // resumed by itself, without a new scan enable.
    ASSERT_TRUE(one->waitFor(barrier + 100));
    m1.reset();
    m2.reset();
}

}  // namespace
