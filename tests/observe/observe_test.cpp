#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "server/scan/adv.h"
#include "server/state/nodeanchors.h"
#include "server/scan/observe.h"
#include "server/scan/policy.h"
#include "server/state/server.h"
#include "server/scan/tcpserver.h"

using namespace std::chrono_literals;

namespace server {
namespace {

const SteadyTime T0 = SteadyTime() + 1000h;
constexpr int64_t kEpoch = 1'800'000'000'000;

std::string macOf(int i) { return fmt::format("d0:00:00:00:{:02x}:{:02x}", (i >> 8) & 0xff, i & 0xff); }
std::string anchorOf(int n) { return fmt::format("line1-{:02d}", n); }

ObsReport report(int node, int anchor, int rssi, std::chrono::microseconds at, std::string data = "aa") {
    ObsReport r;
    r.arrived = T0 + at;
    r.time = kEpoch + std::chrono::duration_cast<std::chrono::milliseconds>(at).count();
    r.mac = macOf(node);
    r.anchorID = anchorOf(anchor);
    r.rssi = rssi;
    r.digest = std::hash<std::string>{}(data);
    r.body = fmt::format("\"MAC\":\"{}\",\"ManufactorData\":\"{}\"", r.mac, data);
    return r;
}

// As the observer does: a report joins its group, or starts one.
void put(ObservationGrouper& g, const ObsReport& r, std::vector<Observation>& done) {
    if (!g.joins(r.mac, r.anchorID, r.rssi, r.time, r.digest, r.arrived)) g.add(r, done);
}

std::vector<std::string> anchorsOf(const Observation& o) {
    std::vector<std::string> out;
    for (const auto& a : o.anchors) out.push_back(a.anchorID);
    return out;
}

// What one advertisement heard several times is, and what separates two.
TEST(ObservationGrouper, OneAdvertisementOneObservationAndNoMore) {
    struct Case {
        const char* what;
        std::vector<ObsReport> reports;
        // Anchors of each observation, in the order they end.
        std::vector<std::vector<std::string>> want;
    };
    const Case cases[] = {
        {"three anchors within the window, best RSSI first",
         {report(1, 2, -70, 0us), report(1, 1, -50, 2ms), report(1, 3, -60, 29ms)},
         {{"line1-01", "line1-03", "line1-02"}}},
        {"equal RSSI keep the order heard", {report(1, 2, -60, 0us), report(1, 1, -60, 1ms)}, {{"line1-02", "line1-01"}}},
        {"the window is over", {report(1, 1, -50, 0us), report(1, 2, -50, 30ms)}, {{"line1-01"}, {"line1-02"}}},
        {"an anchor heard it again: the next advertisement",
         {report(1, 1, -50, 0us), report(1, 2, -55, 1ms), report(1, 1, -51, 5ms), report(1, 2, -56, 6ms)},
         {{"line1-01", "line1-02"}, {"line1-01", "line1-02"}}},
        {"other data: another advertisement",
         {report(1, 1, -50, 0us, "aa"), report(1, 2, -55, 1ms, "bb")},
         {{"line1-01"}, {"line1-02"}}},
        {"two nodes at once stay apart",
         {report(1, 1, -50, 0us), report(2, 1, -40, 0us), report(2, 2, -45, 1ms), report(1, 2, -60, 1ms)},
         {{"line1-01", "line1-02"}, {"line1-01", "line1-02"}}},
    };
    for (const Case& c : cases) {
        ObservationGrouper g(30ms);
        std::vector<Observation> done;
        for (const ObsReport& r : c.reports) put(g, r, done);
        g.closeDue(T0 + 1s, done);
        std::vector<std::vector<std::string>> got;
        for (const Observation& o : done) got.push_back(anchorsOf(o));
        EXPECT_EQ(got, c.want) << c.what;
        EXPECT_EQ(g.open(), 0u) << c.what;
        EXPECT_FALSE(g.nextDue()) << c.what;
    }
}

TEST(ObservationGrouper, EndsAtTheWindowNotBefore) {
    ObservationGrouper g(30ms);
    std::vector<Observation> done;
    g.add(report(1, 1, -50, 0us), done);
    g.add(report(2, 1, -50, 10ms), done);
    ASSERT_EQ(g.nextDue(), T0 + 30ms);
    g.closeDue(T0 + 29ms, done);
    EXPECT_TRUE(done.empty());
    g.closeDue(T0 + 30ms, done);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].mac, macOf(1));
    EXPECT_EQ(done[0].time, kEpoch);
    EXPECT_EQ(g.nextDue(), T0 + 40ms);
    // A group that ended early leaves no second ending behind.
    put(g, report(2, 1, -50, 15ms), done);  // anchor 1 again: node 2's first one ends
    ASSERT_EQ(done.size(), 2u);
    g.closeDue(T0 + 44ms, done);
    EXPECT_EQ(done.size(), 2u);
    g.closeDue(T0 + 45ms, done);
    EXPECT_EQ(done.size(), 3u);
}

// 5 anchors hear every advertisement of 1,000 nodes, each advertising every
// 100 ms (+-10 %), the anchors' reports in any order and up to 10 ms apart:
// exactly one observation per advertisement, each with all five anchors.
TEST(ObservationGrouper, ManyNodesManyAnchorsNoneMergedNoneSplit) {
    constexpr int kNodes = 1000, kAnchors = 5, kRounds = 20;
    std::mt19937 rng(7);
    struct Ev {
        std::chrono::microseconds at;
        int node, anchor, seq;
    };
    std::vector<Ev> evs;
    for (int n = 0; n < kNodes; ++n) {
        auto t = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 100'000)(rng));
        for (int r = 0; r < kRounds; ++r) {
            for (int a = 1; a <= kAnchors; ++a)
                evs.push_back({t + std::chrono::microseconds(std::uniform_int_distribution<int>(0, 10'000)(rng)), n, a, r});
            t += std::chrono::microseconds(std::uniform_int_distribution<int>(90'000, 110'000)(rng));
        }
    }
    std::sort(evs.begin(), evs.end(), [](const Ev& x, const Ev& y) { return x.at < y.at; });
    ObservationGrouper g(30ms);
    std::vector<Observation> done;
    for (const Ev& e : evs) {
        g.closeDue(T0 + e.at, done);
        // The data counts the advertisements, as a sensor's does.
        put(g, report(e.node, e.anchor, -40 - e.anchor, e.at, std::to_string(e.seq % 3)), done);
    }
    g.closeDue(T0 + 1h, done);
    ASSERT_EQ(done.size(), std::size_t(kNodes) * kRounds);
    std::map<std::string, int> perNode;
    for (const Observation& o : done) {
        ASSERT_EQ(o.anchors.size(), std::size_t(kAnchors)) << o.mac;
        EXPECT_EQ(o.anchors.front().anchorID, "line1-01");
        ++perNode[o.mac];
    }
    EXPECT_EQ(perNode.size(), std::size_t(kNodes));
    for (const auto& [mac, n] : perNode) EXPECT_EQ(n, kRounds) << mac;
}

// Delivered observations come back for the next groups to reuse, as the
// observer does after each round: nothing of one (anchors, name, body) may
// show in a later one, whatever its size.
TEST(ObservationGrouper, ReusedObservationsCarryNothingOver) {
    struct Adv {
        int node, anchors;
        std::string name, data;
    };
    const Adv rounds[][2] = {
        {{1, 5, "a long sensor name", "aabbccddeeff00112233"}, {2, 3, "b", "01"}},
        {{3, 1, "", ""}, {4, 2, "", "02"}},
        {{1, 2, "c", "03"}, {5, 5, "a name longer than before, on the heap", "0405060708"}},
        {{6, 1, "", ""}, {2, 1, "d", ""}},
    };
    ObservationGrouper g(30ms);
    std::vector<Observation> done;
    auto at = 0ms;
    for (const auto& round : rounds) {
        for (const Adv& a : round)
            for (int k = 1; k <= a.anchors; ++k) {
                const ObsReport r = report(a.node, k, -40 - k, at, a.data);
                if (g.joins(r.mac, r.anchorID, r.rssi, r.time, r.digest, r.arrived)) continue;
                Observation& o = g.start(r.mac, r.anchorID, r.rssi, r.time, r.digest, r.arrived, done);
                o.nameLower.append(a.name);
                o.body.append(r.body);
            }
        at += 100ms;
        g.closeDue(T0 + at, done);
        ASSERT_EQ(done.size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            const Adv& a = round[i];
            const Observation& o = done[i];
            EXPECT_EQ(o.mac, macOf(a.node));
            EXPECT_EQ(o.nameLower, a.name);
            EXPECT_EQ(o.body, report(a.node, 1, 0, 0us, a.data).body);
            ASSERT_EQ(o.anchors.size(), std::size_t(a.anchors)) << o.mac;
            for (int k = 0; k < a.anchors; ++k) EXPECT_EQ(o.anchors[k].anchorID, anchorOf(k + 1));
        }
        g.recycle(done);
        EXPECT_TRUE(done.empty());
    }
}

TEST(Observation, JsonHasTheKeysInOrder) {
    Observation o;
    o.time = kEpoch;
    ble::AdvValues v;
    v.Addr = "d0:07:00:00:00:05";
    v.LocalName = "Tag \"5\"";
    v.Connectable = true;
    v.ManufacturerData = {0x7b, 0x01};
    v.Services = {ble::UUID16(0x180f)};
    v.ServiceData = {{ble::UUID16(0x180f), {0x64}}};
    appendObservationBody(o.body, v);
    o.anchors = {{"line1-02", -50, kEpoch + 1}, {"line1-10", -60, kEpoch}};
    std::string out;
    appendObservationJson(out, o);
    auto j = nlohmann::ordered_json::parse(out);
    std::vector<std::string> keys;
    for (auto& [k, _] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"Timestamp", "MAC", "Name", "Connectable", "ManufactorData", "Services",
                                              "ServiceData", "Anchors"}));
    EXPECT_EQ(j["Name"], "Tag \"5\"");
    EXPECT_EQ(j["ManufactorData"], "7b01");
    EXPECT_EQ(j["Services"], nlohmann::json::array({"180f"}));
    EXPECT_EQ(j["ServiceData"][0]["Data"], "64");
    EXPECT_EQ(j["Anchors"][1], (nlohmann::ordered_json{{"AnchorID", "line1-10"}, {"RSSI", -60}, {"Time", kEpoch}}));
}

TEST(PolicyGate, ChangedPassesNewDataAndAHeartbeat) {
    PolicyGate g({Policy::Changed, 0, 10'000}, 16);
    struct Case {
        int mac;
        int64_t time;
        uint64_t digest;
        bool passes;
    };
    const Case cases[] = {
        {1, 1'000, 7, true},    // first record
        {1, 1'500, 7, false},   // same data
        {2, 1'500, 7, true},    // another node has its own state
        {1, 2'000, 8, true},    // changed
        {1, 2'100, 7, true},    // changed back
        {1, 12'099, 7, false},  // heartbeat not yet due
        {1, 12'100, 7, true},   // heartbeat, counted from the last sent
        {1, 12'200, 7, false},
        {1, 11'000, 7, true},   // the clock stepped back: sent again
        {1, 11'001, 7, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(g.pass(macOf(c.mac), c.time, c.digest), c.passes) << c.mac << " at " << c.time;
}

TEST(PolicyGate, EveryAndIntervalAndTheCapacity) {
    PolicyGate every({Policy::Every, 0, 0}, 1);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(every.pass(macOf(1), 0, 1));
    PolicyGate interval({Policy::Interval, 100, 0}, 16);
    EXPECT_TRUE(interval.pass(macOf(1), 0, 1));
    EXPECT_FALSE(interval.pass(macOf(1), 99, 2));  // changed data does not matter
    EXPECT_TRUE(interval.pass(macOf(1), 100, 2));
    // Past its capacity the changed gate forgets the node sent longest ago.
    PolicyGate changed({Policy::Changed, 0, 60'000}, 3);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(changed.pass(macOf(i), i, 1));
    EXPECT_TRUE(changed.pass(macOf(9), 10, 1));
    EXPECT_EQ(changed.size(), 3u);
    EXPECT_TRUE(changed.pass(macOf(0), 11, 1));   // forgotten, so it goes out
    EXPECT_FALSE(changed.pass(macOf(9), 12, 1));  // remembered
}

TEST(DataDigest, EachPartCounts) {
    ble::AdvValues base;
    base.Addr = "d0:00:00:00:00:01";
    base.LocalName = "n";
    base.ManufacturerData = {1, 2};
    base.Services = {ble::UUID16(0x180f)};
    base.ServiceData = {{ble::UUID16(0x180f), {0x64}}};
    const uint64_t d0 = dataDigest(base);
    auto other = base;
    other.RSSI = -20;  // not data
    EXPECT_EQ(dataDigest(other), d0);
    std::vector<ble::AdvValues> changed(5, base);
    changed[0].LocalName = "m";
    changed[1].Connectable = true;
    changed[2].ManufacturerData = {1, 3};
    changed[3].Services = {ble::UUID16(0x180d)};
    changed[4].ServiceData[0].Data = {0x63};
    for (std::size_t i = 0; i < changed.size(); ++i) EXPECT_NE(dataDigest(changed[i]), d0) << i;
}

// The nearest anchor follows the smoothed RSSI, but only once another is
// clearly better; an anchor that stopped hearing the node gives way.
TEST(NodeAnchors, NearestWithHysteresis) {
    NodeTableSettings s;
    s.smoothing = 0.25;
    s.hysteresisDb = 3;
    s.staleMs = 1000;
    NodeAnchors t(s);
    const std::string m = macOf(1);
    auto nearest = [&] {
        const auto* tr = t.find(m);
        return tr && tr->nearest >= 0 ? tr->anchors[tr->nearest].id : std::string();
    };
    int64_t now = kEpoch;
    t.heard(m, "line1-01", -60, now);
    EXPECT_EQ(nearest(), "line1-01");
    // Anchor 2 as good, with noise of 2 dB: no flip.
    for (int i = 0; i < 20; ++i) {
        now += 10;
        t.heard(m, "line1-01", -60, now);
        t.heard(m, "line1-02", i % 2 ? -58 : -60, now);
        EXPECT_EQ(nearest(), "line1-01") << i;
    }
    // One strong report is smoothed away; a clearly better anchor takes over at the next.
    t.heard(m, "line1-02", -52, now += 10);
    EXPECT_EQ(nearest(), "line1-01");
    t.heard(m, "line1-02", -50, now += 10);
    EXPECT_EQ(nearest(), "line1-02");
    for (int i = 0; i < 5; ++i) t.heard(m, "line1-02", -50, now += 10);
    EXPECT_EQ(nearest(), "line1-02");
    // Anchor 2 goes quiet; anchor 3, weaker, still hears the node.
    for (int i = 0; i < 3; ++i) t.heard(m, "line1-03", -80, now += 400);
    EXPECT_EQ(nearest(), "line1-03");
    auto j = anchorsJson(m, *t.find(m));
    EXPECT_EQ(j["Nearest"], "line1-03");
    ASSERT_EQ(j["Anchors"].size(), 3u);
    EXPECT_EQ(j["Anchors"][0]["AnchorID"], "line1-02");  // best smoothed first, heard or not
    EXPECT_EQ(j["Anchors"][2]["RSSI"], -80);
    EXPECT_EQ(j["Anchors"][2]["Smoothed"], -80.0);
}

TEST(NodeAnchors, AnchorsPerNodeAreBounded) {
    NodeTableSettings s;
    s.maxAnchors = 3;
    NodeAnchors t(s);
    const std::string m = macOf(1);
    for (int a = 1; a <= 5; ++a) t.heard(m, anchorOf(a), -50 - a, kEpoch + a);
    const auto* tr = t.find(m);
    ASSERT_TRUE(tr);
    std::set<std::string> ids;
    for (const auto& a : tr->anchors) ids.insert(a.id);
    EXPECT_EQ(ids, (std::set<std::string>{"line1-03", "line1-04", "line1-05"}));
    ASSERT_GE(tr->nearest, 0);
    EXPECT_EQ(tr->anchors[tr->nearest].id, "line1-03");
}

struct Adv : ble::Advertisement {
    std::string addr;
    int rssi = -60;
    ble::AddrPtr Addr() const override { return ble::NewAddr(addr); }
    bool Connectable() const override { return false; }
    std::span<const uint8_t> Data() const override { return {}; }
    std::string LocalName() const override { return {}; }
    std::vector<uint8_t> ManufacturerData() const override { return {1}; }
    std::vector<ble::UUID> OverflowService() const override { return {}; }
    int RSSI() const override { return rssi; }
    std::vector<ble::ServiceData> ServiceData() const override { return {}; }
    std::vector<ble::UUID> Services() const override { return {}; }
    std::vector<ble::UUID> SolicitedService() const override { return {}; }
    int TxPowerLevel() const override { return 0; }
};

// The node table keeps its bound through the scan path, forgetting the
// node unheard for longest; a node heard again is kept.
TEST(NodeTable, BoundForgetsTheLongestUnheard) {
    auto svr = NewServer();
    NodeTableSettings s;
    s.maxNodes = 100;
    svr->nodeAnchors.configure(s);
    auto out = std::make_shared<LineChan>(100'000);
    int64_t now = kEpoch;
    auto sc = std::make_shared<Scanner>(svr, [&] { return now++; }, out);
    Adv a;
    auto hear = [&](int i) {
        a.addr = macOf(i);
        sc->advHandler(a, "line1", 1);
    };
    for (int i = 0; i < 100; ++i) hear(i);
    EXPECT_EQ(svr->Nodes.size(), 100u);
    EXPECT_EQ(svr->nodesForgotten.load(), 0u);
    hear(0);  // node 0 is heard again: node 1 is now the longest unheard
    hear(100);
    EXPECT_EQ(svr->Nodes.size(), 100u);
    EXPECT_TRUE(svr->Nodes.count(macOf(0)));
    EXPECT_FALSE(svr->Nodes.count(macOf(1)));
    EXPECT_FALSE(svr->nodeAnchors.find(macOf(1)));
    // A flood of new addresses: the table stays at its bound.
    for (int i = 1000; i < 3000; ++i) hear(i);
    EXPECT_EQ(svr->Nodes.size(), 100u);
    EXPECT_EQ(svr->nodeAnchors.size(), 100u);
    EXPECT_EQ(svr->nodesKept.load(), 100u);
    EXPECT_EQ(svr->nodesForgotten.load(), 2001u);
    for (int i = 2900; i < 3000; ++i) EXPECT_TRUE(svr->Nodes.count(macOf(i))) << i;
    // The five sightings of a node kept are as before.
    const Node& n = *svr->Nodes.at(macOf(2999));
    ASSERT_TRUE(n.AnchorList);
    EXPECT_EQ(n.AnchorList->size(), 5u);
    EXPECT_EQ(n.LastAnchor, "line1-1");
}

}  // namespace
}  // namespace server
