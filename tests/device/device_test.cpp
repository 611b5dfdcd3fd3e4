#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <future>

#include "base/signals.h"
#include "ble/const.h"
#include "ble/default_device.h"
#include "ble/device/device.h"
#include "ble/error.h"
#include "engine.h"

namespace {

using namespace hcitest;
using ble::device::Device;
using testsupport::threadCount;

// Signals go to the watcher thread only: block them before any thread starts.
const int signalsReady = (base::initSignals(), 0);

struct Fixture {
    Fixture() {
        expectInit(*fake);
        auto d = ble::device::NewDevice({ble::OptDeviceID(2), fake->option()}, settingsFor(5s));
        EXPECT_TRUE(d) << d.error().text();
        if (d) dev = *d;
        ble::SetDefaultDevice(dev);
    }
    ~Fixture() {
        ble::SetDefaultDevice(nullptr);
        if (dev) {
            EXPECT_EQ(dev->HCI->Pending(), 0u);
        }
        fake->verify();
    }
    std::shared_ptr<FakeController> fake = std::make_shared<FakeController>(2);
    std::shared_ptr<Device> dev;
};

TEST(NewDevice, InitFailureClosesTheEngine) {
    auto fake = std::make_shared<FakeController>();
    fake->expect(command(0x0C03), {cc(0x0C03, {0x0C})});
    auto d = ble::device::NewDevice({ble::OptDeviceID(1), fake->option()}, settingsFor(5s));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(), "can't init hci: Command Disallowed");
    EXPECT_TRUE(fake->waitClosed());

    auto silent = std::make_shared<FakeController>();
    for (int i = 0; i < 8; ++i) silent->expect(command(0x0C03));
    testing::internal::CaptureStdout();
    d = ble::device::NewDevice({ble::OptDeviceID(1), silent->option()}, settingsFor(1ms));
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(), "can't init hci: hci: no response");

    d = ble::device::NewDevice({[](ble::DeviceOption& o) { return o.SetCentralRole(); }});
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(), "can't create hci: can't set options: not supported");
}

TEST(NewDevice, AddressNameStopAndDial) {
    Fixture f;
    ASSERT_TRUE(f.dev);
    EXPECT_EQ(f.dev->Address().String(), "11:22:33:44:55:66");
    EXPECT_EQ(f.dev->Server->Name(), "Tavik");
    EXPECT_FALSE(f.dev->AddService(ble::NewService(ble::UUID16(0x180F))));
    EXPECT_EQ(f.dev->Server->Services().size(), 3u);  // after the two default services

    // The dial reaches the controller; its refusal is the dial's error.
    f.fake->expect(command(0x200D, {0x04, 0x00, 0x04, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                    0x06, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}),
                   {cs(0x200D, 0x09)});
    auto c = f.dev->Dial(base::Context::background(), ble::HwAddr());
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text(), "can't dial: Connection Limit Exceeded");

    EXPECT_FALSE(f.dev->Stop());
    EXPECT_TRUE(f.fake->waitClosed());
    ASSERT_TRUE(f.dev->HCI->Done().waitFor(5s));
}

TEST(DeviceScan, CancelSendsScanEnableZero) {
    Fixture f;
    ASSERT_TRUE(f.dev);
    auto [ctx, cancel] = base::withCancel(base::Context::background());
    base::Chan<int> got{SIZE_MAX};
    f.fake->expect(command(0x200C, {0x01, 0x00}), {cc(0x200C)});
    auto run = std::async(std::launch::async, [&, ctx = ctx] {
        return f.dev->Scan(ctx, true, [&](const auto&, const auto&, int anchor) { (void)got.trySend(anchor); });
    });
    ASSERT_TRUE(eventually([&] { return f.fake->left() == 0; }));  // scan enable sent
    f.fake->inject(report(0, addrN(1), {}));
    auto anchor = got.recvUntil(base::Clock::now() + 5s);  // scanning runs
    ASSERT_TRUE(anchor);
    EXPECT_EQ(*anchor, 2);
    f.fake->expect(command(0x200C, {0x00, 0x00}), {cc(0x200C)});
    cancel();
    EXPECT_TRUE(run.get().is(base::ErrCanceled()));
    EXPECT_EQ(f.fake->left(), 0u);
}

TEST(DeviceScan, StartFailureReturnsAtOnce) {
    Fixture f;
    ASSERT_TRUE(f.dev);
    f.fake->expect(command(0x200C, {0x01, 0x01}), {cc(0x200C, {0x0C})});
    EXPECT_EQ(f.dev->Scan(base::Context::background(), false, nullptr).text(), "Command Disallowed");
}

TEST(DeviceAdvertise, EndsWithItsContext) {
    Fixture f;
    ASSERT_TRUE(f.dev);
    const std::vector<ble::UUID> none;
    f.fake->expectPrefix({0x01, 0x08, 0x20, 0x20, 0x0D, 0x02, 0x01, 0x06, 0x09, 0x09, 'l', 'i', 'n', 'e', '1', '-', '0', '3'},
                         {cc(0x2008)});
    f.fake->expectPrefix({0x01, 0x09, 0x20, 0x20, 0x00}, {cc(0x2009)});
    f.fake->expect(command(0x200A, {0x01}), {cc(0x200A)});
    f.fake->expect(command(0x200A, {0x00}), {cc(0x200A)});
    auto [ctx, cancel] = base::withTimeout(base::Context::background(), 20ms);
    EXPECT_TRUE(f.dev->AdvertiseNameAndServices(ctx, "line1-03", none).is(base::ErrDeadline()));
    EXPECT_EQ(f.dev->HCI->params().advEnable.AdvertisingEnable, 0);

    // A refused start returns at once, with the enable record untouched.
    f.fake->expectPrefix({0x01, 0x08, 0x20, 0x20, 0x05, 0x04, 0xFF, 0x34, 0x12, 0x01}, {cc(0x2008, {0x12})});
    const uint8_t md[] = {1};
    EXPECT_EQ(f.dev->AdvertiseMfgData(base::Context::background(), 0x1234, md).text(),
              "Invalid HCI Command Parameters");
    EXPECT_EQ(f.fake->written().back()[1], 0x08);
    cancel();
}

TEST(DefaultDevice, WithoutOneEveryOperationFails) {
    ble::SetDefaultDevice(nullptr);
    auto bg = base::Context::background();
    const std::vector<ble::UUID> none;
    EXPECT_TRUE(ble::Scan(bg, true, nullptr).is(ble::ErrDefaultDevice()));
    EXPECT_EQ(ble::Dial(bg, ble::HwAddr()).error().text(), "default device is not set");
    EXPECT_TRUE(ble::AdvertiseNameAndServices(bg, "x", none).is(ble::ErrDefaultDevice()));
}

TEST(DefaultDevice, FilterAndSignalCancel) {
    Fixture f;
    ASSERT_TRUE(f.dev);
    auto [base_, cancel] = base::withCancel(base::Context::background());
    auto ctx = base::withValue(base_, std::string(ble::ContextKeySig), std::function<void()>(cancel));
    base::Chan<std::string> got{SIZE_MAX};
    f.fake->expect(command(0x200C, {0x01, 0x00}), {cc(0x200C)});
    auto run = std::async(std::launch::async, [&, ctx = ctx] {
        return ble::Scan(
            ctx, true,
            [&](const std::shared_ptr<ble::Advertisement>& a, const auto&, int) { (void)got.trySend(a->Addr()->String()); },
            [](const ble::Advertisement& a) { return a.RSSI() > -50; });
    });
    ASSERT_TRUE(eventually([&] { return f.fake->left() == 0; }));  // scan enable sent
    f.fake->inject(report(0, addrN(1), {}, -80));  // filtered out
    f.fake->inject(report(0, addrN(2), {}, -30));
    auto a = got.recvUntil(base::Clock::now() + 5s);
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, "cc:bb:aa:00:00:02");
    // An interrupt cancels the scan through the context's function.
    f.fake->expect(command(0x200C, {0x00, 0x00}), {cc(0x200C)});
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    EXPECT_TRUE(run.get().is(base::ErrCanceled()));
    EXPECT_EQ(got.size(), 0u);
}

Bytes le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// A central opened link `h` to the anchor.
Bytes peripheralLink(uint16_t h) {
    return event(0x3E, cat({{0x01, 0x00}, le16(h), {0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0xC1},
                            {0x06, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}}));
}
Bytes linkEnd(uint16_t h) { return event(0x05, cat({{0x00}, le16(h), {0x13}})); }
// One ATT PDU in one ACL packet: from the peer (a first fragment, 0b10) or
// from us (0b00).
Bytes att(uint16_t h, uint8_t pb, const Bytes& pdu) {
    Bytes l2 = cat({le16(uint16_t(pdu.size())), le16(0x0004), pdu});
    return cat({{0x02}, le16(uint16_t(h | (pb << 12))), le16(uint16_t(l2.size())), l2});
}

TEST(DeviceAcceptLoop, ServesTheDatabaseOnALinkACentralOpens) {
    Fixture f;
    ASSERT_TRUE(f.dev);
    f.fake->completeAcl(true);
    const auto base = threadCount();
    f.fake->inject(peripheralLink(0x0040));
    f.fake->inject(att(0x0040, 2, {0x0A, 0x03, 0x00}));
    auto rsp = f.fake->nextAcl(20s);
    ASSERT_TRUE(rsp);
    EXPECT_EQ(hex(*rsp), hex(att(0x0040, 0, {0x0B, 'T', 'a', 'v', 'i', 'k'})));
    // The engine's worker (started by the first link), the link's server and its receive task.
    EXPECT_TRUE(eventually([&] { return threadCount() == base + 3; })) << threadCount() << ", " << base << " before";

    // The link carries the receive MTU and the table of the peer's configurations.
    auto links = f.dev->HCI->Conns();
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0]->RxMTU(), 515);
    auto table = links[0]->Context().valueAs<std::shared_ptr<ble::CCCTable>>(ble::ContextKeyCCC);
    ASSERT_TRUE(table && *table);
    testing::internal::CaptureStderr();
    f.fake->inject(att(0x0040, 2, {0x12, 0x0F, 0x00, 0x02, 0x00}));
    rsp = f.fake->nextAcl(20s);
    ASSERT_TRUE(rsp);
    EXPECT_EQ(hex(*rsp), hex(att(0x0040, 0, {0x13})));
    EXPECT_EQ((**table)[0x000D], 0x0002);
    EXPECT_TRUE(eventually([&] { return threadCount() == base + 4; }));  // Service Changed's handler

    // The link's end ends its server and the handler; the worker stays.
    f.fake->inject(linkEnd(0x0040));
    EXPECT_TRUE(eventually([&] { return threadCount() == base + 1; })) << threadCount() << ", " << base << " before";
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("count: Notification unsubscribed"), std::string::npos) << err;
}

TEST(DeviceAcceptLoop, StopEndsItsLinksQuietly) {
    Fixture f;
    ASSERT_TRUE(f.dev);
    f.fake->completeAcl(true);
    const auto base = threadCount();  // no thread waits for links
    f.fake->inject(peripheralLink(0x0040));
    f.fake->inject(att(0x0040, 2, {0x0A, 0x05, 0x00}));
    auto rsp = f.fake->nextAcl(20s);
    ASSERT_TRUE(rsp);
    EXPECT_EQ(hex(*rsp), hex(att(0x0040, 0, {0x0B, 0x00, 0x80})));
    EXPECT_TRUE(eventually([&] { return threadCount() == base + 3; }));

    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(f.dev->Stop());
    // Joined: the link's server at the stop, the engine's worker with the engine.
    ble::SetDefaultDevice(nullptr);
    f.dev.reset();
    EXPECT_TRUE(eventually([&] { return threadCount() == base; })) << threadCount() << ", " << base << " before";
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, "");
    EXPECT_EQ(out.find("accept"), std::string::npos) << out;
}

}  // namespace
