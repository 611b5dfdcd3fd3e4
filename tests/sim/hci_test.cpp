// The gateway's own HCI engine against the simulated controllers, over a
// real ryx line on loopback.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fmt/format.h>
#include <mutex>
#include <set>

#include "ble/hci/hci.h"
#include "ble/hci/socket/bus.h"
#include "bridge.h"
#include "controller_setup.h"
#include "nodes.h"
#include "scenario.h"

namespace {

using namespace std::chrono_literals;
namespace hci = ble::hci;

sim::Scenario scenario(const std::string& text) {
    auto r = sim::parseScenario(text);
    EXPECT_TRUE(r) << r.error().text();
    sim::Scenario sc = r ? *r : sim::Scenario{};
    sc.tcpPort = 0;
    sc.udpPort = -1;
    return sc;
}

// One simulated bridge and the gateway's bus to it.
struct Line {
    explicit Line(const std::string& text) : sc(scenario(text)), bridge(sc, sim::findModel("controller")) {
        EXPECT_FALSE(bridge.start());
        bus = hci::socket::NewAnchorBus("line1", fmt::format("127.0.0.1:{}", bridge.tcpPort()), sc.anchors);
        auto e = bus->AnchorBusInit(false, std::make_shared<hci::socket::ErrChan>(100));
        EXPECT_FALSE(e) << e.text();
    }
    std::shared_ptr<hci::HCI> anchor(int n, base::Duration timeout = 2s) {
        hci::Settings s;
        s.replyTimeout = timeout;
        auto h = std::make_shared<hci::HCI>(s);
        h->SetAnchorBus(bus);
        h->SetDeviceID(n);
        return h;
    }
    sim::Scenario sc;
    sim::Bridge bridge;
    std::shared_ptr<hci::socket::AnchorBus> bus;
};

// Advertisements the engine delivered, by address text.
struct Heard {
    ble::AdvHandler handler() {
        return [this](const std::shared_ptr<ble::Advertisement>& a, const auto&, int) {
            std::lock_guard lk(mu);
            names[a->Addr()->String()].insert(a->LocalName());
            if (!a->ManufacturerData().empty()) mfg[a->Addr()->String()] = a->ManufacturerData();
            cv.notify_all();
        };
    }
    bool waitName(const std::string& addr, const std::string& name) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, 10s, [&] { return names.contains(addr) && names[addr].contains(name); });
    }
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, std::set<std::string>> names;
    std::map<std::string, std::vector<uint8_t>> mfg;
};

const char* kLine = R"(
anchors: 2
controller:
  address: c0:de:00:00:10:00
  acl: {length: 251, count: 10}
  le_acl: {length: 27, count: 6}
  tx_power: -3
nodes:
  - address: d0:00:00:00:00:03
    interval_ms: 20
    flags: true
    services16: [180f]
    scan_response: {name: Thermo-3}
  - address: c1:7b:01:00:00:01
    random: true
    interval_ms: 20
    sensor: {handle: 1, unit: CEL, name: kitchen, value: 21.5, step: 0}
)";

TEST(EngineOnSim, InitReadsTheControllerValues) {
    Line l(kLine);
    for (int n : {1, 2}) {
        auto h = l.anchor(n);
        auto e = h->Init();
        ASSERT_FALSE(e) << e.text();
        EXPECT_EQ(sim::addressText(h->Addr()), fmt::format("c0:de:00:00:10:0{}", n));
        EXPECT_EQ(h->BufSize(), 27);  // the LE values win when the LE count is not 0
        EXPECT_EQ(h->BufCnt(), 6);
        EXPECT_EQ(h->TxPowerLevel(), -3);
        EXPECT_EQ(h->Credits(), 1u);
        h->Close();
    }
}

TEST(EngineOnSim, ScanPairsScanResponsesAndHearsAnAdvertisingAnchor) {
    Heard heard;  // outlives the engines, whose destructors wait for their deliveries
    Line l(kLine);
    auto a1 = l.anchor(1), a2 = l.anchor(2);
    ASSERT_FALSE(a1->Init());
    ASSERT_FALSE(a2->Init());
    a1->SetAdvHandler(heard.handler());
    ASSERT_FALSE(a2->AdvertiseNameAndServices("line1-02", {}));
    ASSERT_FALSE(a1->Scan(true));
    EXPECT_TRUE(heard.waitName("d0:00:00:00:00:03", "Thermo-3"));  // the name is in the scan response
    EXPECT_TRUE(heard.waitName("c0:de:00:00:10:02", "line1-02"));
    EXPECT_TRUE(heard.waitName("c1:7b:01:00:00:01", ""));
    {
        std::lock_guard lk(heard.mu);
        auto& m = heard.mfg["c1:7b:01:00:00:01"];
        ASSERT_EQ(m.size(), 26u);
        EXPECT_EQ(m[0], 0x7b);
        EXPECT_EQ(m[1], 0x01);
    }
    EXPECT_FALSE(a1->StopScanning());
    EXPECT_FALSE(a1->Error());
    a1->Close();
    a2->Close();
}

TEST(EngineOnSim, FaultKnobsReachTheEngine) {
    std::string text = kLine;
    text.insert(text.find("nodes:"), "  anchors:\n    1: {status: {0x200C: 0x0C}}\n    2: {drop_reply: [2]}\n");
    Line l(text);
    auto a1 = l.anchor(1);
    ASSERT_FALSE(a1->Init());
    EXPECT_EQ(a1->Scan(true).text(), "Command Disallowed");

    auto a2 = l.anchor(2, 200ms);  // Read BD_ADDR's reply is lost once; the retry gets it
    ASSERT_FALSE(a2->Init());
    EXPECT_EQ(sim::addressText(a2->Addr()), "c0:de:00:00:10:02");
    a1->Close();
    a2->Close();
}

TEST(EngineOnSim, SilentAnchorEndsInNoResponse) {
    Line l("anchors: 1\ncontroller: {anchors: {1: {silent: true}}}\n");
    auto a = l.anchor(1, 20ms);
    EXPECT_EQ(a->Init().text(), "hci: no response");
    a->Close();
}

}  // namespace
