#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "base/select.h"
#include "ble/hci/socket/bus.h"
#include "ble/hci/socket/socket.h"
#include "loopback.h"

using namespace ble::hci::socket;
using namespace loopback;
using testing::MatchesRegex;

namespace {

// The next packet of an anchor, replies first, within a deadline.
std::optional<Payload> take(const std::shared_ptr<AnchorQueue>& q) {
    std::optional<Payload> p;
    base::select({base::recvCase(q->control(), p), base::recvCase(q->reports(), p)}, base::Clock::now() + 5s);
    return p;
}

// HCI packets as an anchor sends them.
Payload advReport(uint8_t n) {
    return {0x04, 0x3E, 0x0C, 0x02, 0x01, 0x00, 0x00, n, 0x00, 0x00, 0xAA, 0xBB, 0xCC, 0x00, 0xC4};
}
const Payload kScanEnableReply{0x04, 0x0E, 0x04, 0x01, 0x0C, 0x20, 0x00};
const Payload kCompletedPackets{0x04, 0x13, 0x05, 0x01, 0x40, 0x00, 0x01, 0x00};
const Payload kAclData{0x02, 0x40, 0x20, 0x02, 0x00, 0xAA, 0xBB};
Payload reply(uint8_t n) { return {0x04, 0x0E, 0x04, 0x01, n, 0x20, 0x00}; }

struct Line {
    Bridge bridge;
    std::shared_ptr<ErrChan> errs = std::make_shared<ErrChan>(100);
    std::shared_ptr<AnchorBus> bus;

    Line(bool udp, int anchors, base::Duration stallWait = kStallWait, std::function<bool()> scanRoom = {})
        : bridge(udp) {
        bus = NewAnchorBus("line1", bridge.url(), anchors);
        bus->SetStallWait(stallWait);
        if (scanRoom) bus->SetScanRoom(std::move(scanRoom));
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
            EXPECT_EQ(q->reports().capacity(), 200u);
            EXPECT_EQ(q->control().capacity(), 64u);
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

    auto p = take(queueOf(l.bus, 0x0B));
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, (Bytes{0x04, 0x0E, 0x01}));
    auto says = l.errs->recvUntil(base::Clock::now() + 5s);
    auto unexpected = l.errs->recvUntil(base::Clock::now() + 5s);
    ASSERT_TRUE(says && unexpected);
    EXPECT_THAT(*says, MatchesRegex("[0-9]{13}: Anchor:  3 says: boot\n"));
    EXPECT_THAT(*unexpected, MatchesRegex("[0-9]{13}: Unexpected ryx-packet: ch: 06, typ: 02 payload: ab cd\n"));
    EXPECT_EQ(queueOf(l.bus, 0x06)->size(), 0u);
    EXPECT_EQ(queueOf(l.bus, 0x0B)->size(), 0u);
    EXPECT_EQ(queueOf(l.bus, 0x10)->size(), 0u);
    EXPECT_EQ(l.errs->size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Transports, Dispatch, testing::Values(false, true),
                         [](const auto& i) { return i.param ? "udp" : "tcp"; });

// A full report queue loses reports only: the reply, the flow-control event
// and the data behind them get through, and the reader takes them first.
TEST(AnchorBus, FullReportQueueDropsOnlyReports) {
    PayloadMap queues;
    for (uint8_t ch : {0x06, 0x0B, 0x65}) queues[ch] = std::make_shared<AnchorQueue>();
    ErrChan errs(10);
    LineStats stats;
    const Bytes a{0x06}, b{0x0B}, last{0x65}, hci{0x15};
    for (int i = 0; i < 201; ++i) dispatchFrame({a, hci, advReport(uint8_t(i))}, queues, errs, nullptr, &stats);
    for (const Payload& p : {kScanEnableReply, kCompletedPackets, kAclData})
        dispatchFrame({a, hci, p}, queues, errs, nullptr, &stats);
    dispatchFrame({b, hci, advReport(0x42)}, queues, errs, nullptr, &stats);
    dispatchFrame({last, hci, kScanEnableReply}, queues, errs, nullptr, &stats);

    auto& q = *queues[0x06];
    EXPECT_EQ(q.reports().size(), 200u);
    EXPECT_EQ(q.size(), 203u);
    EXPECT_EQ(q.tryRecv(), kScanEnableReply);
    EXPECT_EQ(q.tryRecv(), kCompletedPackets);
    EXPECT_EQ(q.tryRecv(), kAclData);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(q.tryRecv(), advReport(uint8_t(i)));  // the newest one was lost
    EXPECT_EQ(q.tryRecv(), std::nullopt);
    EXPECT_EQ(queues[0x0B]->tryRecv(), advReport(0x42));
    EXPECT_EQ(queues[0x65]->tryRecv(), kScanEnableReply);
    EXPECT_EQ(errs.size(), 0u);
    // Counted per anchor: every HCI frame, and the report lost at the full queue.
    EXPECT_EQ(stats.anchors[1].frames, 204u);
    EXPECT_EQ(stats.anchors[1].payloadDrops, 1u);
    EXPECT_EQ(stats.anchors[1].stallDrops, 0u);
    EXPECT_EQ(stats.anchors[2].frames, 1u);
    EXPECT_EQ(stats.anchors[2].payloadDrops, 0u);
    EXPECT_EQ(stats.anchors[20].frames, 1u);
    // Anchor texts, other frame types and channels of no anchor are not HCI frames of an anchor.
    const Bytes payload{0x42};
    dispatchFrame({a, Bytes{0x7F}, payload}, queues, errs, nullptr, &stats);
    dispatchFrame({a, Bytes{0x02}, payload}, queues, errs, nullptr, &stats);
    dispatchFrame({Bytes{0x07}, hci, payload}, queues, errs, nullptr, &stats);
    dispatchFrame({Bytes{0x01}, hci, payload}, queues, errs, nullptr, &stats);
    dispatchFrame({Bytes{0x6A}, hci, payload}, queues, errs, nullptr, &stats);
    EXPECT_EQ(stats.anchors[1].frames, 204u);
    EXPECT_EQ(stats.anchors[0].frames, 0u);
    EXPECT_EQ(stats.anchors[20].frames, 1u);
}

// Only a whole LE Advertising Report event is dropped at a full report
// queue; whatever merely looks like one is delivered (and judged by the engine).
TEST(AnchorBus, WhatCountsAsAnAdvertisingReport) {
    struct Case {
        const char* name;
        Payload p;
        bool dropped;
    } cases[] = {
        {"report", advReport(1), true},
        {"report, subevent alone", {0x04, 0x3E, 0x01, 0x02}, true},
        {"LE connection complete", {0x04, 0x3E, 0x02, 0x01, 0x00}, false},
        {"LE key request", {0x04, 0x3E, 0x02, 0x05, 0x00}, false},
        {"report, length byte one short", {0x04, 0x3E, 0x01, 0x02, 0x00}, false},
        {"report, length byte one over", {0x04, 0x3E, 0x02, 0x02}, false},
        {"LE meta without subevent", {0x04, 0x3E, 0x00}, false},
        {"command status", {0x04, 0x0F, 0x04, 0x00, 0x01, 0x0C, 0x20}, false},
        {"vendor event with 02 where the subevent sits", {0x04, 0xFF, 0x01, 0x02}, false},
        {"ACL data with report bytes", {0x02, 0x3E, 0x01, 0x02}, false},
        {"empty", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PayloadMap queues;
        queues[0x06] = std::make_shared<AnchorQueue>();
        ErrChan errs(10);
        LineStats stats;
        const Bytes ch{0x06}, hci{0x15};
        for (int i = 0; i < 200; ++i) dispatchFrame({ch, hci, advReport(uint8_t(i))}, queues, errs, nullptr, &stats);
        dispatchFrame({ch, hci, c.p}, queues, errs, nullptr, &stats);
        EXPECT_EQ(stats.anchors[1].payloadDrops, c.dropped ? 1u : 0u);
        EXPECT_EQ(queues[0x06]->control().size(), c.dropped ? 0u : 1u);
        if (!c.dropped) {
            EXPECT_EQ(queues[0x06]->tryRecv(), c.p);
        }
    }
}

// A reader that is busy but alive loses nothing: the line reader waits for
// it to make room.
TEST(AnchorBus, FullControlQueueWaitsForRoom) {
    PayloadMap queues;
    queues[0x06] = std::make_shared<AnchorQueue>(std::chrono::minutes(10));
    ErrChan errs(10);
    LineStats stats;
    const Bytes ch{0x06}, hci{0x15};
    for (int i = 0; i < 64; ++i) dispatchFrame({ch, hci, reply(uint8_t(i))}, queues, errs, nullptr, &stats);
    auto put = std::async(std::launch::async, [&] { dispatchFrame({ch, hci, kCompletedPackets}, queues, errs, nullptr, &stats); });
    EXPECT_EQ(put.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(queues[0x06]->tryRecv(), reply(0));
    ASSERT_EQ(put.wait_for(5s), std::future_status::ready);
    for (int i = 1; i < 64; ++i) ASSERT_EQ(queues[0x06]->tryRecv(), reply(uint8_t(i)));
    EXPECT_EQ(queues[0x06]->tryRecv(), kCompletedPackets);
    EXPECT_EQ(stats.anchors[1].stallDrops, 0u);
    EXPECT_FALSE(queues[0x06]->stalled());
}

// An anchor whose reader stopped costs the line one bounded wait: after
// it, that anchor's replies and events are dropped at once (and counted),
// its reports still queue while there is room, and the other anchors go on.
// When the reader takes packets again, so does its queue.
TEST(AnchorBus, StalledReaderDoesNotHoldTheLine) {
    Line l(false, 2, 20ms);
    auto q1 = queueOf(l.bus, 0x06);
    Captured errOut(Captured::Err);
    for (int i = 0; i < 64 + 5; ++i) l.bridge.send(wire(0x06, 0x15, reply(uint8_t(i))));
    l.bridge.send(wire(0x06, 0x15, advReport(1)));
    l.bridge.send(wire(0x0B, 0x15, kCompletedPackets));
    auto other = take(queueOf(l.bus, 0x0B));
    ASSERT_TRUE(eventually([&] { return l.bus->Stats(1).stallDrops == 5 && q1->reports().size() == 1; }));
    EXPECT_EQ(other, kCompletedPackets);
    EXPECT_TRUE(q1->stalled());
    EXPECT_EQ(q1->control().size(), 64u);
    EXPECT_EQ(l.bus->Stats(1).payloadDrops, 0u);
    EXPECT_EQ(l.bus->Stats(1).frames, 70u);

    // The reader takes one: the next reply is queued again.
    EXPECT_EQ(q1->tryRecv(), reply(0));
    l.bridge.send(wire(0x06, 0x15, kScanEnableReply));
    // Frames are dispatched in order: once the other anchor has this one,
    // the reply before it was queued and its log line written.
    l.bridge.send(wire(0x0B, 0x15, kCompletedPackets));
    EXPECT_EQ(take(queueOf(l.bus, 0x0B)), kCompletedPackets);
    EXPECT_FALSE(q1->stalled());
    std::string err = errOut.take();
    EXPECT_EQ(l.bus->Stats(1).stallDrops, 5u);
    for (int i = 1; i < 64; ++i) ASSERT_EQ(q1->tryRecv(), reply(uint8_t(i)));
    EXPECT_EQ(q1->tryRecv(), kScanEnableReply);
    EXPECT_EQ(q1->tryRecv(), advReport(1));
    EXPECT_THAT(err, testing::HasSubstr(
                         "line1-01: anchor reader stalled: its replies and events are dropped until it reads again\n"));
    EXPECT_THAT(err, testing::HasSubstr("line1-01: anchor reader takes its packets again\n"));
}

namespace {
// Collects an anchor's reports as the line's reader hands them over.
struct Sink : ReportSink {
    std::mutex mu;
    std::vector<Payload> got;
    void onReport(std::span<const uint8_t> p) override {
        std::lock_guard lk(mu);
        got.emplace_back(p.begin(), p.end());
    }
    std::size_t count() {
        std::lock_guard lk(mu);
        return got.size();
    }
};
}  // namespace

// With a sink set, the line's reader hands the anchor's reports to it, in
// arrival order and reports queued before it first; the anchor's reader sees
// only control packets. While the scan path has no room the reports are
// dropped at once and counted, never a reply; with room again they flow.
TEST(AnchorBus, ReportSinkTakesReportsOnTheLinesReaderWhileTheScanPathHasRoom) {
    std::atomic<bool> room{true};
    std::atomic<int> asked{0};
    Line l(false, 2, kStallWait, [&] {
        ++asked;
        return room.load();
    });
    auto q1 = queueOf(l.bus, 0x06), q2 = queueOf(l.bus, 0x0B);
    for (uint8_t i = 0; i < 3; ++i) l.bridge.send(wire(0x06, 0x15, advReport(0xE0 + i)));
    ASSERT_TRUE(eventually([&] { return q1->reports().size() == 3; }));
    auto s1 = std::make_shared<Sink>(), s2 = std::make_shared<Sink>();
    q1->setSink(s1);
    q2->setSink(s2);
    Bytes burst;
    for (int i = 0; i < 150; ++i) {
        for (uint8_t ch : {0x06, 0x0B}) {
            Bytes w = wire(ch, 0x15, advReport(uint8_t(i)));
            burst.insert(burst.end(), w.begin(), w.end());
        }
        if (i == 70) {
            Bytes w = wire(0x06, 0x15, kScanEnableReply);
            burst.insert(burst.end(), w.begin(), w.end());
        }
    }
    l.bridge.send(burst);
    ASSERT_TRUE(eventually([&] { return s1->count() == 153 && s2->count() == 150; }));
    for (uint8_t i = 0; i < 3; ++i) ASSERT_EQ(s1->got[i], advReport(0xE0 + i));
    for (int i = 0; i < 150; ++i) {
        ASSERT_EQ(s1->got[3 + std::size_t(i)], advReport(uint8_t(i)));
        ASSERT_EQ(s2->got[std::size_t(i)], advReport(uint8_t(i)));
    }
    EXPECT_EQ(q1->tryRecv(), kScanEnableReply);
    EXPECT_EQ(q1->tryRecv(), std::nullopt);
    EXPECT_GT(asked.load(), 0);
    EXPECT_LE(asked.load(), 300);  // once per read, not per report

    room = false;
    for (int i = 0; i < 5; ++i) l.bridge.send(wire(0x06, 0x15, advReport(uint8_t(i))));
    l.bridge.send(wire(0x06, 0x15, kScanEnableReply));
    EXPECT_EQ(take(q1), kScanEnableReply);
    EXPECT_EQ(l.bus->Stats(1).payloadDrops, 5u);
    EXPECT_EQ(s1->count(), 153u);
    room = true;
    l.bridge.send(wire(0x06, 0x15, advReport(0xF0)));
    ASSERT_TRUE(eventually([&] { return s1->count() == 154; }));
    EXPECT_EQ(s1->got.back(), advReport(0xF0));
    EXPECT_EQ(l.bus->Stats(1).payloadDrops, 5u);
    EXPECT_EQ(l.bus->Stats(1).stallDrops, 0u);

    // An owner that goes drops only its own sink: a newer one's stays.
    auto s3 = std::make_shared<Sink>();
    q2->setSink(s3);
    q2->dropSink(s2);
    l.bridge.send(wire(0x0B, 0x15, advReport(6)));
    ASSERT_TRUE(eventually([&] { return s3->count() == 1; }));

    // Without a sink the reports are the anchor's reader's again.
    q2->dropSink(s3);
    l.bridge.send(wire(0x0B, 0x15, advReport(7)));
    EXPECT_EQ(take(q2), advReport(7));
    EXPECT_EQ(s2->count(), 150u);
    EXPECT_EQ(s3->count(), 1u);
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
// A "boot" counts as a late one only from a ready anchor on its own
// channel; every text still reaches the error stream.
TEST(AnchorBus, BootFromAReadyAnchorIsCountedAndWakesTheKeeper) {
    struct Case {
        uint8_t ch;
        AnchorState state;
        std::string text;
        int counted;  // anchor whose late boots went up; 0: none
    };
    const std::vector<Case> cases{
        {0x0B, AnchorState::Ready, "boot", 2},
        {0x0B, AnchorState::Ready, "boot\r\n", 2},
        {0x65, AnchorState::Ready, "boot", 20},
        {0x0B, AnchorState::SettingUp, "boot", 0},   // the boot of bring-up
        {0x0B, AnchorState::Recovering, "boot", 0},  // its own reset under way
        {0x0B, AnchorState::Down, "boot", 0},
        {0x0B, AnchorState::Ready, "booted", 0},
        {0x0B, AnchorState::Ready, "controller lost: gone", 0},
        {0x0C, AnchorState::Ready, "boot", 0},  // no anchor's channel
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.ch) << " " << c.text);
        PayloadMap queues;
        ErrChan errs(10);
        LineStats stats;
        for (auto& a : stats.anchors) a.state = c.state;
        dispatchFrame({Bytes{c.ch}, Bytes{kTypError}, text(c.text)}, queues, errs, nullptr, &stats);
        for (int n = 0; n <= 20; ++n) EXPECT_EQ(stats.anchors[std::size_t(n)].lateBoots, n > 0 && n == c.counted ? 1u : 0u) << n;
        const auto woke = stats.booted.tryRecv();
        EXPECT_EQ(woke.value_or(0), c.counted);
        EXPECT_TRUE(errs.tryRecv().has_value());
    }
}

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
    // The queue is looked up before the capture, so that a missing one is
    // reported where it can be read.
    auto q = queueOf(l.bus, 0x06);
    Captured stdOut(Captured::Out), errOut(Captured::Err);
    l.bridge.send(garbage);
    l.bridge.send(wire(0x06, 0x15, {0x04}));
    auto p = take(q);
    bool summed = eventually([&] { return l.bus->Diag()->suppressed() == 30 && l.bus->Diag()->pending() == 0; });
    std::string out = stdOut.take();
    std::string err = errOut.take();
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
    Captured errOut(Captured::Err);
    l.bridge.close();
    bool down = eventually([&] { return !l.bus->Connected(); });
    // Writes on the dead line fail in the writer task, which must not end the process.
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(s->Write(Bytes{0x01, 0x03, 0x0C, 0x00}));
    std::string err = errOut.take();
    EXPECT_TRUE(down);
    EXPECT_THAT(err, testing::HasSubstr("client connection closed!\n"));

    // A line that is down can be connected again, with fresh queues.
    auto old = queueOf(l.bus, 0x06);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(l.bus->AnchorBusInit(false, l.errs));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(l.bus->Connected());
    EXPECT_NE(l.bus->PayloadGet(0x06), old);
    EXPECT_TRUE(old->closed());
    l.bridge.accept();
    l.bridge.send(wire(0x06, 0x15, {0x01}));
    EXPECT_EQ(take(queueOf(l.bus, 0x06)), Payload{0x01});

    // A socket whose queue the bus closed (as it does to a replaced
    // connection's) reads an end of stream that says why.
    queueOf(l.bus, 0x06)->close();
    Bytes b(16);
    auto r = s->Read(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "line connection closed: EOF");
    EXPECT_TRUE(r.error().is(base::ErrEOF()));
}
