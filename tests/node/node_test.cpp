// The node connection commands end to end: the gateway's lines, anchors and
// engines against a simulated bridge whose nodes serve attribute tables.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "ble/client.h"
#include "ble/default_device.h"
#include "ble/device/device.h"
#include "ble/uuid.h"
#include "bridge.h"
#include "controller_setup.h"
#include "scenario.h"
#include "server/lines/cmd.h"
#include "server/lines/line.h"
#include "server/lines/node.h"
#include "server/state/server.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

using testsupport::eventually;
using testsupport::threadCount;

// Handles: Generic Access 1-3 (name at 3), Battery 4-7 (level at 6, its
// CCCD at 7), the test service 8-16 (long value at 10, "tavik\n" at 16).
const char* kScenario = R"(
anchors: 2
controller:
  le_acl: {length: 27, count: 4}
nodes:
  - address: c1:00:00:00:00:01
    random: true
    interval_ms: 50
    name: thermo
    gatt:
      - uuid: "1800"
        characteristics: [{uuid: 2a00, value: Thermo-1}]
      - uuid: 180f
        characteristics: [{uuid: 2a19, hex: "64", properties: [read, notify], notify_ms: 20}]
      - uuid: 7a0c0001-5b1d-4e6a-9c3e-1f2d3c4b5a69
        characteristics:
          - {uuid: 7a0c0003-5b1d-4e6a-9c3e-1f2d3c4b5a69, size: 300}
          - {uuid: 2a3d, value: hello}
          - {uuid: 2a3e, value: x}
          - {uuid: 2a3f, value: "tavik\n"}
  - {address: d0:00:00:00:00:02, interval_ms: 50, name: plain}
  - {address: c1:00:00:00:00:10, random: true, faults: {att_silent: true}}
  - {address: c1:00:00:00:00:11, random: true, faults: {malformed: true}}
  - {address: c1:00:00:00:00:12, random: true, faults: {oversize: true}}
  - {address: c1:00:00:00:00:13, random: true, faults: {disconnect_on_read: 1}}
  - {address: c1:00:00:00:00:14, random: true, faults: {signal_on_connect: true}}
)";

sim::Scenario scenario() {
    auto r = sim::parseScenario(kScenario);
    EXPECT_TRUE(r) << r.error().text();
    sim::Scenario sc = r ? *r : sim::Scenario{};
    sc.tcpPort = 0;
    sc.udpPort = -1;
    return sc;
}

// Standard output of the commands and of the end-of-connection tasks; the
// in-process simulator's own lines ("anchor N: ...", "gateway ...") share it
// and are left out.
struct Output {
    Output() { testing::internal::CaptureStdout(); }
    // A failure inside the capture printed its message there: show it.
    ~Output() {
        if (!capturing) return;
        capturing = false;
        std::string all = testing::internal::GetCapturedStdout();
        if (testing::Test::HasFailure()) std::cerr << all;
    }
    std::string take() {
        if (!capturing) return {};
        capturing = false;
        static const std::regex sim(R"(^(anchor \d+: |gateway (connected|disconnected|refused): |rx ))");
        const std::string raw = testing::internal::GetCapturedStdout();
        if (testing::Test::HasFailure()) std::cerr << raw;
        std::istringstream all(raw);
        std::string kept, line;
        while (std::getline(all, line))
            if (!std::regex_search(line, sim)) kept += line + '\n';
        return kept;
    }
    bool capturing = true;
};

// A gateway with line1 (2 anchors) set up on a simulated bridge.
struct Gateway {
    Gateway() : bridge(scenario(), sim::findModel("controller")) {
        EXPECT_FALSE(bridge.start());
        s->lineSettings.configPause = 1ms;
        s->lineSettings.replyTimeout = 2s;
        s->lineSettings.dialTimeout = 500ms;
        s->lineSettings.attTimeout = 500ms;
        auto l = std::make_shared<server::Line>();
        l->Name = "line1";
        l->Anchors = 2;
        l->Enabled = true;
        l->Url = fmt::format("127.0.0.1:{}", bridge.tcpPort());
        s->Lines["line1"] = l;
        Output quiet;
        EXPECT_FALSE(server::SetupLines(s));
        EXPECT_FALSE(server::InitLines(s));
        for (int n = 1; n <= 2; ++n) EXPECT_TRUE(slot(n).device) << n;
    }
    ~Gateway() {
        Output quiet;
        for (int n = 1; n <= 2; ++n) {
            (void)server::CmdScan(s, false, "line1", n);
            if (slot(n).device) (void)slot(n).device->Stop();
        }
        s->connTasks.stop();
        // A switch-off still sending holds its device: it goes before the server.
        EXPECT_TRUE(eventually([&] { return server::RadioThreads(*s) == 0; }));
        ble::SetDefaultDevice(nullptr);
    }
    server::anchor& slot(int n) { return s->lineEntries["line1"].anchors[std::size_t(n - 1)]; }
    base::Error connect(const std::string& mac, int n = 1) {
        return server::CmdConnect(s, mac, "line1", n);
    }
    base::Error disconnect(const std::string& mac, int n = 1) {
        return server::CmdDisconnect(s, mac, "line1", n);
    }
    base::Result<Bytes> read(const std::string& mac, int handle, int n = 1) {
        return server::cmdReadHandle(s, mac, "line1", n, handle);
    }
    std::size_t clients(int n = 1) {
        std::lock_guard lk(s->Lock);
        return slot(n).clients.size();
    }
    uint64_t reports(int n) { return s->lineEntries["line1"].bus->Stats(n).reports.load(); }
    // Every link ended and its end said: the end tasks have all returned.
    bool settled() {
        return eventually([&] { return clients(1) == 0 && clients(2) == 0 && s->connTasks.running() == 0; });
    }

    sim::Bridge bridge;
    std::shared_ptr<server::Server> s = server::NewServer();
};

const std::string kThermo = "c1:00:00:00:00:01";

TEST(NodeCommands, ConnectReadSubscribeDisconnect) {
    Gateway g;
    Output out;
    ASSERT_FALSE(g.connect("C1:00:00:00:00:01"));
    {
        std::lock_guard lk(g.s->Lock);
        ASSERT_TRUE(g.slot(1).client);
        EXPECT_EQ(g.slot(1).clients.count(kThermo), 1u);
        EXPECT_EQ(g.slot(1).addr->String(), kThermo);
    }
    auto name = g.read(kThermo, 3);
    ASSERT_TRUE(name) << name.error().text();
    EXPECT_EQ(std::string(name->begin(), name->end()), "Thermo-1");
    EXPECT_EQ(g.read(kThermo, 3, 2).error().text(), "it's not connected");
    EXPECT_EQ(g.read("c1:00:00:00:00:99", 3).error().text(), "it's not connected");
    EXPECT_EQ(g.read(kThermo, 0x0FFF).error().text(), "can't read handle: invalid handle");

    // The whole profile, the long value by Read Blob, and notifications.
    std::shared_ptr<ble::Client> c = g.slot(1).client;
    auto p = c->DiscoverProfile(false);
    ASSERT_TRUE(p) << p.error().text();
    ASSERT_EQ((*p)->Services.size(), 3u);
    auto longChar = (*p)->FindCharacteristic(*ble::ParseUUID("7a0c0003-5b1d-4e6a-9c3e-1f2d3c4b5a69"));
    ASSERT_TRUE(longChar);
    auto v = c->ReadLongCharacteristic(longChar);
    ASSERT_TRUE(v) << v.error().text();
    ASSERT_EQ(v->size(), 300u);
    for (std::size_t i = 0; i < v->size(); ++i) ASSERT_EQ((*v)[i], uint8_t(i)) << i;
    auto level = (*p)->FindCharacteristic(ble::UUID16(0x2a19));
    ASSERT_TRUE(level && level->CCCD);
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Bytes> got;
    ASSERT_FALSE(c->Subscribe(level, false, [&](std::span<const uint8_t> b) {
        std::lock_guard lk(mu);
        got.emplace_back(b.begin(), b.end());
        cv.notify_all();
    }));
    {
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return got.size() >= 3; }));
        EXPECT_EQ(got[0].size(), 1u);
    }

    ASSERT_FALSE(g.disconnect(kThermo));
    EXPECT_FALSE(g.slot(1).client);  // at once
    ASSERT_TRUE(g.settled());
    EXPECT_EQ(g.disconnect(kThermo).text(), "not connected");
    const std::string text = out.take();
    EXPECT_TRUE(text.starts_with("Dialing to specified address: c1:00:00:00:00:01\nDial with Random!\n"
                                 "Connected to c1:00:00:00:00:01\n"))
        << text;
    EXPECT_NE(text.find("\nc1:00:00:00:00:01 disconnected\n"), std::string::npos) << text;
}

TEST(NodeCommands, DialDeadlineAndAddressTypes) {
    Gateway g;
    Output out;
    // Nobody there: the dial ends at its deadline, and the next one works.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(g.connect("c1:00:00:00:00:99").text(), "can't dial: connection canceled");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 450ms);
    EXPECT_FALSE(g.slot(1).client);
    EXPECT_EQ(g.slot(1).addr->String(), "c1:00:00:00:00:99");
    ASSERT_FALSE(g.connect(kThermo));

    // A public node answers only once it was heard as public on this anchor.
    EXPECT_TRUE(g.connect("d0:00:00:00:00:02").text().starts_with("can't dial: "));
    {
        std::lock_guard lk(g.s->Lock);
        ASSERT_FALSE(server::CmdScan(g.s, true, "line1", 1));
    }
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(g.s->advMutex);
        return g.s->Nodes.count("d0:00:00:00:00:02") > 0;
    }));
    ASSERT_FALSE(g.connect("d0:00:00:00:00:02"));
    EXPECT_EQ(g.clients(), 2u);
    const std::string text = out.take();
    EXPECT_NE(text.find("Dialing to specified address: d0:00:00:00:00:02\nDial with Public!\n"
                        "Connected to d0:00:00:00:00:02\n"),
              std::string::npos)
        << text;
    // Two links on one anchor: each read goes to its own node.
    auto a = g.read(kThermo, 3);
    auto b = g.read("d0:00:00:00:00:02", 3);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(std::string(a->begin(), a->end()), "Thermo-1");
    EXPECT_NE(*a, *b);
}

TEST(NodeCommands, TestCommandPrintsItsSteps) {
    Gateway g;
    Output out;
    EXPECT_FALSE(server::CmdTest(g.s, "C1:00:00:00:00:01", "line1", 1));
    ASSERT_TRUE(g.settled());
    const std::string text = out.take();
    EXPECT_TRUE(text.starts_with("Test called\nDialing to specified address: c1:00:00:00:00:01\nDial with Random!\n"
                                 "Connected to c1:00:00:00:00:01\n    Value         746176696b0a | \"tavik\\n\"\n"))
        << text;
    EXPECT_EQ(text.find("Error"), std::string::npos) << text;

    Output again;
    EXPECT_FALSE(server::CmdTest(g.s, "c1:00:00:00:00:99", "line1", 1));
    EXPECT_EQ(again.take(),
              "Test called\nDialing to specified address: c1:00:00:00:00:99\nDial with Random!\n"
              "Error: can't dial: connection canceled\n");
}

TEST(NodeCommands, AFaultyNodeCostsOnlyItsConnection) {
    Gateway g;
    Output out;
    {
        std::lock_guard lk(g.s->Lock);
        ASSERT_FALSE(server::CmdScan(g.s, true, "line1", 2));
    }
    struct Case {
        const char* mac;
        const char* error;  // of a read of the device name; empty: it reads
    } cases[] = {
        {"c1:00:00:00:00:10", "can't read handle: ATT request timeout: req timeout"},
        {"c1:00:00:00:00:12", "can't read handle: ATT request failed: input channel closed: closed pipe"},
        {"c1:00:00:00:00:13", "can't read handle: ATT request failed: input channel closed: closed pipe"},
        {"c1:00:00:00:00:11", ""},
        {"c1:00:00:00:00:14", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.mac);
        const uint64_t before = g.reports(2);
        ASSERT_FALSE(g.connect(k.mac));
        auto r = g.read(k.mac, 3);
        if (*k.error)
            EXPECT_EQ(r ? "" : r.error().text(), k.error);
        else
            EXPECT_TRUE(r) << r.error().text();
        (void)g.disconnect(k.mac);
        ASSERT_TRUE(eventually([&] { return g.clients() == 0; }));
        // The anchor goes on: a good node reads next.
        ASSERT_FALSE(g.connect(kThermo));
        auto ok = g.read(kThermo, 3);
        ASSERT_TRUE(ok) << ok.error().text();
        ASSERT_FALSE(g.disconnect(kThermo));
        ASSERT_TRUE(eventually([&] { return g.clients() == 0; }));
        // And the other anchor kept scanning meanwhile.
        EXPECT_TRUE(eventually([&] { return g.reports(2) > before; }));
        EXPECT_TRUE(g.s->lineEntries["line1"].bus->Connected());
    }
}

TEST(NodeCommands, ALinkThatEndsLeavesTheNewerOneCurrent) {
    Gateway g;
    Output out;
    ASSERT_FALSE(g.connect("c1:00:00:00:00:13"));
    ASSERT_FALSE(g.connect(kThermo));
    std::shared_ptr<ble::Client> current = g.slot(1).client;
    EXPECT_FALSE(g.read("c1:00:00:00:00:13", 3));  // that node hangs up
    ASSERT_TRUE(eventually([&] { return g.clients() == 1; }));
    std::lock_guard lk(g.s->Lock);
    EXPECT_EQ(g.slot(1).client, current);
    EXPECT_EQ(g.slot(1).clients.count(kThermo), 1u);
}

TEST(NodeCommands, StopWorkClosesTheOpenLinks) {
    Gateway g;
    Output out;
    ASSERT_FALSE(g.connect(kThermo, 1));
    ASSERT_FALSE(g.connect("c1:00:00:00:00:10", 2));
    std::shared_ptr<ble::Client> a = g.slot(1).client, b = g.slot(2).client;
    server::closeNodeConnections(*g.s, base::Clock::now() + 10s);
    // Closed by the host with the controller's word, not left to time out.
    EXPECT_TRUE(a->Disconnected().isSet());
    EXPECT_TRUE(b->Disconnected().isSet());
    ASSERT_TRUE(g.settled());
    const std::string text = out.take();
    EXPECT_NE(text.find("\nc1:00:00:00:00:01 disconnected\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nc1:00:00:00:00:10 disconnected\n"), std::string::npos) << text;
}

TEST(NodeCommands, ATakenDownAnchorEndsItsConnectionsAndThreadsComeBack) {
    // Process-wide threads (timers, the simulator's I/O) start with the first
    // gateway and stay: the baseline is taken after one.
    { Gateway warm; }
    const std::size_t base = threadCount();
    {
        Gateway g;
        Output out;
        for (int i = 0; i < 10; ++i) {
            ASSERT_FALSE(g.connect(kThermo));
            ASSERT_TRUE(g.read(kThermo, 3));
            ASSERT_FALSE(g.disconnect(kThermo));
            ASSERT_TRUE(eventually([&] { return g.clients() == 0; }));
        }
        // A recovered anchor (or a lost line) takes its device down: the
        // link's end is said as any other.
        ASSERT_FALSE(g.connect(kThermo));
        std::shared_ptr<ble::Client> c = g.slot(1).client;
        server::takeDownAnchor(*g.s, "line1", 1);
        ASSERT_TRUE(c->Disconnected().waitFor(20s));
        ASSERT_TRUE(eventually([&] { return g.s->connTasks.running() == 0; }));
        const std::string text = out.take();
        EXPECT_TRUE(text.ends_with("\nc1:00:00:00:00:01 disconnected\n")) << text;
        EXPECT_EQ(g.clients(), 0u);
    }
    EXPECT_TRUE(eventually([&] { return threadCount() <= base; })) << threadCount() << " threads, " << base << " before";
}

}  // namespace
