#include <gtest/gtest.h>

#include <asio.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/event.h"
#include "ble/default_device.h"
#include "ble/device/device.h"
#include "ble/hci/socket/bus.h"
#include "engine.h"
#include "server/lines/cmd.h"
#include "server/lines/line.h"
#include "server/state/server.h"

namespace {

using namespace hcitest;
using namespace std::chrono_literals;
using server::CmdAdv;
using server::CmdScan;

// A device that records what the commands ask of it. Scan and advertising
// fail to start `fail` times, then run until they are stopped.
class FakeDevice final : public ble::Device {
public:
    // With fail = 2 the first two starts are refused and the third succeeds. Scan and advertising
    // draw on the same counter.
    explicit FakeDevice(int fail = 0) : fail_(fail) {}

    base::Error StartScanning(bool allowDup, ble::AdvHandler h) override {
        // Counted before a possible wait at the gate, so a test can tell that a start is under way
        // while it is still held.
        ++scanCalls;
        // The scan command has to ask for duplicates and pass a handler; anything else shows up as
        // a refused start.
        if (!allowDup || !h) return base::Error("scan: wrong arguments");
        return start(scanning);
    }
    base::Error StopScanning() override {
        ++scanStops;
        return stop(scanning);
    }
    base::Error StartAdvertisingNameAndServices(const std::string& name, std::span<const ble::UUID> uuids) override {
        ++advCalls;
        {
            // The call comes from a task while the test thread reads the name, hence the lock. The
            // atomics need none.
            std::lock_guard lk(mu);
            advName = name;
            advUUIDs = uuids.size();
        }
        return start(advertising);
    }
    base::Error StopAdvertising() override { return stop(advertising); }

    // The commands tested here should not get to the calls below; one that does receives an error
    // instead of a quiet success.
    base::Error Scan(const base::Context&, bool, ble::AdvHandler) override { return unused(); }
    base::Error AdvertiseNameAndServices(const base::Context&, const std::string&, std::span<const ble::UUID>) override {
        return unused();
    }
    base::Error AddService(const std::shared_ptr<ble::Service>&) override { return unused(); }
    base::Error Advertise(const base::Context&, const std::shared_ptr<ble::Advertisement>&) override {
        return unused();
    }
    base::Error AdvertiseIBeacon(const base::Context&, const ble::UUID&, uint16_t, uint16_t, int8_t) override {
        return unused();
    }
    base::Error AdvertiseIBeaconData(const base::Context&, std::span<const uint8_t>) override { return unused(); }
    base::Error AdvertiseMfgData(const base::Context&, uint16_t, std::span<const uint8_t>) override { return unused(); }
    base::Error AdvertiseServiceData16(const base::Context&, uint16_t, std::span<const uint8_t>) override {
        return unused();
    }
    base::Result<std::shared_ptr<ble::Client>> Dial(const base::Context&, const ble::Addr&) override {
        return unused();
    }
    base::Error RemoveAllServices() override { return unused(); }
    base::Error SetServices(const std::vector<std::shared_ptr<ble::Service>>&) override { return unused(); }
    base::Error Stop() override {
        ++stops;
        return {};
    }

    // The counters named after an activity go up on a start and down on a stop, so 1 means running
    // and 2 would mean started twice. The others just count calls.
    std::atomic<int> scanCalls{0}, advCalls{0}, scanning{0}, advertising{0}, stops{0}, scanStops{0};
    std::shared_ptr<base::Event> gate;  // set: starts wait for it
    std::mutex mu;
    std::string advName;
    // Starts at a value the tests don't expect, so reading 0 later proves that a call stored it.
    std::size_t advUUIDs = 99;

private:
    base::Error start(std::atomic<int>& active) {
        // The pointer is read here without a lock, so a test has to set the gate before it
        // switches anything on.
        if (gate) gate->wait();
        // fetch_sub returns the value before the subtraction: starting from 2 it gives 2, 1 and
        // then 0, and the 0 lets the start through.
        if (fail_.fetch_sub(1) > 0) return base::Error("refused");
        ++active;
        return {};
    }
    // A stop without its start would show as a negative count.
    static base::Error stop(std::atomic<int>& active) {
        --active;
        return {};
    }
    static base::Error unused() { return base::Error("not used here"); }
    std::atomic<int> fail_;
};

// A gateway with line1 (3 anchors) in its tables and its run-time entry.
struct Gateway {
    Gateway() {
        auto l = std::make_shared<server::Line>();
        l->Name = "line1";
        l->Anchors = 3;
        l->Enabled = true;
        s->Lines["line1"] = l;
        // This bus is created but not connected. Tests that need a live one replace it with the
        // bus of a QuietBridge.
        s->lineEntries["line1"].bus = ble::hci::socket::NewAnchorBus("line1", "127.0.0.1:1", 3);
    }
    ~Gateway() {
        // Ends every task the test started.
        for (auto& [name, e] : s->lineEntries)
            for (int n = 1; n <= server::kMaxAnchors; ++n) {
                (void)CmdScan(s, false, name, n);
                (void)CmdAdv(s, false, name, n);
            }
        // The default device is global, so a fake left there would leak into the next test.
        ble::SetDefaultDevice(nullptr);
    }
    // Anchors are numbered from 1 and stored from 0. No lock is taken here, so callers hold the
    // server's Lock themselves when a set-up task may be running.
    server::anchor& slot(int n) { return s->lineEntries["line1"].anchors[std::size_t(n - 1)]; }
    // Puts a fake straight into the slot, which skips AnchorSetup, and returns it so that the test
    // can watch its counters.
    std::shared_ptr<FakeDevice> give(int n, int fail = 0) {
        auto d = std::make_shared<FakeDevice>(fail);
        slot(n).device = d;
        return d;
    }

    std::shared_ptr<server::Server> s = server::NewServer();
};

TEST(CmdScan, OnTwiceStartsOneTaskOffStopsItOnAgainStartsANewOne) {
    Gateway g;
    auto d = g.give(2);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(CmdScan(g.s, true, "line1", 2));
    // A second "on" is accepted without an error but starts no task and prints nothing; the output
    // compared below has one line per real start.
    EXPECT_FALSE(CmdScan(g.s, true, "line1", 2));
    // The command returns before the device is scanning, so the count is polled rather than read
    // once.
    ASSERT_TRUE(eventually([&] { return d->scanning == 1; }));
    EXPECT_TRUE(g.slot(2).scanCancel);
    EXPECT_EQ(ble::DefaultDevice(), d);

    EXPECT_FALSE(CmdScan(g.s, false, "line1", 2));
    ASSERT_TRUE(eventually([&] { return d->scanning == 0; }));
    // The cancel handle in the slot marks a running task. It is gone once the scan is off, which
    // lets the next "on" start a new one.
    EXPECT_FALSE(g.slot(2).scanCancel);
    EXPECT_FALSE(CmdScan(g.s, false, "line1", 2));  // already off: nothing

    EXPECT_FALSE(CmdScan(g.s, true, "line1", 2));
    ASSERT_TRUE(eventually([&] { return d->scanning == 1; }));
    EXPECT_FALSE(CmdScan(g.s, false, "line1", 2));
    ASSERT_TRUE(eventually([&] { return d->scanning == 0; }));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nScanning Anchor:\tline1-02\nScanning stopped!\nScanning Anchor:\tline1-02\nScanning stopped!");
    EXPECT_EQ(d->scanCalls, 2);  // a cancelled scan is not retried
}

TEST(CmdAdv, AdvertisesTheLongIdentifierAndRunsBesideTheScan) {
    Gateway g;
    auto d = g.give(3);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(CmdAdv(g.s, true, "line1", 3));
    EXPECT_FALSE(CmdAdv(g.s, true, "line1", 3));
    EXPECT_FALSE(CmdScan(g.s, true, "line1", 3));
    ASSERT_TRUE(eventually([&] { return d->advertising == 1 && d->scanning == 1; }));
    {
        std::lock_guard lk(d->mu);
        // The advertised name is the line's name, a dash and the anchor number padded to two
        // digits.
        EXPECT_EQ(d->advName, "line1-03");
        EXPECT_EQ(d->advUUIDs, 0u);
    }
    EXPECT_FALSE(CmdAdv(g.s, false, "line1", 3));
    ASSERT_TRUE(eventually([&] { return d->advertising == 0; }));
    // The two activities of an anchor have separate cancel handles, so ending one leaves the other
    // alone.
    EXPECT_EQ(d->scanning, 1);  // the scan goes on
    EXPECT_TRUE(g.slot(3).scanCancel);
    EXPECT_FALSE(g.slot(3).advCancel);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nAdvertising Anchor:\tline1-03\nScanning Anchor:\tline1-03\nAdvertising stopped!");
    EXPECT_EQ(d->advCalls, 1);
}

TEST(CmdScan, RefusedStartsAreRetriedUntilOne) {
    Gateway g;
    g.s->lineSettings.retryPause = 1ms;
    auto scan = g.give(1, 2);
    auto adv = g.give(2, 1);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(CmdScan(g.s, true, "line1", 1));
    ASSERT_TRUE(eventually([&] { return scan->scanning == 1; }));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nScanning Anchor:\tline1-01"
              "\nline1-01: Scan init error: refused, retrying!"
              "\nline1-01: Scan init error: refused, retrying!");
    EXPECT_EQ(scan->scanCalls, 3);

    testing::internal::CaptureStdout();
    EXPECT_FALSE(CmdAdv(g.s, true, "line1", 2));
    ASSERT_TRUE(eventually([&] { return adv->advertising == 1; }));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nAdvertising Anchor:\tline1-02\nline1-02: Advertising init failed: refused, retrying!");
}

TEST(CmdScan, SwitchingOffEndsTheRetries) {
    Gateway g;
    g.s->lineSettings.retryPause = 1ms;
    auto d = g.give(1, 1'000'000'000);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(CmdScan(g.s, true, "line1", 1));
    ASSERT_TRUE(eventually([&] { return d->scanCalls > 3; }));
    EXPECT_FALSE(CmdScan(g.s, false, "line1", 1));
    // At most the attempt under way when it was switched off still ends;
    // nothing starts after that.
    // A loop that kept retrying would make ~100 more calls in this time.
    int calls = d->scanCalls;
    std::this_thread::sleep_for(100ms);
    testing::internal::GetCapturedStdout();
    EXPECT_LE(d->scanCalls, calls + 1);
}

TEST(CmdScan, SwitchedOffWhileStartingIsStoppedOnceStarted) {
    Gateway g;
    auto d = g.give(1);
    d->gate = std::make_shared<base::Event>();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(CmdScan(g.s, true, "line1", 1));
    ASSERT_TRUE(eventually([&] { return d->scanCalls == 1; }));
    EXPECT_FALSE(CmdScan(g.s, false, "line1", 1));  // does not wait for the start
    // There is nothing to stop yet, because the start is still held at the gate.
    EXPECT_EQ(d->scanStops, 0);
    d->gate->set();
    // When the held start succeeds after all, the task notices that it was cancelled and stops the
    // scan itself. Otherwise the device would go on scanning with no handle left to end it.
    EXPECT_TRUE(eventually([&] { return d->scanStops == 1; }));
    EXPECT_EQ(d->scanning, 0);
    EXPECT_EQ(d->scanCalls, 1);
    (void)testing::internal::GetCapturedStdout();
}

TEST(Commands, Errors) {
    Gateway g;
    struct Case {
        const char* line;
        int n;
        const char* want;
    };
    // Anchor 1 exists but has no device in its slot, which gives the first error. The numbers 0
    // and 21 lie on either side of the allowed range.
    for (const Case& c : {Case{"line1", 1, "default device is not set"}, Case{"line9", 1, "line9 doesn't exist"},
                          Case{"line1", 0, "line1 has no node: 0"}, Case{"line1", 21, "line1 has no node: 21"}}) {
        // Both commands share one signature and must report the same errors, so the table runs
        // through each of them.
        for (auto cmd : {&CmdScan, &CmdAdv}) {
            testing::internal::CaptureStdout();
            base::Error err = cmd(g.s, true, c.line, c.n);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
            EXPECT_EQ(err.text(), c.want) << c.line << " " << c.n;
        }
    }
    // A failed "on" must not leave a handle behind, or the next one would take the anchor for
    // already running.
    EXPECT_FALSE(g.slot(1).scanCancel);
    EXPECT_FALSE(g.slot(1).advCancel);
    // Switching off an anchor that is not set up is no error.
    EXPECT_FALSE(CmdScan(g.s, false, "line1", 1));
}

TEST(ConfigLines, StartsWhatEachLineAsksForOnSetUpAnchorsOnly) {
    Gateway g;
    g.s->lineSettings.configPause = 0ms;
    g.s->Lines["line1"]->Scan = true;
    auto d1 = g.give(1);
    auto d3 = g.give(3);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(server::ConfigLines(g.s));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nConfig Lines\nScanning Anchor:\tline1-01\nScanning Anchor:\tline1-03\n");
    ASSERT_TRUE(eventually([&] { return d1->scanning == 1 && d3->scanning == 1; }));
    EXPECT_EQ(d1->advCalls + d3->advCalls, 0);
    EXPECT_EQ(ble::DefaultDevice(), d3);
}

// updateTavikParam, byte for byte, on a device over the scripted controller.
struct Anchor {
    Anchor() {
        expectInit(*fake);
        auto d = ble::device::NewDevice({ble::OptDeviceID(1), fake->option()}, settingsFor(2s));
        EXPECT_TRUE(d) << d.error().text();
        if (d) dev = *d;
    }
    ~Anchor() { fake->verify(); }
    std::shared_ptr<FakeController> fake = std::make_shared<FakeController>(1);
    std::shared_ptr<ble::device::Device> dev;
};

// The expected parameters of commands 0x2006 and 0x200B are shared by the updateTavikParam and
// AnchorSetup tests, so a deliberate change of a value is made here once.
const Bytes kAdvParams{0x00, 0x06, 0x40, 0x06, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0x07, 0x00};
const Bytes kScanParams{0x01, 0x04, 0x00, 0x04, 0x00, 0x00, 0x00};

TEST(UpdateTavikParam, SendsBothParameterCommandsAndStoresTheConnectionTemplate) {
    Anchor a;
    ASSERT_TRUE(a.dev);
    a.fake->expect(command(0x2006, kAdvParams), {cc(0x2006)});
    a.fake->expect(command(0x200B, kScanParams), {cc(0x200B)});
    EXPECT_FALSE(server::updateTavikParam(*a.dev));

    // The script holds two commands, so the connection values are not sent: they are left in the
    // HCI parameters, where they are read back.
    auto c = a.dev->HCI->params().connParams;
    EXPECT_EQ(c.LEScanInterval, 4);
    EXPECT_EQ(c.LEScanWindow, 4);
    EXPECT_EQ(c.InitiatorFilterPolicy, 0);
    EXPECT_EQ(c.PeerAddressType, 0);
    EXPECT_EQ(c.OwnAddressType, 0);
    EXPECT_EQ(c.ConnIntervalMin, 6);
    EXPECT_EQ(c.ConnIntervalMax, 6);
    EXPECT_EQ(c.ConnLatency, 0);
    EXPECT_EQ(c.SupervisionTimeout, 0x48);
    EXPECT_EQ(c.MinimumCELength, 0);
    EXPECT_EQ(c.MaximumCELength, 0);
}

TEST(UpdateTavikParam, FirstFailureEndsItWrapped) {
    {
        Anchor a;
        ASSERT_TRUE(a.dev);
        // The reply carries status 0x12, whose text ends up behind the prefix that names the
        // failed step. Nothing is scripted after it, because the scan parameters must not be sent
        // once this step has failed.
        a.fake->expect(command(0x2006, kAdvParams), {cc(0x2006, {0x12})});
        EXPECT_EQ(server::updateTavikParam(*a.dev).text(),
                  "can't set advertising param: Invalid HCI Command Parameters");
    }
    {
        Anchor a;
        ASSERT_TRUE(a.dev);
        a.fake->expect(command(0x2006, kAdvParams), {cc(0x2006)});
        a.fake->expect(command(0x200B, kScanParams), {cc(0x200B, {0x0C})});
        EXPECT_EQ(server::updateTavikParam(*a.dev).text(), "can't set scan param: Command Disallowed");
    }
}

// AnchorSetup over scripted controllers handed out in order.
struct SetupFixture {
    SetupFixture() {
        g.s->lineSettings.newDevice = [this](std::vector<ble::Option> opts) {
            std::shared_ptr<FakeController> f;
            {
                std::lock_guard lk(mu);
                f = fakes.at(next++);
            }
            if (hold) hold->wait();
            opts.push_back(f->option());
            return ble::device::NewDevice(std::move(opts), settingsFor(2s));
        };
    }
    // Each controller is a line of its own (of 3 anchors), which the device
    // made with it is on.
    std::shared_ptr<FakeController> add() {
        std::lock_guard lk(mu);
        fakes.push_back(std::make_shared<FakeController>(1, 3));
        return fakes.back();
    }

    Gateway g;
    std::mutex mu;
    std::vector<std::shared_ptr<FakeController>> fakes;
    std::size_t next = 0;
    std::shared_ptr<base::Event> hold;
};

TEST(AnchorSetup, StoresTheDeviceOnceAndMakesItTheDefault) {
    SetupFixture f;
    auto c = f.add();
    f.g.s->lineEntries["line1"].bus = c->bus();
    expectInit(*c);
    c->expect(command(0x2006, kAdvParams), {cc(0x2006)});
    c->expect(command(0x200B, kScanParams), {cc(0x200B)});
    testing::internal::CaptureStdout();
    EXPECT_FALSE(server::AnchorSetup(f.g.s, "line1", 2));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "line1-02:\n");
    auto dev = f.g.slot(2).device;
    ASSERT_TRUE(dev);
    EXPECT_EQ(ble::DefaultDevice(), dev);
    auto hci = std::dynamic_pointer_cast<ble::device::Device>(dev)->HCI;
    EXPECT_EQ(hci->ID(), 2);
    EXPECT_EQ(hci->Bus(), f.g.s->lineEntries["line1"].bus);

    // Set up already: nothing printed, no new device, but it becomes the default again.
    ble::SetDefaultDevice(nullptr);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(server::AnchorSetup(f.g.s, "line1", 2));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(f.g.slot(2).device, dev);
    EXPECT_EQ(ble::DefaultDevice(), dev);
    (void)dev->Stop();
}

TEST(AnchorSetup, FailuresKeepOrLoseTheDeviceAsTheyShould) {
    SetupFixture f;
    auto refuses = f.add();
    // The first command of the initial exchange is refused, so no device comes into being and the
    // slot stays empty.
    refuses->expect(command(0x0C03), {cc(0x0C03, {0x0C})});
    auto badParams = f.add();
    expectInit(*badParams);
    badParams->expect(command(0x2006, kAdvParams), {cc(0x2006)});
    // Here the device itself comes up and just its second parameter command fails.
    badParams->expect(command(0x200B, kScanParams), {cc(0x200B, {0x0C})});

    testing::internal::CaptureStdout();
    EXPECT_EQ(server::AnchorSetup(f.g.s, "line1", 1).text(),
              "can't initialize new device: can't init hci: Command Disallowed");
    EXPECT_EQ(server::AnchorSetup(f.g.s, "line1", 2).text(),
              "can't update hci parameters: can't set scan param: Command Disallowed");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "line1-01:\nline1-02:\n");
    EXPECT_FALSE(f.g.slot(1).device);
    ASSERT_TRUE(f.g.slot(2).device);  // kept: only its parameters failed
    (void)f.g.slot(2).device->Stop();

    // The line has three anchors, so 4 is refused even though 2 and 3 would be accepted.
    EXPECT_EQ(server::AnchorSetup(f.g.s, "line1", 4).text(), "line1 has no node: 4");
    EXPECT_EQ(server::AnchorSetup(f.g.s, "line2", 1).text(), "line2 doesn't exist");
}

// A slot whose earlier set-up task still runs holds back only its own
// anchor: the others of the line come up meanwhile, and the output keeps
// anchor order.
TEST(AnchorSetup, LineWaitsForAnEarlierTaskOnlyOnItsOwnAnchor) {
    SetupFixture f;
    f.g.s->lineSettings.setupTimeout = 60s;
    for (int i = 0; i < 3; ++i) {
        auto c = f.add();
        expectInit(*c);
        c->expect(command(0x2006, kAdvParams), {cc(0x2006)});
        c->expect(command(0x200B, kScanParams), {cc(0x200B)});
    }
    auto earlier = std::make_shared<base::Event>();
    f.g.slot(2).setupEnded = earlier;
    const auto up = [&](int n) {
        std::lock_guard lk(f.g.s->Lock);
        return f.g.slot(n).device != nullptr;
    };
    testing::internal::CaptureStdout();
    auto init = std::async(std::launch::async, [&] { server::initLine(f.g.s, {"line1", f.g.s->Lines["line1"]}); });
    EXPECT_TRUE(eventually([&] { return up(1) && up(3); }));
    EXPECT_FALSE(up(2));
    EXPECT_EQ(init.wait_for(0s), std::future_status::timeout);
    earlier->set();
    ASSERT_EQ(init.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "line1-01:\nline1-02:\nline1-03:\n");
    for (int n = 1; n <= 3; ++n) {
        ASSERT_TRUE(up(n)) << n;
        (void)f.g.slot(n).device->Stop();
    }

    // One that never ends costs its anchor the set-up, after the deadline.
    for (int n = 1; n <= 3; ++n) f.g.slot(n).device = nullptr;
    for (int i = 0; i < 2; ++i) {
        auto c = f.add();
        expectInit(*c);
        c->expect(command(0x2006, kAdvParams), {cc(0x2006)});
        c->expect(command(0x200B, kScanParams), {cc(0x200B)});
    }
    f.g.slot(2).setupEnded = std::make_shared<base::Event>();
    f.g.s->lineSettings.setupTimeout = 3s;
    testing::internal::CaptureStdout();
    server::initLine(f.g.s, {"line1", f.g.s->Lines["line1"]});
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "line1-01:\nCan't setup anchor: set-up still running\nline1-03:\n");
    EXPECT_TRUE(up(1) && up(3));
    EXPECT_FALSE(up(2));
    for (int n : {1, 3}) (void)f.g.slot(n).device->Stop();
}

// A local bridge that accepts the bus and sends nothing.
struct QuietBridge {
    asio::io_context io;
    // Port 0 lets the system pick a free one, which url() then reads back, so tests don't collide
    // over a fixed port.
    asio::ip::tcp::acceptor acc{io, {asio::ip::address_v4::loopback(), 0}};
    asio::ip::tcp::socket peer{io};
    std::string url() const { return "127.0.0.1:" + std::to_string(acc.local_endpoint().port()); }
    // line1's bus (3 anchors), connected to this bridge.
    std::shared_ptr<ble::hci::socket::AnchorBus> connect() {
        auto bus = ble::hci::socket::NewAnchorBus("line1", url(), 3);
        // accept() blocks until somebody connects, so it has a thread of its own while this one
        // connects. The join makes sure that the peer socket is in place before the bus is used.
        std::thread accept([&] { acc.accept(peer); });
        base::Error err = bus->AnchorBusInit(false, std::make_shared<ble::hci::socket::ErrChan>(10));
        accept.join();
        return err ? nullptr : bus;
    }
};

TEST(AnchorSetup, TimeoutDropsStalePayloadsAndALateDeviceStillLands) {
    SetupFixture f;
    f.g.s->lineSettings.setupTimeout = 50ms;
    QuietBridge bridge;
    auto bus = bridge.connect();
    ASSERT_TRUE(bus && bus->Connected());
    f.g.s->lineEntries["line1"].bus = bus;
    auto q = bus->PayloadGet(ble::hci::socket::channelOf(1));
    ASSERT_TRUE(q);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(q->put({0x04, 0x0E}), ble::hci::socket::AnchorQueue::Put::Queued);

    f.hold = std::make_shared<base::Event>();
    auto late = f.add();
    expectInit(*late);
    late->expect(command(0x2006, kAdvParams), {cc(0x2006)});
    late->expect(command(0x200B, kScanParams), {cc(0x200B)});

    testing::internal::CaptureStdout();
    EXPECT_EQ(server::AnchorSetup(f.g.s, "line1", 1).text(), "timeout");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "line1-01:---");
    EXPECT_FALSE(f.g.slot(1).device);

    f.hold->set();  // the set-up task finishes after its deadline
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(f.g.s->Lock);
        return f.g.slot(1).device != nullptr;
    }));
    ASSERT_TRUE(eventually([&] { return late->left() == 0; }));
    std::shared_ptr<ble::Device> d;
    {
        std::lock_guard lk(f.g.s->Lock);
        d = f.g.slot(1).device;
    }
    (void)d->Stop();
}

TEST(AnchorSetup, ALateDeviceOfASlotTakenDownMeanwhileIsStoppedNotStored) {
    SetupFixture f;
    f.g.s->lineSettings.setupTimeout = 50ms;
    QuietBridge bridge;
    auto bus = bridge.connect();
    ASSERT_TRUE(bus && bus->Connected());
    f.g.s->lineEntries["line1"].bus = bus;

    f.hold = std::make_shared<base::Event>();
    auto late = f.add();
    expectInit(*late);
    testing::internal::CaptureStdout();
    EXPECT_EQ(server::AnchorSetup(f.g.s, "line1", 1).text(), "timeout");
    server::takeDownAnchor(*f.g.s, "line1", 1);  // e.g. the line was lost meanwhile
    std::shared_ptr<base::Event> ended;
    {
        std::lock_guard lk(f.g.s->Lock);
        ended = f.g.slot(1).setupEnded;
    }
    ASSERT_TRUE(ended);
    f.hold->set();
    ASSERT_TRUE(ended->waitFor(10s));
    testing::internal::GetCapturedStdout();
    std::lock_guard lk(f.g.s->Lock);
    EXPECT_FALSE(f.g.slot(1).device);
}

TEST(TakeDownAnchor, EndsItsTasksQuietlyAndKeepsWhatItShouldDoAfter) {
    Gateway g;
    auto d = g.give(1);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(CmdScan(g.s, true, "line1", 1));
    EXPECT_FALSE(CmdAdv(g.s, true, "line1", 1));
    ASSERT_TRUE(eventually([&] { return d->scanning == 1 && d->advertising == 1; }));
    server::takeDownAnchor(*g.s, "line1", 1);
    ASSERT_TRUE(eventually([&] { return d->scanning == 0 && d->advertising == 0; }));
    // Nothing is printed about stopping, unlike a switch-off by command, which reports it.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nScanning Anchor:\tline1-01\nAdvertising Anchor:\tline1-01");
    EXPECT_EQ(d->stops, 1);
    EXPECT_FALSE(g.slot(1).device);
    EXPECT_FALSE(g.slot(1).scanCancel);
    // The handles are cleared but the wishes stay, and restoreAnchor goes by them.
    EXPECT_TRUE(g.slot(1).scanWanted);
    EXPECT_TRUE(g.slot(1).advWanted);

    // Set up again, it goes back to both; switched off by command, it stays off.
    auto d2 = g.give(1);
    testing::internal::CaptureStdout();
    server::restoreAnchor(g.s, "line1", 1);
    ASSERT_TRUE(eventually([&] { return d2->scanning == 1 && d2->advertising == 1; }));
    // A command also withdraws the wish, so the next restore brings back advertising alone.
    EXPECT_FALSE(CmdScan(g.s, false, "line1", 1));
    server::takeDownAnchor(*g.s, "line1", 1);
    auto d3 = g.give(1);
    server::restoreAnchor(g.s, "line1", 1);
    ASSERT_TRUE(eventually([&] { return d3->advertising == 1; }));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(d3->scanCalls, 0);
}

TEST(RetryDelay, DoublesFromTheFirstWaitUpToTheLastLessUpToAQuarter) {
    server::LineSettings ls;  // 500 ms to 30 s
    struct Case {
        int attempt;
        double u;
        long long ms;
    };
    // Attempt 5 gives 500 * 32 = 16000 ms; attempt 6 would give 32000 and is held at 30000. The
    // second argument takes off up to a quarter: 1 turns 500 into 375, and 0.5 turns 30000 into
    // 26250, so the cut comes after the limit. Attempt 1000 must not overflow, and a negative one
    // counts as 0.
    for (const Case& c : {Case{0, 0, 500}, Case{1, 0, 1000}, Case{5, 0, 16000}, Case{6, 0, 30000},
                          Case{1000, 0, 30000}, Case{0, 1, 375}, Case{6, 0.5, 26250}, Case{-3, 0, 500}}) {
        auto got = std::chrono::duration_cast<std::chrono::milliseconds>(server::retryDelay(ls, c.attempt, c.u));
        EXPECT_EQ(got.count(), c.ms) << c.attempt << " " << c.u;
    }
}

TEST(SetupLines, ARefusedBridgeKeepsItsEntryUnconnected) {
    asio::io_context io;
    // Opening and closing a listener yields a port where a connection is refused at once.
    asio::ip::tcp::acceptor acc{io, {asio::ip::address_v4::loopback(), 0}};
    const int port = acc.local_endpoint().port();
    acc.close();  // nobody listens there now

    Gateway g;
    // Drops the entry the Gateway made, so that the one found below was created by SetupLines.
    g.s->lineEntries.clear();
    g.s->Lines["line1"]->Url = "127.0.0.1:" + std::to_string(port);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(server::SetupLines(g.s));
    std::string out = testing::internal::GetCapturedStdout();
    // The reason at the end comes from the system and differs between platforms, so just the fixed
    // start and the final newline are compared.
    EXPECT_TRUE(out.starts_with("\nActive Lines\nLine: line1 with 3 anchors\ncan't initialise anchorBus: ")) << out;
    EXPECT_TRUE(out.ends_with("\n"));
    // A refused bridge is no error for SetupLines: the entry remains with its unconnected bus, and
    // InitLines then prints its heading and passes the line over.
    ASSERT_EQ(g.s->lineEntries.count("line1"), 1u);
    EXPECT_FALSE(g.s->lineEntries["line1"].bus->Connected());

    testing::internal::CaptureStdout();
    EXPECT_FALSE(server::InitLines(g.s));  // nothing to set up on it
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nInitialising Lines\n");
}

}  // namespace

namespace {

// Threads of this process whose name starts with `prefix`.
int threadsNamed(const std::string& prefix) {
    int n = 0;
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream f(t.path() / "comm");
        std::string name;
        std::getline(f, name);
        n += name.starts_with(prefix);
    }
    return n;
}

TEST(LineKeeper, StopJoinsTheSetUpsThatOutlivedTheirWaiter) {
    Gateway g;
    g.s->lineSettings.setupTimeout = 50ms;
    auto hold = std::make_shared<base::Event>();
    auto started = std::make_shared<std::atomic<int>>(0);
    g.s->lineSettings.newDevice =
        [hold, started](std::vector<ble::Option>) -> base::Result<std::shared_ptr<ble::device::Device>> {
        started->fetch_add(1);
        (void)hold->waitFor(60s);  // a controller that does not come up
        return base::Error("no device here");
    };
    QuietBridge bridge;
    g.s->Lines["line1"]->Url = bridge.url();
    testing::internal::CaptureStdout();
    server::StartLines(g.s)();  // through its first pass: each set-up timed out
    EXPECT_EQ(started->load(), 3);
    EXPECT_EQ(threadsNamed("setup line1-"), 3);

    auto stopped = std::async(std::launch::async, [&] { server::StopLines(g.s); });
    // The keeper's stop ends only with its tasks.
    EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);
    hold->set();
    ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Can't setup anchor: timeout"), std::string::npos) << out;
    // Joined, not left to end on their own.
    EXPECT_EQ(threadsNamed("setup line1-") + threadsNamed("recov line1-"), 0);
}

}  // namespace
