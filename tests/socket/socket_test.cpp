#include <gtest/gtest.h>

#include <future>

#include "ble/hci/socket/socket.h"
#include "loopback.h"

using namespace ble::hci::socket;
using namespace loopback;

namespace {

struct Fixture : testing::Test {
    Bridge bridge{false};
    std::shared_ptr<ErrChan> errs = std::make_shared<ErrChan>(100);
    // Needs the bridge above it to be listening already, since url() reads the bound port.
    std::shared_ptr<AnchorBus> bus = NewAnchorBus("line1", bridge.url(), 3);

    void SetUp() override {
        testing::internal::CaptureStdout();
        base::Error e = bus->AnchorBusInit(false, errs);
        // The capture ends before the assertion, so a failed init is still printed.
        testing::internal::GetCapturedStdout();
        ASSERT_FALSE(e) << e.text();
        bridge.accept();
    }
};

using SocketTest = Fixture;

}  // namespace

TEST_F(SocketTest, WritesAndReadsOnlyItsOwnChannel) {
    auto s2 = NewSocket(2, bus);
    EXPECT_EQ(s2->channel(), 0x0B);
    auto n = s2->Write(Bytes{0x01, 0x03, 0x0C, 0x00});
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 4u);
    auto f = bridge.frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Ch, ryx::Field{0x0B});
    EXPECT_EQ(f->Typ, ryx::Field{0x15});
    EXPECT_EQ(f->Payload, (Bytes{0x01, 0x03, 0x0C, 0x00}));

    // Empty packets are frames too.
    auto z = s2->Write({});
    ASSERT_TRUE(z);
    EXPECT_EQ(*z, 0u);
    auto fz = bridge.frame();
    ASSERT_TRUE(fz);
    EXPECT_TRUE(fz->Payload.empty());

    bridge.send(wire(0x06, 0x15, {0x11}));
    bridge.send(wire(0x0B, 0x15, {0x22, 0x23}));
    uint8_t buf[16];
    auto r = s2->Read(buf);
    ASSERT_TRUE(r);
    ASSERT_EQ(*r, 2u);
    EXPECT_EQ(buf[0], 0x22);
    EXPECT_EQ(queueOf(bus, 0x06)->size(), 1u);  // anchor 1's packet left alone
}

// Replies, events and data keep their order among themselves and are read
// ahead of the reports waiting before them; reports keep theirs. A waiting
// read wakes for either kind.
TEST_F(SocketTest, RepliesAndDataAreReadAheadOfWaitingReports) {
    const Bytes r1{0x04, 0x3E, 0x02, 0x02, 0x01}, r2{0x04, 0x3E, 0x02, 0x02, 0x02};
    const Bytes reply{0x04, 0x0E, 0x04, 0x01, 0x0C, 0x20, 0x00};
    const Bytes acl{0x02, 0x40, 0x20, 0x01, 0x00, 0x07};
    const Bytes completed{0x04, 0x13, 0x05, 0x01, 0x40, 0x00, 0x01, 0x00};
    auto s = NewSocket(1, bus);
    for (const Bytes* p : {&r1, &reply, &r2, &acl, &completed}) bridge.send(wire(0x06, 0x15, *p));
    ASSERT_TRUE(eventually([&] { return queueOf(bus, 0x06)->size() == 5; }));
    auto next = [&] {
        Bytes buf(64);
        auto r = s->Read(buf);
        EXPECT_TRUE(r);
        buf.resize(r ? *r : 0);
        return buf;
    };
    for (const Bytes* want : {&reply, &acl, &completed, &r1, &r2}) EXPECT_EQ(next(), *want);

    for (const Bytes* p : {&r1, &reply}) {
        auto reading = std::async(std::launch::async, next);
        EXPECT_EQ(reading.wait_for(50ms), std::future_status::timeout);
        bridge.send(wire(0x06, 0x15, *p));
        ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(reading.get(), *p);
    }
}

TEST_F(SocketTest, LongPacketIsCutToTheBuffer) {
    auto s = NewSocket(1, bus);
    Bytes big(300);
    // Values wrap after 255, but the first 100 bytes are all different, so a cut from the wrong
    // place would show.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
    bridge.send(wire(0x06, 0x15, big));
    Bytes buf(100);
    auto r = s->Read(buf);
    ASSERT_TRUE(r);
    // Read returns the bytes copied, not the packet's length of 300.
    EXPECT_EQ(*r, 100u);
    EXPECT_EQ(buf, Bytes(big.begin(), big.begin() + 100));
}

TEST_F(SocketTest, CloseEndsAWaitingReadAndSendsReadBdAddr) {
    auto s = NewSocket(3, bus);
    auto reading = std::async(std::launch::async, [&] {
        uint8_t buf[64];
        return s->Read(buf);
    });
    // A write goes through while the read waits.
    ASSERT_TRUE(s->Write(Bytes{0x01, 0x01, 0x10, 0x00}));
    ASSERT_TRUE(bridge.frame());
    EXPECT_EQ(reading.wait_for(50ms), std::future_status::timeout);

    EXPECT_FALSE(s->Close());
    ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
    auto r = reading.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(base::ErrEOF()));
    auto f = bridge.frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Ch, ryx::Field{0x10});
    EXPECT_EQ(f->Payload, (Bytes{0x01, 0x09, 0x10, 0x00}));

    // Later reads end at once even with data queued; a second close is harmless.
    bridge.send(wire(0x10, 0x15, {0x04}));
    ASSERT_TRUE(eventually([&] { return queueOf(bus, 0x10)->size() == 1; }));
    uint8_t buf[8];
    EXPECT_TRUE(s->Read(buf).error().is(base::ErrEOF()));
    EXPECT_FALSE(s->Close());
    EXPECT_TRUE(s->Write(Bytes{0x01}));
}

TEST_F(SocketTest, TracesWhenVerbose) {
    auto s = NewSocket(2, bus);
    Verbose = true;
    Captured stdOut(Captured::Out);
    ASSERT_TRUE(s->Write(Bytes{0x01, 0x03, 0x0C, 0x00}));
    bridge.send(wire(0x0B, 0x15, {0x04, 0x0E}));
    uint8_t buf[8];
    ASSERT_TRUE(s->Read(buf));
    std::string out = stdOut.take();
    Verbose = false;
    EXPECT_NE(out.find("Write called anchor:\tline1-02 01030c00\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Read  called anchor:\tline1-02 040e\n"), std::string::npos) << out;
}

// AnchorBusInit is never called, so there is no queue to wait on and no connection to write to;
// both calls must return an error at once.
TEST(SocketNoLine, FailsInsteadOfHanging) {
    auto bus = NewAnchorBus("line9", "127.0.0.1:1", 2);
    auto s = NewSocket(1, bus);
    uint8_t buf[4];
    EXPECT_EQ(s->Read(buf).error().text(), "no payload queue for anchor 1 on line line9");
    EXPECT_EQ(s->Write(Bytes{1}).error().text(), "line line9 is not connected");
}
