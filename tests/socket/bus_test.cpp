#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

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
    queues[0x65] = std::make_shared<PayloadChan>(kPayloadCap);
    ErrChan errs(10);
    LineStats stats;
    const Bytes a{0x06}, b{0x0B}, last{0x65}, hci{0x15};
    for (int i = 0; i < 201; ++i) {
        const Bytes payload{static_cast<uint8_t>(i)};
        dispatchFrame({a, hci, payload}, queues, errs, nullptr, &stats);
    }
    const Bytes payload{0x42};
    dispatchFrame({b, hci, payload}, queues, errs, nullptr, &stats);
    dispatchFrame({last, hci, payload}, queues, errs, nullptr, &stats);
    EXPECT_EQ(queues[0x06]->size(), 200u);
    EXPECT_EQ(queues[0x06]->tryRecv(), Payload{0});  // the oldest are kept, the last is lost
    EXPECT_EQ(queues[0x0B]->tryRecv(), Payload{0x42});
    EXPECT_EQ(errs.size(), 0u);
    // Counted per anchor: every HCI frame, and the one lost at the full queue.
    EXPECT_EQ(stats.anchors[1].frames, 201u);
    EXPECT_EQ(stats.anchors[1].payloadDrops, 1u);
    EXPECT_EQ(stats.anchors[2].frames, 1u);
    EXPECT_EQ(stats.anchors[2].payloadDrops, 0u);
    EXPECT_EQ(stats.anchors[20].frames, 1u);
    // Anchor texts, other frame types and channels of no anchor are not HCI frames of an anchor.
    dispatchFrame({a, Bytes{0x7F}, payload}, queues, errs, nullptr, &stats);
    dispatchFrame({a, Bytes{0x02}, payload}, queues, errs, nullptr, &stats);
    dispatchFrame({Bytes{0x07}, hci, payload}, queues, errs, nullptr, &stats);
    dispatchFrame({Bytes{0x01}, hci, payload}, queues, errs, nullptr, &stats);
    dispatchFrame({Bytes{0x6A}, hci, payload}, queues, errs, nullptr, &stats);
    EXPECT_EQ(stats.anchors[1].frames, 201u);
    EXPECT_EQ(stats.anchors[0].frames, 0u);
    EXPECT_EQ(stats.anchors[20].frames, 1u);
}

TEST(AnchorBus, ErrorLineFormats) {
    EXPECT_EQ(anchorSaysLine(1700000000123, 0x10, text("boot")), "1700000000123: Anchor:  3 says: boot\n");
    EXPECT_EQ(anchorSaysLine(5, 0x65, text("hi")), "5: Anchor: 20 says: hi\n");
    EXPECT_EQ(unexpectedLine(7, Bytes{0x81, 0x02}, Bytes{0x02}, {}), "7: Unexpected ryx-packet: ch: 8102, typ: 02 payload: \n");
    EXPECT_EQ(readerEndedLine(9, 3, "skt: reset\n"), "9: Anchor:  3 reader ended: skt: reset\\n\n");
}

// An anchor's text cannot forge further error-stream lines: every control
// byte is escaped, everything else is kept as it came.
TEST(AnchorBus, AnchorTextControlBytesAreEscaped) {
    struct Case {
        Bytes in;
        std::string out;
    } cases[] = {
        {text("two\nlines"), "two\\nlines"},
        {text("back\rover"), "back\\rover"},
        {text("\x1b[31mred\x1b[0m"), "\\x1b[31mred\\x1b[0m"},
        {text("tab\there"), "tab\\there"},
        {Bytes{'a', 0x00, 'b'}, "a\\x00b"},
        {Bytes{0x01, 0x1F, 0x20, 0x7E, 0x7F}, "\\x01\\x1f ~\\x7f"},
        {text("1: Anchor:  2 says: forged\n"), "1: Anchor:  2 says: forged\\n"},
        {text("21\xc2\xb0 C \\ ok"), "21\xc2\xb0 C \\ ok"},  // UTF-8 and backslashes kept
        {Bytes{0x80, 0xFF}, "\x80\xff"},
        {{}, ""},
    };
    for (const Case& c : cases) {
        std::string line = anchorSaysLine(1, 0x06, c.in);
        EXPECT_EQ(line, "1: Anchor:  1 says: " + c.out + "\n");
        EXPECT_EQ(line.find('\n'), line.size() - 1);
        EXPECT_EQ(line.find('\r'), std::string::npos);
        EXPECT_EQ(line.find('\x1b'), std::string::npos);
    }
}

// Unexpected frames cost a few error-stream lines a second; anchor texts are
// not held back, and the summary goes to the process log, not the stream.
TEST(AnchorBus, UnexpectedFrameLinesAreRateLimited) {
    PayloadMap queues;
    ErrChan errs(100);
    std::vector<std::string> summaries;
    std::mutex mu;
    base::RateLimit diag("line1", 3, 50ms, [&](const std::string& s) {
        std::lock_guard lk(mu);
        summaries.push_back(s);
    });
    const Bytes ch{0x06}, odd{0x02}, err{0x7F}, payload{0xAB};
    for (int i = 0; i < 10; ++i) dispatchFrame({ch, odd, payload}, queues, errs, &diag);
    for (int i = 0; i < 5; ++i) dispatchFrame({ch, err, text("hi")}, queues, errs, &diag);
    std::size_t unexpected = 0, says = 0;
    while (auto l = errs.tryRecv()) {
        unexpected += l->find("Unexpected ryx-packet") != std::string::npos;
        says += l->find("says: hi") != std::string::npos;
    }
    EXPECT_EQ(unexpected, 3u);
    EXPECT_EQ(says, 5u);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(mu);
        return !summaries.empty();
    }));
    std::lock_guard lk(mu);
    EXPECT_EQ(summaries, std::vector<std::string>{"line1: 7 more suppressed"});
}

// A bridge sending garbage: the line reports at most ten bad frames a
// second, then one summary line, and goes on decoding good frames.
TEST(AnchorBus, BadFrameReportsAreRateLimitedPerLine) {
    Line l(false, 1);
    Bytes garbage;
    for (int i = 0; i < 40; ++i) garbage.insert(garbage.end(), {0x05, 0x01, 0x00});  // COBS code too long
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    l.bridge.send(garbage);
    l.bridge.send(wire(0x06, 0x15, {0x04}));
    auto p = take(l.bus->PayloadGet(0x06));
    bool summed = eventually([&] { return l.bus->Diag()->suppressed() == 30 && l.bus->Diag()->pending() == 0; });
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(p, Payload{0x04});
    EXPECT_TRUE(summed);
    auto count = [](const std::string& s, const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = s.find(what, at)) != std::string::npos; ++at) ++n;
        return n;
    };
    EXPECT_EQ(count(err, "cobs length byte (5)"), 10u) << err;
    EXPECT_EQ(count(out, "\tCobsDecode packet:\t050100\n"), 10u) << out;
    EXPECT_EQ(count(err, "line line1: 30 more suppressed\n"), 1u) << err;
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

    // A socket whose queue the bus closed (as it does to a replaced
    // connection's) reads an end of stream that says why.
    l.bus->PayloadGet(0x06)->close();
    Bytes b(16);
    auto r = s->Read(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "line connection closed: EOF");
    EXPECT_TRUE(r.error().is(base::ErrEOF()));
}
