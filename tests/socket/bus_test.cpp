#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ble/hci/socket/bus.h"
#include "ble/hci/socket/socket.h"
#include "loopback.h"

using namespace ble::hci::socket;
using namespace loopback;
using testing::MatchesRegex;

namespace {

std::optional<Payload> take(const std::shared_ptr<PayloadChan>& q) {
    return q->recvUntil(base::Clock::now() + 5s);
}

struct Line {
    Bridge bridge;
    std::shared_ptr<ErrChan> errs = std::make_shared<ErrChan>(100);
    std::shared_ptr<AnchorBus> bus;

    Line(bool udp, int anchors) : bridge(udp) {
        bus = NewAnchorBus("line1", bridge.url(), anchors);
        testing::internal::CaptureStdout();
        base::Error e = bus->AnchorBusInit(udp, errs);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(e) << e.text();
        EXPECT_EQ(out, (udp ? "udp://" : "tcp://") + bridge.url() + " \n");
        bridge.accept();
    }
};

}  // namespace

TEST(AnchorBus, NewBusIsNotConnectedAndHasNoQueues) {
    auto bus = NewAnchorBus("line1", "127.0.0.1:1", 3);
    EXPECT_EQ(bus->Name(), "line1");
    EXPECT_FALSE(bus->Connected());
    EXPECT_EQ(bus->PayloadGet(0x06), nullptr);
    EXPECT_EQ(bus->FramePut(), nullptr);
}

TEST(AnchorBus, RefusedOrUnresolvableLineStaysDown) {
    uint16_t port;
    {
        Bridge b(false);  // take a free port, then let it go
        port = static_cast<uint16_t>(std::stoi(b.url().substr(10)));
    }
    auto errs = std::make_shared<ErrChan>(100);
    auto bus = NewAnchorBus("line1", "127.0.0.1:" + std::to_string(port), 2);
    base::Error e = bus->AnchorBusInit(false, errs);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connection refused");
    EXPECT_FALSE(bus->Connected());
    EXPECT_EQ(bus->PayloadGet(0x06), nullptr);

    auto bad = NewAnchorBus("line2", "no-port-here", 2);
    EXPECT_EQ(bad->AnchorBusInit(true, errs).text(), "dial udp no-port-here: missing port in address");
}

TEST(AnchorBus, QueuesExistOnlyForTheLinesAnchors) {
    Line l(false, 3);
    EXPECT_TRUE(l.bus->Connected());
    std::vector<int> chans;
    for (int c = 0; c < 256; ++c)
        if (auto q = l.bus->PayloadGet(static_cast<uint8_t>(c))) {
            chans.push_back(c);
            EXPECT_EQ(q->capacity(), 200u);
        }
    EXPECT_EQ(chans, (std::vector<int>{0x06, 0x0B, 0x10}));
    EXPECT_EQ(l.bus->FramePut()->capacity(), 10u);
}

// The dispatcher over both transports: HCI to the right queue, unknown
// channels dropped, anchor texts and unexpected types on the error stream,
// bad frames costing only themselves.
class Dispatch : public testing::TestWithParam<bool> {};

TEST_P(Dispatch, SortsFramesByChannelAndType) {
    Line l(GetParam(), 3);
    if (GetParam()) {
        // UDP: the bridge learns the bus's address from its first datagram.
        auto s = NewSocket(1, l.bus);
        ASSERT_TRUE(s->Write(Bytes{0x01, 0x03, 0x0C, 0x00}));
        ASSERT_TRUE(l.bridge.frame());
    }
    Bytes badCrc = wire(0x0B, 0x15, {9, 9, 9});
    badCrc[2] ^= 0x10;
    l.bridge.send(wire(0x15, 0x15, {0xEE}));              // anchor 4 of a 3-anchor line
    l.bridge.send(badCrc);                                // dropped by the codec
    l.bridge.send({0x00});                                // empty frame
    l.bridge.send(wire(0x0B, 0x15, {0x04, 0x0E, 0x01}));  // anchor 2
    l.bridge.send(wire(0x10, 0x7F, text("boot")));
    l.bridge.send(wire(0x06, 0x02, {0xAB, 0xCD}));

    auto p = take(l.bus->PayloadGet(0x0B));
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, (Bytes{0x04, 0x0E, 0x01}));
    auto says = l.errs->recvUntil(base::Clock::now() + 5s);
    auto unexpected = l.errs->recvUntil(base::Clock::now() + 5s);
    ASSERT_TRUE(says && unexpected);
    EXPECT_THAT(*says, MatchesRegex("[0-9]{13}: Anchor:  3 says: boot\n"));
    EXPECT_THAT(*unexpected, MatchesRegex("[0-9]{13}: Unexpected ryx-packet: ch: 06, typ: 02 payload: ab cd\n"));
    EXPECT_EQ(l.bus->PayloadGet(0x06)->size(), 0u);
    EXPECT_EQ(l.bus->PayloadGet(0x0B)->size(), 0u);
    EXPECT_EQ(l.bus->PayloadGet(0x10)->size(), 0u);
    EXPECT_EQ(l.errs->size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Transports, Dispatch, testing::Values(false, true),
                         [](const auto& i) { return i.param ? "udp" : "tcp"; });

TEST(AnchorBus, FullQueueDropsOnlyThatAnchorsPayloads) {
    PayloadMap queues;
    queues[0x06] = std::make_shared<PayloadChan>(kPayloadCap);
    queues[0x0B] = std::make_shared<PayloadChan>(kPayloadCap);
    ErrChan errs(1);
    const Bytes a{0x06}, b{0x0B}, hci{0x15};
    for (int i = 0; i < 201; ++i) {
        const Bytes payload{static_cast<uint8_t>(i)};
        dispatchFrame({a, hci, payload}, queues, errs);
    }
    const Bytes payload{0x42};
    dispatchFrame({b, hci, payload}, queues, errs);
    EXPECT_EQ(queues[0x06]->size(), 200u);
    EXPECT_EQ(queues[0x06]->tryRecv(), Payload{0});  // the oldest are kept, the last is lost
    EXPECT_EQ(queues[0x0B]->tryRecv(), Payload{0x42});
    EXPECT_EQ(errs.size(), 0u);
}

TEST(AnchorBus, ErrorLineFormats) {
    EXPECT_EQ(anchorSaysLine(1700000000123, 0x10, text("boot")), "1700000000123: Anchor:  3 says: boot\n");
    EXPECT_EQ(anchorSaysLine(5, 0x65, text("hi")), "5: Anchor: 20 says: hi\n");
    EXPECT_EQ(unexpectedLine(7, Bytes{0x81, 0x02}, Bytes{0x02}, {}), "7: Unexpected ryx-packet: ch: 8102, typ: 02 payload: \n");
}

TEST(AnchorBus, BridgeClosingEndsTheLineButNotTheProcess) {
    Line l(false, 2);
    auto s = NewSocket(1, l.bus);
    ASSERT_TRUE(s->Write(Bytes{0x01, 0x03, 0x0C, 0x00}));
    ASSERT_TRUE(l.bridge.frame());
    testing::internal::CaptureStderr();
    l.bridge.close();
    bool down = eventually([&] { return !l.bus->Connected(); });
    // Writes on the dead line fail in the writer task, which must not end the process.
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(s->Write(Bytes{0x01, 0x03, 0x0C, 0x00}));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(down);
    EXPECT_THAT(err, testing::HasSubstr("client connection closed!\n"));

    // A line that is down can be connected again, with fresh queues.
    auto old = l.bus->PayloadGet(0x06);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(l.bus->AnchorBusInit(false, l.errs));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(l.bus->Connected());
    EXPECT_NE(l.bus->PayloadGet(0x06), old);
    EXPECT_TRUE(old->closed());
    l.bridge.accept();
    l.bridge.send(wire(0x06, 0x15, {0x01}));
    EXPECT_EQ(take(l.bus->PayloadGet(0x06)), Payload{0x01});
}
