#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "../socket/loopback.h"
#include "ble/hci/cmd/err_command.h"
#include "engine.h"

namespace {

using namespace hcitest;
using ble::hci::HCI;
namespace cmd = ble::hci::cmd;

TEST(Init, SendsTheSequenceAndKeepsTheReplies) {
    Engine e;
    e.up();
    EXPECT_EQ(e.hci->Addr(), (std::array<uint8_t, 6>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
    // LE count 15 replaces the ACL values.
    EXPECT_EQ(e.hci->BufCnt(), 15);
    EXPECT_EQ(e.hci->BufSize(), 251);
    EXPECT_EQ(e.hci->TxPowerLevel(), 5);
    ASSERT_TRUE(e.hci->pool());
    EXPECT_EQ(e.hci->pool()->count(), 14u);
    EXPECT_EQ(e.hci->pool()->size(), 256u);
    EXPECT_EQ(e.hci->pool()->available(), 14u);
    EXPECT_EQ(e.hci->Credits(), 1u);
    EXPECT_FALSE(e.hci->Error());
}

TEST(Init, BufferSizeRule) {
    struct Case {
        const char* name;
        Bytes le;
        int cnt, size;
        std::size_t pool;
    } cases[] = {
        {"LE count 0 keeps ACL values", {0x00, 0xFB, 0x00, 0x00}, 8, 27, 7},
        {"LE count replaces", {0x00, 0x40, 0x00, 0x03}, 3, 64, 2},
        {"LE failure keeps ACL values", {0x01}, 8, 27, 7},
        {"one buffer still gives a usable pool", {0x00, 0x1B, 0x00, 0x01}, 1, 27, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine e;
        e.up({.leReadBufferSize = c.le});
        EXPECT_EQ(e.hci->BufCnt(), c.cnt);
        EXPECT_EQ(e.hci->BufSize(), c.size);
        EXPECT_EQ(e.hci->pool()->count(), c.pool);
    }
}

TEST(Init, FailedReadsLeaveZeroesAndDoNotStop) {
    Engine e;
    auto& f = *e.fake;
    f.expect(command(0x0C03), {cc(0x0C03)});
    f.expect(command(0x1009), {cc(0x1009, {0x01})});
    f.expect(command(0x1005), {cc(0x1005, {0x00, 0x1B})});  // too short to unmarshal
    f.expect(command(0x2002), {cc(0x2002, {0x00, 0xFB, 0x00, 0x00})});
    f.expect(command(0x2007), {cc(0x2007, {0x0C})});
    f.expect(command(0x2001, {0x1F, 0, 0, 0, 0, 0, 0, 0}), {cc(0x2001, {0x12})});
    f.expect(command(0x0C01, {0xFF, 0xFF, 0xFB, 0xFF, 0x07, 0xF8, 0xBF, 0x3D}), {cc(0x0C01)});
    f.expect(command(0x0C6D, {0x01, 0x00}), {cc(0x0C6D)});
    f.expect(command(0x2006, {0x40, 0x06, 0x40, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07, 0}), {cc(0x2006, {0x0C})});
    f.expect(command(0x200B, {0x01, 0x04, 0x00, 0x04, 0x00, 0x00, 0x00}), {cc(0x200B)});
    ASSERT_FALSE(e.hci->Init());
    EXPECT_EQ(e.hci->Addr(), (std::array<uint8_t, 6>{}));
    EXPECT_EQ(e.hci->BufCnt(), 0);
    EXPECT_EQ(e.hci->BufSize(), 0);
    EXPECT_EQ(e.hci->TxPowerLevel(), 0);
    // Still one buffer of the smallest LE length, so writes can go out.
    EXPECT_EQ(e.hci->pool()->count(), 1u);
    EXPECT_EQ(e.hci->pool()->size(), 32u);
}

TEST(Init, ResetRefusedFailsInit) {
    Engine e;
    e.fake->expect(command(0x0C03), {cc(0x0C03, {0x03})});
    base::Error err = e.hci->Init();
    EXPECT_EQ(err.text(), "Hardware Failure");
    EXPECT_EQ(ble::hci::AsErrCommand(err), 0x03);
}

TEST(Send, NoResponseAfterEightAttempts) {
    Engine e(2ms, 7);
    for (int i = 0; i < 8; ++i) e.fake->expect(command(0x0C03));
    ble::hci::Verbose = true;
    testing::internal::CaptureStdout();
    base::Error err = e.hci->Init();
    std::string out = testing::internal::GetCapturedStdout();
    ble::hci::Verbose = false;
    EXPECT_EQ(err.text(), "hci: no response");
    EXPECT_TRUE(err.is(ble::hci::ErrNoResponse()));
    std::string want;
    for (int i = 1; i <= 7; ++i) want += "\n\thci-retrying(" + std::to_string(i) + "): Reset (0x03|0x003), id: 7";
    want += "\nhci: no response after 8 retries: Reset (0x03|0x003), id: 7";
    EXPECT_EQ(out, want);
    // The credit of the first attempt was spent; nothing else is held.
    EXPECT_EQ(e.hci->Credits(), 0u);
    // Every attempt timed out, all in a row; the next reply ends the run
    // (a busy machine may cost that send a retry of its own at 2 ms).
    EXPECT_EQ(e.hci->Stats().cmdTimeouts, 8u);
    EXPECT_EQ(e.hci->Stats().timeoutRun, 8u);
    e.fake->inject(cc(0x0000, {}, 1));
    e.fake->answerRepeats(command(0x0C03), {cc(0x0C03)});
    EXPECT_FALSE(e.hci->Send(cmd::Reset{}));
    EXPECT_EQ(e.hci->Stats().timeoutRun, 0u);
}

// A caller's context bounds its whole exchange: the reply, the command lock
// behind another sender and the wait for a credit.
TEST(Send, TheCallersContextEndsEveryWait) {
    Engine e(5s);
    e.up();
    auto within = [](base::Duration d) { return base::withTimeout(base::Context::background(), d); };
    // No reply: the deadline ends the exchange, not the eight reply time-outs.
    e.fake->expect(command(0x200A, {0x00}));
    auto [slow, cancelSlow] = within(4s);
    auto stuck = std::async(std::launch::async, [&, slow = slow] { return e.hci->Send(slow, cmd::LESetAdvertiseEnable{}); });
    ASSERT_TRUE(eventually([&] { return e.fake->left() == 0; }));
    // Behind it, another command waits for the lock only as long as its own context.
    auto [quick, cancelQuick] = within(50ms);
    base::Error err = e.hci->Send(quick, cmd::LESetScanEnable{});
    EXPECT_TRUE(err.is(ble::hci::ErrNoResponse())) << err.text();
    EXPECT_EQ(stuck.wait_for(0s), std::future_status::timeout);
    err = stuck.get();
    EXPECT_EQ(err.text(), "hci: no response");
    EXPECT_EQ(e.hci->Stats().cmdTimeouts, 1u);

    // The unanswered command kept the only credit: a cancelled wait for one
    // ends with the context's own error.
    EXPECT_EQ(e.hci->Credits(), 0u);
    auto [ctx, cancel] = base::withCancel(base::Context::background());
    auto pending = std::async(std::launch::async, [&, ctx = ctx] { return e.hci->Send(ctx, cmd::LESetAdvertiseEnable{}); });
    EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
    cancel();
    EXPECT_EQ(pending.get().text(), "context canceled");
    EXPECT_EQ(e.fake->written().size(), 11u);  // bring-up and the one stuck command

    // The late reply finds nobody; its credit lets the next command through.
    e.fake->inject(cc(0x200A));
    ASSERT_TRUE(eventually([&] { return e.hci->Credits() == 1; }));
    e.fake->expect(command(0x200A, {0x00}), {cc(0x200A)});
    EXPECT_FALSE(e.hci->StopAdvertising());
}

TEST(Send, RetryThatGetsAnAnswer) {
    Engine e(20ms);
    e.up();
    e.fake->expect(command(0x200C, {0x00, 0x00}));
    e.fake->expect(command(0x200C, {0x00, 0x00}));
    e.fake->expect(command(0x200C, {0x00, 0x00}), {cc(0x200C)});
    EXPECT_FALSE(e.hci->StopScanning());
    EXPECT_EQ(e.hci->Credits(), 1u);
    EXPECT_EQ(e.hci->Stats().cmdTimeouts, 2u);
    EXPECT_EQ(e.hci->Stats().timeoutRun, 0u);
}

TEST(Send, StatusErrors) {
    Engine e;
    e.up();
    // Status 0x0C: the reply record is not read.
    e.fake->expect(command(0x1009), {cc(0x1009, {0x0C, 1, 2, 3, 4, 5, 6})});
    cmd::ReadBDADDRRP rp;
    base::Error err = e.hci->Send(cmd::ReadBDADDR{}, rp);
    EXPECT_EQ(err.text(), "Command Disallowed");
    EXPECT_EQ(ble::hci::AsErrCommand(err), 0x0C);
    EXPECT_EQ(rp.BDADDR, cmd::Addr{});
    // Command Status carries the status alone.
    e.fake->expect(command(0x0406, {0x40, 0x00, 0x13}), {cs(0x0406, 0x02)});
    err = e.hci->Send(cmd::Disconnect{.ConnectionHandle = 0x40, .Reason = 0x13});
    EXPECT_EQ(err.text(), "Unknown Connection Identifier");
    e.fake->expect(command(0x0406, {0x40, 0x00, 0x13}), {cs(0x0406, 0x00)});
    EXPECT_FALSE(e.hci->Send(cmd::Disconnect{.ConnectionHandle = 0x40, .Reason = 0x13}));
    // A reply too short for its record fails to unmarshal.
    e.fake->expect(command(0x1005), {cc(0x1005, {0x00, 0x1B})});
    cmd::ReadBufferSizeRP bs;
    EXPECT_TRUE(e.hci->Send(cmd::ReadBufferSize{}, bs));
    EXPECT_FALSE(e.hci->Error());
}

TEST(Credits, TopUpOnlyAndCapped) {
    Engine e;
    e.up();
    // A pure credit update: three credits, no reply to anyone.
    e.fake->inject(cc(0x0000, {}, 3));
    ASSERT_TRUE(eventually([&] { return e.hci->Credits() == 3; }));
    // A smaller count takes nothing away; a huge one stops at 16.
    e.fake->inject(cc(0x0000, {}, 1));
    e.fake->inject(cc(0x0000, {}, 200));
    ASSERT_TRUE(eventually([&] { return e.hci->Credits() == 16; }));
    // A command spends one and its reply's count of 0 adds nothing.
    e.fake->expect(command(0x200A, {0x00}), {cc(0x200A, {0x00}, 0)});
    EXPECT_FALSE(e.hci->StopAdvertising());
    EXPECT_EQ(e.hci->Credits(), 15u);
}

TEST(Send, WaitsForACreditUntilOneArrives) {
    Engine e;
    e.up();
    // Spend the only credit with a reply that grants none.
    e.fake->expect(command(0x200A, {0x00}), {cc(0x200A, {0x00}, 0)});
    ASSERT_FALSE(e.hci->StopAdvertising());
    ASSERT_EQ(e.hci->Credits(), 0u);
    e.fake->expect(command(0x200A, {0x00}), {cc(0x200A)});
    std::thread t([&] { EXPECT_FALSE(e.hci->StopAdvertising()); });
    EXPECT_EQ(e.fake->written().size(), 11u);  // still waiting: nothing new written
    e.fake->inject(cc(0x0000, {}, 1));
    t.join();
    EXPECT_EQ(e.hci->Credits(), 1u);
}

// Well-formed packets the reader rejects: logged, and nothing changes.
TEST(Reader, RejectedPacketsAreLoggedAndChangeNothing) {
    struct Case {
        Bytes pkt;
        std::string log;
    } cases[] = {
        {{0x04, 0x08, 0x01, 0x00}, "skt: unsupported event packet: 08 01 00"},
        {cc(0x2008), "skt: can't find the cmd for CommandCompleteEP: 01 08 20 00"},
        {cs(0x2008, 0), "skt: can't find the cmd for CommandStatusEP: 00 01 08 20"},
        {{0x01, 0x03, 0x0C, 0x00}, "skt: unmanaged cmd: 03 0C 00"},
        {{0x03, 0x01, 0x02}, "skt: unsupported sco packet: 01 02"},
    };
    Engine e;
    e.up();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        testing::internal::CaptureStderr();
        e.fake->inject(c.pkt);
        // A command exchange behind it proves the packet was handled.
        e.fake->expect(command(0x200A, {0x00}), {cc(0x200A)});
        EXPECT_FALSE(e.hci->StopAdvertising());
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.log + "\n"), std::string::npos) << log;
        EXPECT_FALSE(e.hci->Error());
        EXPECT_EQ(e.hci->Credits(), 1u);
    }
    EXPECT_EQ(e.hci->MalformedPackets(), 0u);
    EXPECT_EQ(e.hci->Stats().badPackets, 0u);
    // Vendor events without a handler are ignored quietly.
    testing::internal::CaptureStderr();
    e.fake->inject({0x04, 0xFF, 0x02, 0x01, 0x02});
    e.fake->expect(command(0x200A, {0x00}), {cc(0x200A)});
    EXPECT_FALSE(e.hci->StopAdvertising());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Malformed packets: each is counted and dropped, logged, and changes
// nothing; the reader goes on and the next command is answered.
TEST(Reader, MalformedPacketsAreCountedAndDropped) {
    struct Case {
        const char* name;
        Bytes pkt;
        std::string log;
    } cases[] = {
        {"empty", {}, "skt: empty hci packet"},
        {"unknown indicator", {0x07, 0xAB}, "skt: invalid packet: 0x07 AB"},
        {"indicator 0 alone", {0x00}, "skt: invalid packet: 0x00 "},
        {"event indicator alone", {0x04}, "skt: invalid event packet: "},
        {"event without length", {0x04, 0x0E}, "skt: invalid event packet: 0E"},
        {"length byte too big", {0x04, 0x0E, 0x05, 0x01, 0x03}, "skt: invalid event packet: 0E 05 01 03"},
        {"length byte too small", {0x04, 0x0E, 0x00, 0x01}, "skt: invalid event packet: 0E 00 01"},
        {"length byte 255", {0x04, 0x3E, 0xFF, 0x02}, "skt: invalid event packet: 3E FF 02"},
        {"command complete empty", event(0x0E, {}), "skt: malformed event 0x0E: need 3 bytes, have 0"},
        {"command complete short", event(0x0E, {0x01, 0x00}), "skt: malformed event 0x0E: need 3 bytes, have 2"},
        {"command status short", event(0x0F, {0x00, 0x01, 0x03}), "skt: malformed event 0x0F: need 4 bytes, have 3"},
        {"disconnection short", event(0x05, {0x00, 0x40}), "skt: malformed event 0x05: need 4 bytes, have 2"},
        {"completed packets empty", event(0x13, {}), "skt: malformed event 0x13: need 1 bytes, have 0"},
        {"completed packets count", event(0x13, {0x02, 0x40, 0x00, 0x01}),
         "skt: NumberOfCompletedPackets: malformed event: 2 handles take 9 bytes, have 4"},
        {"LE meta empty", event(0x3E, {}), "skt: malformed event 0x3E: need 1 bytes, have 0"},
        {"LE connection short", event(0x3E, {0x01, 0x00, 0x40}), "skt: malformed event 0x01: need 19 bytes, have 3"},
        {"LE report code only", event(0x3E, {0x02}), "skt: malformed event 0x02: need 2 bytes, have 1"},
        {"LE report layout", event(0x3E, {0x02, 0x01, 0x00}), "skt: LEAdvertisingReport: malformed event: 1 reports take at least 12 bytes, have 3"},
        {"LE key request short", event(0x3E, {0x05, 0x42}), "skt: malformed event 0x05: need 3 bytes, have 2"},
        {"ACL indicator alone", {0x02}, "skt: invalid acl packet: "},
        {"ACL header cut", {0x02, 0x41, 0x00, 0x03}, "skt: invalid acl packet: 41 00 03"},
        {"ACL data cut", {0x02, 0x41, 0x00, 0x05, 0x00, 0x01}, "skt: invalid acl packet: 41 00 05 00 01"},
        {"ACL data longer", {0x02, 0x41, 0x00, 0x00, 0x00, 0x01}, "skt: invalid acl packet: 41 00 00 00 01"},
    };
    // Room for every report, so that each can be checked.
    Engine e(5s, 3, std::make_shared<base::RateLimit>("test", 1000));
    e.up();
    uint64_t count = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        e.fake->inject(c.pkt);
        e.fake->expect(command(0x200A, {0x00}), {cc(0x200A)});
        EXPECT_FALSE(e.hci->StopAdvertising());
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.log + "\n"), std::string::npos) << log;
        EXPECT_EQ(e.hci->MalformedPackets(), ++count);
        EXPECT_EQ(e.hci->Stats().badPackets, count);
        EXPECT_FALSE(e.hci->Error());
        EXPECT_EQ(e.hci->Credits(), 1u);
        EXPECT_FALSE(e.hci->Done().isSet());
    }
}

// A bridge sending nothing but bad packets costs a few lines a second: the
// rest are counted, and summed up when the window ends.
TEST(Reader, ReportsOfBadPacketsAreRateLimited) {
    std::vector<std::string> summaries;
    std::mutex mu;
    auto diag = std::make_shared<base::RateLimit>("line9", 2, 100ms, [&](const std::string& s) {
        std::lock_guard lk(mu);
        summaries.push_back(s);
    });
    Engine e(5s, 3, diag);
    e.up();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 7; ++i) e.fake->inject({});
    ASSERT_TRUE(eventually([&] { return e.hci->MalformedPackets() == 7; }));
    // Reported, held back and summed up alike, the reader still answers.
    e.fake->expect(command(0x200A, {0x00}), {cc(0x200A)});
    EXPECT_FALSE(e.hci->StopAdvertising());
    std::string log = testing::internal::GetCapturedStderr();
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = log.find("skt: empty hci packet\n", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 2u) << log;
    EXPECT_EQ(diag->suppressed(), 5u);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(mu);
        return !summaries.empty();
    }));
    std::lock_guard lk(mu);
    EXPECT_EQ(summaries, std::vector<std::string>{"line9: 5 more suppressed"});
}

// What a handler finds wrong in one well-formed event costs that event
// alone: it is logged, and the next command goes through as usual.
TEST(Reader, HandlerFailureCostsOnlyItsEvent) {
    struct Case {
        Bytes pkt;
        std::string log;
    } cases[] = {
        {event(0x3E, {0x04, 0x01}), "skt: unsupported LE event: 04 01"},
        {event(0x05, {0x00, 0x40, 0x00, 0x13}), "skt: disconnecting an invalid handle 0040"},
        {report(4, {1, 2, 3, 4, 5, 6}, {}),
         "skt: received scan response 06:05:04:03:02:01 with no associated Advertising Data packet"},
    };
    Engine e;
    e.up();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        testing::internal::CaptureStderr();
        e.fake->inject(c.pkt);
        e.fake->expect(command(0x200A, {0x00}), {cc(0x200A)});
        EXPECT_FALSE(e.hci->StopAdvertising());
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.log + "\n"), std::string::npos) << log;
        EXPECT_FALSE(e.hci->Error());
    }
    EXPECT_EQ(e.hci->MalformedPackets(), 0u);
}

TEST(Connections, OfferedLinksAreEndedAndAdvertisingResumes) {
    Engine e;
    e.up();
    e.fake->expect(command(0x200A, {0x01}), {cc(0x200A)});
    ASSERT_FALSE(e.hci->Advertise());
    // The handlers run on the engine's threads and may finish after the link
    // table changed, so the counts are awaited, not sampled.
    std::atomic<int> connected = 0, disconnected = 0;
    ASSERT_FALSE(e.hci->SetConnectedHandler([&](const auto&) { ++connected; }));
    ASSERT_FALSE(e.hci->SetDisconnectedHandler([&](const auto&) { ++disconnected; }));

    // A peer connects while we advertise and nobody accepts: the link is ended at once.
    e.fake->expect(command(0x0406, {0x41, 0x00, 0x13}), {cs(0x0406, 0x00)});
    e.fake->inject(event(0x3E, {0x01, 0x00, 0x41, 0x00, 0x01, 0x00, 1, 2, 3, 4, 5, 6, 0x06, 0x00, 0x00, 0x00,
                                0x00, 0x01, 0x00}));
    ASSERT_TRUE(eventually([&] { return e.fake->left() == 0; }));
    EXPECT_EQ(e.hci->Links(), 1u);
    // ACL data for it too short for an L2CAP header ends only its input.
    e.fake->inject({0x02, 0x41, 0x20, 0x03, 0x00, 0x01, 0x02, 0x03});
    // The end of the link resumes advertising.
    e.fake->expect(command(0x200A, {0x01}), {cc(0x200A)});
    e.fake->inject(event(0x05, {0x00, 0x41, 0x00, 0x16}));
    ASSERT_TRUE(eventually([&] { return e.fake->left() == 0 && e.hci->Links() == 0 && disconnected == 1; }));
    EXPECT_FALSE(e.hci->Error());
    EXPECT_EQ(connected, 1);

    // A cancelled central creation is ignored; packet counts for unknown
    // links are skipped; a key request gets the negative reply.
    e.fake->inject(event(0x3E, {0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    e.fake->inject(event(0x13, {0x01, 0x41, 0x00, 0x02, 0x00}));
    e.fake->expect(command(0x201B, {0x42, 0x00}), {cc(0x201B, {0x00, 0x42, 0x00})});
    e.fake->inject(event(0x3E, {0x05, 0x42, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(eventually([&] { return e.fake->left() == 0; }));
    EXPECT_EQ(e.hci->Links(), 0u);
    EXPECT_EQ(connected, 1);
    // Let the key-request task finish its exchange before checking counters.
    ASSERT_TRUE(eventually([&] { return e.hci->Pending() == 0 && e.hci->Credits() == 1; }));
}

TEST(Lifecycle, CloseEndsTheReaderAndFailsCommands) {
    Engine e;
    e.up();
    EXPECT_FALSE(e.hci->Close());
    EXPECT_TRUE(e.fake->waitClosed());
    ASSERT_TRUE(e.hci->Done().waitFor(5s));
    EXPECT_TRUE(e.hci->Error().is(base::ErrEOF()));
    EXPECT_TRUE(e.hci->StopScanning().is(base::ErrEOF()));
    EXPECT_EQ(e.fake->written().size(), 10u);  // nothing sent after the close
}

TEST(Lifecycle, ReaderEndingDuringAWaitEndsTheWait) {
    Engine e(10s);
    e.up();
    e.fake->expect(command(0x200C, {0x00, 0x00}));
    testing::internal::CaptureStdout();
    std::thread t([&] { EXPECT_TRUE(e.hci->StopScanning().is(base::ErrEOF())); });
    ASSERT_TRUE(eventually([&] { return e.fake->left() == 0; }));
    e.fake->Close();
    t.join();
    // The line ended without the engine closing it: that is said.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nline1-03: anchor reader ended: line connection closed: EOF\n_");
}

// Unless the owner closed it, the end of an engine's input is reported with
// its cause on standard output and as a health event, never silent.
TEST(Lifecycle, AReaderThatEndsByItselfIsReported) {
    {
        Engine e;
        e.up();
        testing::internal::CaptureStdout();
        static std::mutex reportsMu;
        static std::vector<std::string> reports;
        ble::hci::HealthReport = [](const std::string& text) {
            std::lock_guard lk(reportsMu);
            reports.push_back(text);
        };
        e.fake->Close();
        ASSERT_TRUE(e.hci->Done().waitFor(5s));
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "\nline1-03: anchor reader ended: line connection closed: EOF\n");
        EXPECT_TRUE(e.hci->Error().is(base::ErrEOF()));
        {
            // A health event; the line's error stream carries only what anchors send.
            std::lock_guard lk(reportsMu);
            EXPECT_EQ(reports, std::vector<std::string>{"Anchor: line1-03 reader ended: line connection closed: EOF"});
        }
        ble::hci::HealthReport = nullptr;
        while (auto line = e.fake->errors()->tryRecv())
            EXPECT_EQ(line->find("reader ended"), std::string::npos) << *line;
    }
    {
        // Closed by its owner: nothing to say.
        Engine e;
        e.up();
        testing::internal::CaptureStdout();
        EXPECT_FALSE(e.hci->Close());
        ASSERT_TRUE(e.hci->Done().waitFor(5s));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
}

// A scan handler may hold its engine's owner, and so the engine itself: the
// engine lets go of it at its close, and a reader that ends with the last
// reference in its handler frees the engine once, on its way out.
TEST(Lifecycle, AHandlerThatHoldsItsEngineLetsItGoOnce) {
    auto make = [](const std::shared_ptr<FakeController>& fake) {
        expectInit(*fake);
        std::vector<ble::Option> opts{ble::OptDeviceID(3)};
        opts.push_back(fake->option());
        auto h = *ble::hci::NewHCI(std::span<const ble::Option>(opts), settingsFor(5s));
        EXPECT_FALSE(h->Init());
        return h;
    };
    const auto noop = [](const std::shared_ptr<ble::Advertisement>&, const std::shared_ptr<ble::hci::socket::AnchorBus>&,
                         int) {};
    {
        auto fake = std::make_shared<FakeController>();
        auto h = make(fake);
        auto owner = std::make_shared<int>(0);
        h->SetAdvHandler([owner, noop](const auto& a, const auto& b, int n) { noop(a, b, n); });
        std::weak_ptr<int> w = owner;
        owner.reset();
        testing::internal::CaptureStdout();
        EXPECT_FALSE(h->Close());
        EXPECT_TRUE(w.expired());  // at once, not when the reader ends
        ASSERT_TRUE(h->Done().waitFor(5s));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
    {
        auto fake = std::make_shared<FakeController>();
        auto h = make(fake);
        std::weak_ptr<HCI> w = h;
        h->SetAdvHandler([h, noop](const auto& a, const auto& b, int n) { noop(a, b, n); });
        h.reset();
        testing::internal::CaptureStdout();
        fake->Close();
        EXPECT_TRUE(eventually([&] { return w.expired(); }));
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "\nline1-03: anchor reader ended: line connection closed: EOF\n");
    }
}

// On a line, the engine's figures are the line's slot for its anchor, where
// they outlive the engine.
TEST(Stats, AnEngineOnALineCountsInItsAnchorsSlot) {
    std::shared_ptr<ble::hci::socket::AnchorBus> bus;
    {
        Engine e(5s, 20);
        bus = e.fake->bus();
        e.up();
        e.fake->inject({0x07});
        e.fake->inject(report(0, addrN(1), {}));
        e.fake->expect(command(0x200A, {0x00}), {cc(0x200A)});
        EXPECT_FALSE(e.hci->StopAdvertising());
        EXPECT_EQ(&e.hci->Stats(), &bus->Stats(20));
    }
    EXPECT_EQ(bus->Stats(20).badPackets, 1u);
    EXPECT_EQ(bus->Stats(20).reports, 1u);
    EXPECT_NE(bus->Stats(20).lastReport, 0);
    for (int n = 0; n < 20; ++n) EXPECT_EQ(bus->Stats(n).badPackets + bus->Stats(n).reports, 0u) << n;
}

TEST(Options, SettersAndRoles) {
    auto r = ble::hci::NewHCI({ble::OptDeviceID(4), [](ble::DeviceOption& o) { return o.SetPeripheralRole(); }});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "can't set options: not supported");

    auto h = *ble::hci::NewHCI({ble::OptDeviceID(4)});
    EXPECT_EQ(h->ID(), 4);
    cmd::LECreateConnection cp{.LEScanInterval = 0x10, .ConnIntervalMin = 0x18};
    const ble::Option opts[] = {ble::OptConnParams(cp)};
    EXPECT_FALSE(h->Option(opts));
    EXPECT_EQ(h->params().connParams.LEScanInterval, 0x10);
    EXPECT_EQ(h->params().connParams.ConnIntervalMin, 0x18);
    EXPECT_EQ(h->params().scanParams.LEScanType, 1);
    EXPECT_EQ(h->params().advParams.AdvertisingIntervalMax, 0x0640);
    EXPECT_EQ(h->SetCentralRole().text(), "not supported");
    // No bus: nothing to start on.
    EXPECT_EQ(h->Init().text(), "hci: no anchor bus");
}

}  // namespace
