#include "ble/att/client.h"

#include <gtest/gtest.h>

#include <future>

#include "ble/error.h"
#include "fake_conn.h"

using fake::Bytes;
using namespace std::chrono_literals;

namespace {

// Collects the PDUs the worker delivers; may hold the worker at a gate.
class Recorder final : public ble::att::NotificationHandler {
public:
    void HandleNotification(std::span<const uint8_t> pdu) override {
        std::unique_lock lk(mu_);
        got_.emplace_back(pdu.begin(), pdu.end());
        cv_.notify_all();
        cv_.wait(lk, [&] { return open_; });
    }
    bool waitCount(std::size_t n) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, fake::kDeadline, [&] { return got_.size() >= n; });
    }
    std::vector<Bytes> got() {
        std::lock_guard lk(mu_);
        return got_;
    }
    void setOpen(bool open) {
        std::lock_guard lk(mu_);
        open_ = open;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Bytes> got_;
    bool open_ = true;
};

Bytes filled(std::size_t n, uint8_t v = 0xAB) { return Bytes(n, v); }

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class ATTClient : public testing::Test {
protected:
    void start(base::Duration timeout = 30s) {
        c = std::make_unique<ble::att::Client>(conn, &rec, timeout);
        c->Start();
    }
    void TearDown() override {
        rec.setOpen(true);
        c.reset();
        conn->verify();
    }

    std::shared_ptr<fake::Conn> conn = std::make_shared<fake::Conn>();
    Recorder rec;
    std::unique_ptr<ble::att::Client> c;
};

TEST_F(ATTClient, WriteSizeLimitFollowsTheTransmitMTU) {
    for (int mtu : {23, 100, 515}) {
        SCOPED_TRACE(mtu);
        conn = std::make_shared<fake::Conn>();
        conn->SetTxMTU(mtu);
        start();
        Bytes fits = filled(mtu - 3);
        conn->expect(cat({0x12, 0x34, 0x12}, fits), {{0x13}});
        EXPECT_FALSE(c->Write(0x1234, fits));
        conn->expect(cat({0x52, 0x34, 0x12}, fits));
        EXPECT_FALSE(c->WriteCommand(0x1234, fits));

        Bytes tooLong = filled(mtu - 2);
        EXPECT_TRUE(c->Write(0x1234, tooLong).is(ble::att::ErrInvalidArgument()));
        EXPECT_TRUE(c->WriteCommand(0x1234, tooLong).is(ble::att::ErrInvalidArgument()));
        EXPECT_EQ(conn->written().size(), 2u);
        c.reset();
        conn->verify();
    }
}

TEST_F(ATTClient, ArgumentErrorsSendNothing) {
    start();
    const ble::UUID u16 = ble::UUID16(0x2803), u32 = ble::UUID32(0x12345678);
    struct Case {
        const char* name;
        std::function<base::Error()> call;
    } cases[] = {
        {"find info from 0", [&] { return c->FindInformation(0, 5).error(); }},
        {"find info end below start", [&] { return c->FindInformation(5, 4).error(); }},
        {"read by type 4-byte uuid", [&] { return c->ReadByType(1, 9, u32).error(); }},
        {"read by type end below start", [&] { return c->ReadByType(2, 1, u16).error(); }},
        {"read by group 4-byte uuid", [&] { return c->ReadByGroupType(1, 9, u32).error(); }},
        {"mtu 22", [&] { return c->ExchangeMTU(22).error(); }},
        {"mtu 516", [&] { return c->ExchangeMTU(516).error(); }},
    };
    for (auto& k : cases) EXPECT_TRUE(k.call().is(ble::att::ErrInvalidArgument())) << k.name;
    EXPECT_TRUE(conn->written().empty());
    EXPECT_EQ(conn->RxMTU(), 23);
}

TEST_F(ATTClient, ReadByTypeResponseShapes) {
    start();
    struct Case {
        Bytes rsp;
        std::optional<ble::ATTError> att;
        bool invalid;
        int len;
        Bytes data;
    } cases[] = {
        {{0x01, 0x08, 0x01, 0x00, 0x0A}, ble::ATTError::AttributeNotFound, false, 0, {}},
        {{0x01, 0x08, 0x01, 0x00}, {}, true, 0, {}},
        {{0x01, 0x08, 0x01, 0x00, 0x0A, 0x00}, {}, true, 0, {}},
        {{0x09, 0x02}, {}, true, 0, {}},                            // shorter than 4
        {{0x09, 0x00, 0x01, 0x02}, {}, true, 0, {}},                // entry length 0
        {{0x09, 0x03, 0x01, 0x02, 0x03, 0x04}, {}, true, 0, {}},    // not a multiple
        {{0x09, 0x02, 0x01, 0x02, 0x03, 0x04}, {}, false, 2, {0x01, 0x02, 0x03, 0x04}},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(fake::hex(k.rsp));
        conn->expect({0x08, 0x01, 0x00, 0xFF, 0xFF, 0x03, 0x28}, {k.rsp});
        auto r = c->ReadByType(1, 0xFFFF, ble::CharacteristicUUID);
        if (k.att) {
            EXPECT_EQ(ble::AsATTError(r.error()), k.att);
        } else if (k.invalid) {
            EXPECT_TRUE(r.error().is(ble::att::ErrInvalidResponse())) << r.error().text();
        } else {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(r->length, k.len);
            EXPECT_EQ(r->data, k.data);
        }
    }
}

TEST_F(ATTClient, FindInformationFormatChecks) {
    start();
    Bytes wide = {0x05, 0x02, 0x10, 0x00};
    for (int i = 0; i < 16; ++i) wide.push_back(uint8_t(i));
    struct Case {
        Bytes rsp;
        bool ok;
        int format;
        std::size_t dataLen;
    } cases[] = {
        {{0x05, 0x01, 0x03, 0x00, 0x02, 0x29, 0x00}, false, 0, 0},
        {{0x05, 0x01, 0x03, 0x00, 0x02}, false, 0, 0},  // shorter than 6
        {{0x05, 0x01, 0x03, 0x00, 0x02, 0x29}, true, 1, 4},
        {{0x05, 0x02, 0x03, 0x00, 0x02, 0x29}, false, 0, 0},  // format 2 wants 18-byte entries
        {wide, true, 2, 18},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(fake::hex(k.rsp));
        conn->expect({0x04, 0x03, 0x00, 0x10, 0x00}, {k.rsp});
        auto r = c->FindInformation(3, 0x10);
        if (!k.ok) {
            EXPECT_TRUE(r.error().is(ble::att::ErrInvalidResponse())) << r.error().text();
            continue;
        }
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->length, k.format);
        EXPECT_EQ(r->data.size(), k.dataLen);
        EXPECT_EQ(r->data, Bytes(k.rsp.begin() + 2, k.rsp.end()));
    }
}

TEST_F(ATTClient, WrongResponseIsRefusedAndTheRequestKeepsWaiting) {
    start();
    conn->expect({0x12, 0x03, 0x00, 0xAA}, {{0x0B, 0x01}});
    conn->expect({0x01, 0x0B, 0x00, 0x00, 0x06}, {{0x13}});
    EXPECT_FALSE(c->Write(3, Bytes{0xAA}));
    // Read and Read Blob hand back the value after the opcode.
    conn->expect({0x0A, 0x03, 0x00}, {{0x0B, 0x11, 0x22}});
    EXPECT_EQ(c->Read(3).value(), (Bytes{0x11, 0x22}));
    conn->expect({0x0C, 0x03, 0x00, 0x16, 0x00}, {{0x0D, 0x33}});
    EXPECT_EQ(c->ReadBlob(3, 22).value(), (Bytes{0x33}));
}

TEST_F(ATTClient, StrayResponseIsDroppedAndTheNextRequestGetsItsOwn) {
    start();
    conn->inject({0x0B, 0x01});
    ASSERT_TRUE(conn->waitIdle());
    conn->expect({0x0A, 0x05, 0x00}, {{0x0B, 0x02}});
    auto r = c->Read(5);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, Bytes{0x02});
}

TEST_F(ATTClient, TimeoutLeavesTheBufferForTheNextRequest) {
    start(100ms);
    conn->expect({0x0A, 0x03, 0x00});
    auto r = c->Read(3);
    EXPECT_EQ(r.error().text(), "ATT request timeout: req timeout");
    EXPECT_TRUE(r.error().is(ble::att::ErrSeqProtoTimeout()));

    // The late answer must not be taken for the next request's.
    conn->inject({0x0B, 0x77});
    ASSERT_TRUE(conn->waitIdle());
    conn->expect({0x0A, 0x04, 0x00}, {{0x0B, 0x05}});
    auto next = c->Read(4);
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_EQ(*next, Bytes{0x05});
}

TEST_F(ATTClient, NotificationsAndIndicationsReachTheHandlerWhole) {
    start();
    conn->inject({0x1D, 0x03, 0x00, 0xAA});
    conn->inject({0x1B, 0x04, 0x00, 0xBB, 0xCC});
    ASSERT_TRUE(rec.waitCount(2));
    EXPECT_EQ(rec.got(), (std::vector<Bytes>{{0x1D, 0x03, 0x00, 0xAA}, {0x1B, 0x04, 0x00, 0xBB, 0xCC}}));
    // Only the indication is confirmed.
    EXPECT_EQ(conn->written(), std::vector<Bytes>{{0x1E}});
}

TEST_F(ATTClient, FullWorkQueueDropsButStillConfirms) {
    start();
    rec.setOpen(false);
    conn->inject({0x1B, 0x01, 0x00, 0x00});
    ASSERT_TRUE(rec.waitCount(1));  // the worker is held inside the handler
    for (int i = 1; i <= 16; ++i) conn->inject({0x1B, 0x01, 0x00, uint8_t(i)});
    conn->inject({0x1D, 0x01, 0x00, 0xEE});  // no room left
    conn->inject({0x02, 0x00, 0x01});        // no room either: not answered
    ASSERT_TRUE(conn->waitIdle());
    EXPECT_EQ(conn->written(), std::vector<Bytes>{{0x1E}});
    rec.setOpen(true);
    ASSERT_TRUE(rec.waitCount(17));
    conn->inject({0x1B, 0x01, 0x00, 0xFF});
    ASSERT_TRUE(rec.waitCount(18));
    auto got = rec.got();
    ASSERT_EQ(got.size(), 18u);
    for (int i = 0; i <= 16; ++i) EXPECT_EQ(got[i].back(), i);
    EXPECT_EQ(got[17].back(), 0xFF);
    EXPECT_EQ(conn->TxMTU(), 23);
}

TEST_F(ATTClient, PeersMTURequestIsAnsweredOrRejected) {
    conn->SetRxMTU(100);
    start();
    conn->inject({0x02, 0x00, 0x01});
    ASSERT_TRUE(conn->waitWritten(1));
    EXPECT_EQ(conn->written().back(), (Bytes{0x03, 0x64, 0x00}));
    EXPECT_EQ(conn->TxMTU(), 256);

    conn->inject({0x02, 0x00});
    ASSERT_TRUE(conn->waitWritten(2));
    EXPECT_EQ(conn->written().back(), (Bytes{0x01, 0x02, 0x00, 0x00, 0x04}));
    conn->inject({0x02, 0x16, 0x00});  // 22: below the minimum
    ASSERT_TRUE(conn->waitWritten(3));
    EXPECT_EQ(conn->written().back(), (Bytes{0x01, 0x02, 0x00, 0x00, 0x04}));
    EXPECT_EQ(conn->TxMTU(), 256);

    // The buffer came back at the new size.
    Bytes big = filled(253);
    conn->expect(cat({0x12, 0x01, 0x00}, big), {{0x13}});
    EXPECT_FALSE(c->Write(1, big));
}

TEST_F(ATTClient, ExchangeMTUSetsBothSides) {
    struct Case {
        int server;  // carried in the response
        int want;    // the MTU in use afterwards
    } cases[] = {{20, 23}, {23, 23}, {64, 64}, {515, 515}};
    for (auto& k : cases) {
        SCOPED_TRACE(k.server);
        conn = std::make_shared<fake::Conn>();
        conn->SetTxMTU(64);
        start();
        conn->expect({0x02, 0x03, 0x02}, {{0x03, uint8_t(k.server), uint8_t(k.server >> 8)}});
        auto r = c->ExchangeMTU(515);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(*r, k.want);
        EXPECT_EQ(conn->RxMTU(), 515);
        EXPECT_EQ(conn->TxMTU(), k.want);
        Bytes fits = filled(k.want - 3);
        conn->expect(cat({0x12, 0x01, 0x00}, fits), {{0x13}});
        EXPECT_FALSE(c->Write(1, fits));
        EXPECT_TRUE(c->Write(1, filled(k.want - 2)).is(ble::att::ErrInvalidArgument()));
        c.reset();
        conn->verify();
    }
    conn = std::make_shared<fake::Conn>();
    start();
    conn->expect({0x02, 0x17, 0x00}, {{0x03, 0x17}});
    EXPECT_TRUE(c->ExchangeMTU(23).error().is(ble::att::ErrInvalidResponse()));
}

TEST_F(ATTClient, ClosingTheConnectionEndsEveryWait) {
    start();
    conn->expect({0x0A, 0x01, 0x00});
    auto first = std::async(std::launch::async, [&] { return c->Read(1).error(); });
    ASSERT_TRUE(conn->waitWritten(1));
    auto second = std::async(std::launch::async, [&] { return c->Read(2).error(); });
    conn->Close();
    ASSERT_EQ(first.wait_for(fake::kDeadline), std::future_status::ready);
    ASSERT_EQ(second.wait_for(fake::kDeadline), std::future_status::ready);
    EXPECT_EQ(first.get().text(), "ATT request failed: closed pipe");
    auto e = second.get();
    EXPECT_TRUE(e.text() == "send ATT request failed: closed pipe" || e.text() == "ATT request failed: closed pipe")
        << e.text();
    // Once the receive task has seen the end, a request fails with its error unsent.
    EXPECT_EQ(c->Read(3).error().text(), "ATT request failed: closed pipe");
}

// A request queued behind one that is stuck in its write ends by its own
// deadline, without writing; the stuck one's buffer still comes back.
TEST_F(ATTClient, WaitForTheTransmitBufferEndsAtTheRequestsDeadline) {
    start(200ms);
    conn->holdWrites(true);
    conn->expect({0x0A, 0x01, 0x00});
    auto first = std::async(std::launch::async, [&] { return c->Read(1).error(); });
    ASSERT_TRUE(conn->waitWriting());
    auto second = std::async(std::launch::async, [&] { return c->Write(2, Bytes{0x01}); });
    ASSERT_EQ(second.wait_for(fake::kDeadline), std::future_status::ready);
    EXPECT_TRUE(second.get().is(ble::att::ErrSeqProtoTimeout()));
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);  // still in its write

    conn->holdWrites(false);
    ASSERT_EQ(first.wait_for(fake::kDeadline), std::future_status::ready);
    EXPECT_TRUE(first.get().is(ble::att::ErrSeqProtoTimeout()));
    EXPECT_EQ(conn->written(), (std::vector<Bytes>{{0x0A, 0x01, 0x00}}));
    conn->expect({0x0A, 0x03, 0x00}, {{0x0B, 0x05}});
    EXPECT_EQ(c->Read(3).value(), Bytes{0x05});
}

// A bearer that reads no more is no use: the client ends the link, and sends
// no request whose answer it could not read.
TEST_F(ATTClient, EveryRequestAfterTheReceiveTaskEndedFailsWithItsError) {
    start(10min);  // a request that waited for an answer would hang the test
    conn->endReads(base::ErrEOF());
    ASSERT_TRUE(conn->Disconnected().waitFor(fake::kDeadline));
    for (uint8_t h : {1, 2}) EXPECT_EQ(c->Read(h).error().text(), "ATT request failed: EOF");
    EXPECT_TRUE(conn->written().empty());
}

// Responses nobody asked for, in their thousands, cost a few warning lines.
TEST_F(ATTClient, AFloodOfUnsolicitedResponsesIsLoggedAFewTimes) {
    conn->diag = std::make_shared<base::RateLimit>("anchor 7");
    start();
    testing::internal::CaptureStdout();
    const auto from = base::Clock::now();
    for (int i = 0; i < 5000; ++i) conn->inject({0x0B, uint8_t(i)});
    ASSERT_TRUE(conn->waitIdle());
    const auto took = base::Clock::now() - from;
    const std::string out = testing::internal::GetCapturedStdout();
    fake::expectLimited(fake::countOf(out, "reason=\"no request waiting\""), 5000, took, *conn->diag);
    // The client still works.
    conn->expect({0x0A, 0x03, 0x00}, {{0x0B, 0x01}});
    auto r = c->Read(0x0003);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, (Bytes{0x01}));
}

}  // namespace
