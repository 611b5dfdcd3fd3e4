#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ble/adv/packet.h"
#include "engine.h"

namespace {

using namespace hcitest;
using ble::hci::Advertisement;

const Bytes kAddr{0x66, 0x55, 0x44, 0x33, 0x22, 0x11};  // 11:22:33:44:55:66

// Collects deliveries; waits for them with a deadline.
struct Sink {
    base::Chan<std::pair<std::shared_ptr<ble::Advertisement>, int>> ch{SIZE_MAX};
    ble::AdvHandler handler() {
        return [this](const std::shared_ptr<ble::Advertisement>& a, const auto&, int anchor) {
            (void)ch.trySend({a, anchor});
        };
    }
    std::shared_ptr<Advertisement> next() {
        auto d = ch.recvUntil(base::Clock::now() + 5s);
        if (!d) return nullptr;
        return std::dynamic_pointer_cast<Advertisement>(d->first);
    }
};

// Injects `pkt`, waits until the reader has handled it, and returns what it logged.
std::string logged(Engine& e, Bytes pkt) {
    testing::internal::CaptureStderr();
    e.fake->inject(std::move(pkt));
    e.fake->expect(command(0x200A, {0x00}), {cc(0x200A)});
    EXPECT_FALSE(e.hci->StopAdvertising());
    return testing::internal::GetCapturedStderr();
}

std::string unmatched(const std::string& addr) {
    return "skt: received scan response " + addr + " with no associated Advertising Data packet\n";
}

struct Scanning : Engine {
    Scanning() {
        up();
        hci->SetAdvHandler(sink.handler());
        fake->expect(command(0x200C, {0x01, 0x00}), {cc(0x200C)});
        EXPECT_FALSE(hci->Scan(true));
    }
    // Injects `pkt` and waits until the reader has handled it.
    void handled(Bytes pkt) {
        fake->inject(std::move(pkt));
        fake->expect(command(0x200A, {0x00}), {cc(0x200A)});
        EXPECT_FALSE(hci->StopAdvertising());
    }
    Sink sink;
};

TEST(Scan, EnableBytes) {
    Engine e;
    e.up();
    e.fake->expect(command(0x200C, {0x01, 0x00}), {cc(0x200C)});
    EXPECT_FALSE(e.hci->Scan(true));
    e.fake->expect(command(0x200C, {0x01, 0x01}), {cc(0x200C)});
    EXPECT_FALSE(e.hci->Scan(false));
    e.fake->expect(command(0x200C, {0x00, 0x01}), {cc(0x200C)});
    EXPECT_FALSE(e.hci->StopScanning());
    e.fake->expect(command(0x200C, {0x01, 0x01}), {cc(0x200C, {0x0C})});
    EXPECT_EQ(e.hci->Scan(false).text(), "Command Disallowed");
}

TEST(Reports, ScanResponseIsPairedAndDeliveredAgain) {
    Scanning s;
    s.fake->inject(report(0, kAddr, {0x02, 0x01, 0x06, 0x05, 0xFF, 0x59, 0x00, 0xAB, 0xCD}, -67));
    auto a = s.sink.next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Addr()->String(), "11:22:33:44:55:66");
    EXPECT_EQ(a->RSSI(), -67);
    EXPECT_TRUE(a->Connectable());
    EXPECT_EQ(a->LocalName(), "");
    EXPECT_EQ(a->ManufacturerData(), (Bytes{0x59, 0x00, 0xAB, 0xCD}));
    EXPECT_TRUE(a->ScanResponse().empty());

    s.fake->inject(report(4, kAddr, {0x05, 0x09, 'T', 'a', 'g', '1'}, -70));
    auto b = s.sink.next();
    ASSERT_TRUE(b);
    EXPECT_EQ(b.get(), a.get());  // the same advertisement, now with its response
    EXPECT_EQ(b->ScanResponse(), (Bytes{0x05, 0x09, 'T', 'a', 'g', '1'}));
    EXPECT_EQ(b->LocalName(), "Tag1");
    EXPECT_EQ(b->RSSI(), -67);
    EXPECT_EQ(b->ManufacturerData(), (Bytes{0x59, 0x00, 0xAB, 0xCD}));
    EXPECT_EQ(s.sink.ch.size(), 0u);
}

TEST(Reports, DeliveryCarriesTheAnchorAndEveryReportOfAnEvent) {
    Scanning s;
    // Two reports in one event: a random-address non-connectable one and a
    // directed one; data lengths 3 and 5.
    Bytes p{0x02, 0x02, 0x03, 0x01, 0x01, 0x00};
    Bytes a1 = addrN(1), a2 = addrN(2);
    p.insert(p.end(), a1.begin(), a1.end());
    p.insert(p.end(), a2.begin(), a2.end());
    p.insert(p.end(), {0x03, 0x05});
    p.insert(p.end(), {0x02, 0x0A, 0xF4});
    p.insert(p.end(), {0x04, 0x08, 'a', 'b', 'c'});
    p.insert(p.end(), {uint8_t(-40), uint8_t(-90)});
    EXPECT_EQ(s.hci->Stats().lastReport, 0);
    const auto before = std::chrono::steady_clock::now().time_since_epoch();
    s.fake->inject(event(0x3E, p));
    auto d1 = s.sink.ch.recvUntil(base::Clock::now() + 5s);
    auto d2 = s.sink.ch.recvUntil(base::Clock::now() + 5s);
    ASSERT_TRUE(d1 && d2);
    // Each report counts; the time is the event's, on the steady clock.
    EXPECT_EQ(s.hci->Stats().reports, 2u);
    const auto last = std::chrono::nanoseconds(s.hci->Stats().lastReport.load());
    EXPECT_GE(last, before);
    EXPECT_LE(last, std::chrono::steady_clock::now().time_since_epoch());
    EXPECT_EQ(d1->second, 3);
    auto x = std::dynamic_pointer_cast<Advertisement>(d1->first);
    auto y = std::dynamic_pointer_cast<Advertisement>(d2->first);
    if (x->EventType() != 3) std::swap(x, y);  // any order
    EXPECT_EQ(x->EventType(), 3);
    EXPECT_FALSE(x->Connectable());
    EXPECT_EQ(x->TxPowerLevel(), -12);
    EXPECT_EQ(x->RSSI(), -40);
    EXPECT_TRUE(std::dynamic_pointer_cast<const ble::hci::RandomAddress>(x->Addr()));
    EXPECT_EQ(x->Addr()->String(), "cc:bb:aa:00:00:01");
    EXPECT_EQ(y->EventType(), 1);
    EXPECT_TRUE(y->Connectable());
    EXPECT_EQ(y->LocalName(), "abc");
    EXPECT_EQ(y->RSSI(), -90);
    EXPECT_FALSE(std::dynamic_pointer_cast<const ble::hci::RandomAddress>(y->Addr()));
    // Both view one event buffer.
    EXPECT_EQ(x->Data().data() + 3, y->Data().data());
}

// A scan response whose advertisement was missed costs its event alone.
TEST(Reports, UnmatchedScanResponseIsLoggedAndDropped) {
    Scanning s;
    // The second report of the event is dropped with the first.
    Bytes p{0x02, 0x02, 0x04, 0x00, 0x00, 0x00};
    Bytes a1 = addrN(9), a2 = addrN(10);
    p.insert(p.end(), a1.begin(), a1.end());
    p.insert(p.end(), a2.begin(), a2.end());
    p.insert(p.end(), {0x00, 0x00, 0xC0, 0xC0});
    std::string log = logged(s, event(0x3E, p));
    EXPECT_NE(log.find(unmatched("cc:bb:aa:00:00:09")), std::string::npos) << log;
    EXPECT_FALSE(s.hci->Error());
    // Nothing was delivered; the next report is.
    s.fake->inject(report(3, addrN(11), {}));
    auto a = s.sink.next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Addr()->String(), "cc:bb:aa:00:00:0b");
    EXPECT_EQ(s.sink.ch.size(), 0u);
}

TEST(Reports, BeforeTheFirstScanNothingIsStored) {
    Engine e;
    e.up();
    Sink sink;
    e.hci->SetAdvHandler(sink.handler());
    e.fake->inject(report(0, kAddr, {}));
    ASSERT_TRUE(sink.next());
    std::string log = logged(e, report(4, kAddr, {}));
    EXPECT_NE(log.find(unmatched("11:22:33:44:55:66")), std::string::npos) << log;
    EXPECT_EQ(sink.ch.size(), 0u);
}

TEST(Reports, WithoutAHandlerReportsAreIgnored) {
    Engine e;
    e.up();
    e.fake->expect(command(0x200C, {0x01, 0x00}), {cc(0x200C)});
    ASSERT_FALSE(e.hci->Scan(true));
    e.fake->inject(report(0, kAddr, {}));
    e.fake->inject(report(4, kAddr, {}));  // still paired from the history
    e.fake->expect(command(0x200A, {0x00}), {cc(0x200A)});
    EXPECT_FALSE(e.hci->StopAdvertising());
    EXPECT_FALSE(e.hci->Error());
}

TEST(History, OldestIsOverwrittenAfter128) {
    Scanning s;
    for (int i = 0; i < 129; ++i) s.fake->inject(report(i % 2 ? 2 : 0, addrN(i), {}));
    for (int i = 0; i < 129; ++i) ASSERT_TRUE(s.sink.next());
    // The 129th overwrote address 0; address 1 sits in the slot written
    // next, which the search never visits: 127 are pairable, 2 the oldest.
    s.handled(report(4, addrN(2), {0x02, 0x09, 'x'}));
    auto a = s.sink.next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Addr()->String(), "cc:bb:aa:00:00:02");
    EXPECT_EQ(a->LocalName(), "x");
    for (int gone : {0, 1}) {
        std::string log = logged(s, report(4, addrN(gone), {}));
        EXPECT_NE(log.find(unmatched(fmt::format("cc:bb:aa:00:00:{:02x}", gone))), std::string::npos) << log;
    }
    EXPECT_EQ(s.sink.ch.size(), 0u);
}

TEST(History, FullRingWithoutMatchStopsAtAnyPosition) {
    // Every position of the next slot, after the ring filled.
    for (int extra : {0, 1, 64, 127}) {
        SCOPED_TRACE(extra);
        Scanning s;
        for (int i = 0; i < 128 + extra; ++i) s.fake->inject(report(0, addrN(i), {}));
        for (int i = 0; i < 128 + extra; ++i) ASSERT_TRUE(s.sink.next());
        std::string log = logged(s, report(4, addrN(999), {}));
        EXPECT_NE(log.find(unmatched("cc:bb:aa:00:03:e7")), std::string::npos) << log;
        EXPECT_EQ(s.sink.ch.size(), 0u);
        // The newest of them still pairs.
        s.fake->inject(report(4, addrN(128 + extra - 1), {}));
        ASSERT_TRUE(s.sink.next());
    }
}

TEST(History, ScanClearsIt) {
    Scanning s;
    s.fake->inject(report(0, kAddr, {}));
    ASSERT_TRUE(s.sink.next());
    s.fake->expect(command(0x200C, {0x01, 0x01}), {cc(0x200C)});
    ASSERT_FALSE(s.hci->Scan(false));
    std::string log = logged(s, report(4, kAddr, {}));
    EXPECT_NE(log.find(unmatched("11:22:33:44:55:66")), std::string::npos) << log;
    EXPECT_EQ(s.sink.ch.size(), 0u);
}

// The head of a data command: the parameter length is always 32, the data
// length byte and the data follow; the padding up to 31 bytes is free.
Bytes padded(uint16_t op, const Bytes& data) {
    Bytes p{0x01, uint8_t(op), uint8_t(op >> 8), 0x20, uint8_t(data.size())};
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

Bytes nameField(const std::string& name) {
    Bytes b{uint8_t(name.size() + 1), 0x09};
    for (char c : name) b.push_back(uint8_t(c));
    return b;
}

TEST(Advertise, NameAndServicesLayout) {
    const std::string n20 = "line1-03-abcdefghijk";
    const std::string n27 = "line1-03-abcdefghijklmnopqr";
    ASSERT_EQ(n20.size(), 20u);
    ASSERT_EQ(n27.size(), 27u);
    struct Case {
        std::string name;
        std::vector<ble::UUID> uuids;
        Bytes ad, sr;
    };
    Bytes flags{0x02, 0x01, 0x06};
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    Case cases[] = {
        {n20, {ble::UUID16(0x180F)}, cat({flags, {0x03, 0x03, 0x0F, 0x18}, nameField(n20)}), {}},
        {n27, {ble::UUID16(0x180F)}, cat({flags, {0x03, 0x03, 0x0F, 0x18}}), nameField(n27)},
        {"line1-03", {}, cat({flags, nameField("line1-03")}), {}},
        // 3 + 2 + 34 bytes of UUIDs do not all fit: incomplete lists, the
        // second 128-bit one dropped, and the name left for the response.
        {"abcde",
         {ble::UUID16(0x1809), *ble::ParseUUID("0000aaaa00001000800000805f9b34fb"),
          *ble::ParseUUID("0000bbbb00001000800000805f9b34fb")},
         {},
         {}},
    };
    auto u1 = cases[3].uuids[1].Bytes();
    Bytes u128{0x11, 0x06};
    u128.insert(u128.end(), u1.begin(), u1.end());
    cases[3].ad = cat({flags, {0x03, 0x02, 0x09, 0x18}, u128});
    cases[3].sr = nameField("abcde");

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine e;
        e.up();
        e.fake->expectPrefix(padded(0x2008, c.ad), {cc(0x2008)});
        e.fake->expectPrefix(padded(0x2009, c.sr), {cc(0x2009)});
        e.fake->expect(command(0x200A, {0x01}), {cc(0x200A)});
        EXPECT_FALSE(e.hci->AdvertiseNameAndServices(c.name, c.uuids));
        EXPECT_EQ(e.hci->params().advEnable.AdvertisingEnable, 1);
        EXPECT_EQ(e.fake->written().back().size(), 5u);
        EXPECT_EQ(e.fake->written()[e.fake->written().size() - 2].size(), 36u);  // always 31 data bytes
    }
}

TEST(Advertise, SingleFieldForms) {
    Engine e;
    e.up();
    const Bytes md{1, 2, 3};
    auto expectAd = [&](const Bytes& ad) {
        e.fake->expectPrefix(padded(0x2008, ad), {cc(0x2008)});
        e.fake->expectPrefix(padded(0x2009, {}), {cc(0x2009)});
        e.fake->expect(command(0x200A, {0x01}), {cc(0x200A)});
    };
    expectAd({0x06, 0xFF, 0x34, 0x12, 1, 2, 3});
    EXPECT_FALSE(e.hci->AdvertiseMfgData(0x1234, md));
    expectAd({0x03, 0x03, 0x1A, 0x18, 0x06, 0x16, 0x1A, 0x18, 1, 2, 3});
    EXPECT_FALSE(e.hci->AdvertiseServiceData16(0x181A, md));
    expectAd({0x06, 0xFF, 0x4C, 0x00, 1, 2, 3});
    EXPECT_FALSE(e.hci->AdvertiseIBeaconData(md));

    testing::internal::CaptureStdout();
    EXPECT_EQ(e.hci->AdvertiseIBeacon(ble::UUID16(0x180F), 1, 2, -59).text(), "invalid argument");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "AdvertiseIBeacon Error: invalid argument\n");
    const Bytes big(30, 0xEE);
    EXPECT_EQ(e.hci->AdvertiseMfgData(0x1234, big).text(), "data not fit");
    EXPECT_EQ(e.hci->SetAdvertisement(Bytes(32, 0), {}).text(), "max packet length is 31");
    EXPECT_EQ(e.hci->SetAdvertisement({}, Bytes(32, 0)).text(), "max packet length is 31");

    // A refused data command stops the start; the enable record is untouched.
    e.fake->expectPrefix(padded(0x2008, {0x06, 0xFF, 0x34, 0x12, 1, 2, 3}), {cc(0x2008, {0x12})});
    EXPECT_EQ(e.hci->AdvertiseMfgData(0x1234, md).text(), "Invalid HCI Command Parameters");
    e.fake->expect(command(0x200A, {0x00}), {cc(0x200A)});
    EXPECT_FALSE(e.hci->StopAdvertising());
    EXPECT_EQ(e.hci->params().advEnable.AdvertisingEnable, 0);
}

TEST(Advertise, FromAnAdvertisement) {
    Scanning s;
    s.fake->inject(report(0, kAddr, {0x03, 0x03, 0x0F, 0x18, 0x05, 0xFF, 0x59, 0x00, 0xAB, 0xCD}));
    s.fake->inject(report(4, kAddr, {0x04, 0x09, 'T', 'a', 'g'}));
    ASSERT_TRUE(s.sink.next());
    auto a = s.sink.next();
    ASSERT_TRUE(a);
    s.fake->expectPrefix(padded(0x2008, {0x02, 0x01, 0x06, 0x03, 0x03, 0x0F, 0x18, 0x04, 0x09, 'T', 'a', 'g', 0x05,
                                         0xFF, 0x59, 0x00, 0xAB, 0xCD}),
                         {cc(0x2008)});
    s.fake->expectPrefix(padded(0x2009, {}), {cc(0x2009)});
    s.fake->expect(command(0x200A, {0x01}), {cc(0x200A)});
    EXPECT_FALSE(s.hci->AdvertiseAdv(*a));
}

}  // namespace

namespace {

TEST(Delivery, AHandlerMayDropTheLastReferenceToItsEngine) {
    auto fake = std::make_shared<FakeController>();
    auto owner = *ble::hci::NewHCI({ble::OptDeviceID(3), fake->option()}, settingsFor(5s));
    expectInit(*fake);
    ASSERT_FALSE(owner->Init());
    base::Event dropped;
    owner->SetAdvHandler([&](const std::shared_ptr<ble::Advertisement>&, const auto&, int) {
        if (owner) {
            owner.reset();  // the engine is destroyed here, on the delivering task
            dropped.set();
        }
    });
    fake->expect(command(0x200C, {0x01, 0x00}), {cc(0x200C)});
    ASSERT_FALSE(owner->Scan(true));
    fake->inject(report(3, kAddr, {}));
    ASSERT_TRUE(dropped.waitFor(5s));

    // Deliveries of other engines still run.
    Scanning other;
    other.fake->inject(report(0, kAddr, {}));
    EXPECT_NE(other.sink.next(), nullptr);
}

}  // namespace
