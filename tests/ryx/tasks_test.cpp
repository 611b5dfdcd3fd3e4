#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/batch.h"
#include "base/event.h"
#include "base/select.h"
#include "ryx/ryx.h"

using namespace std::chrono_literals;
using ryx::Bytes;
using ryx::View;

namespace {

Bytes wire(uint8_t ch, uint8_t typ, Bytes payload) {
    return ryx::CobsEncode(ryx::Encode(Bytes{ch}, Bytes{typ}, payload));
}

// A source that hands out the given chunks, then end of stream.
ryx::ByteSource chunks(std::vector<Bytes> cs) {
    auto state = std::make_shared<std::pair<std::vector<Bytes>, std::size_t>>(std::move(cs), 0);
    return [state](std::span<uint8_t> buf) -> base::Result<std::size_t> {
        auto& [list, i] = *state;
        if (i == list.size()) return base::ErrEOF();
        const Bytes& c = list[i++];
        EXPECT_LE(c.size(), buf.size());
        std::copy(c.begin(), c.end(), buf.begin());
        return c.size();
    };
}

struct Switch {
    std::atomic<bool>& s;
    explicit Switch(std::atomic<bool>& sw) : s(sw) { s = true; }
    ~Switch() { s = false; }
};

}  // namespace

TEST(GetData, QueuesFramesThenSignalsDoneAndReportsBadFrames) {
    Switch ev(ryx::ErrorVerbose);
    Switch v(ryx::Verbose);
    Bytes a = wire(0x06, 0x15, {0x01, 0x03, 0x0C, 0x00});
    Bytes b = wire(0x0B, 0x7F, {'b', 'o', 'o', 't'});
    Bytes split1(a.begin(), a.begin() + 5), split2(a.begin() + 5, a.end());
    split2.push_back(0x00);  // an empty frame: two zero bytes in a row
    split2.insert(split2.end(), {0x05, 0x01, 0x00});  // COBS code too long
    split2.insert(split2.end(), b.begin(), b.end());

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto r = ryx::GetData(chunks({split1, split2}));
    auto f1 = r.frames->recvUntil(base::Clock::now() + 5s);
    auto f2 = r.frames->recvUntil(base::Clock::now() + 5s);
    auto done = r.done->recvUntil(base::Clock::now() + 5s);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();

    ASSERT_TRUE(f1 && f2 && done);
    EXPECT_EQ(f1->Payload, (Bytes{0x01, 0x03, 0x0C, 0x00}));
    EXPECT_EQ(f2->Ch, ryx::Field{0x0B});
    EXPECT_EQ(f2->Payload, (Bytes{'b', 'o', 'o', 't'}));
    EXPECT_EQ(r.frames->size(), 0u);

    EXPECT_NE(out.find("RYX-Read:  Ch: 0x06 Typ: 0x15 Payload 0x01 03 0C 00\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\tCobsDecode packet:\t00\n\tDecode packet:\t\t\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\tCobsDecode packet:\t050100\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("\tDecode packet:\t\t0501"), std::string::npos) << out;
    EXPECT_NE(err.find(" invalid ryx packet length (0)\n"), std::string::npos) << err;
    EXPECT_NE(err.find(" cobs length byte (5) is bigger or equal than remaining packet length (3)\n"),
              std::string::npos)
        << err;
}

// The frames of one read share a batch: what their handler puts off runs
// once, after the read's last frame and before the next read's first.
TEST(ReadFrames, EachReadIsOneBatch) {
    Bytes a = wire(0x06, 0x15, {0x01}), b = wire(0x0B, 0x15, {0x02});
    Bytes twoFrames = a;
    twoFrames.insert(twoFrames.end(), b.begin(), b.end());
    Bytes half(b.begin(), b.begin() + 2), rest(b.begin() + 2, b.end());
    std::string trace;  // the reader's own until `ended` is set
    base::Event ended;
    auto flush = [](void* t) { *static_cast<std::string*>(t) += '|'; };
    ryx::ReadFrames(
        chunks({twoFrames, half, rest, a}),
        [&](const ryx::RyxView& f) {
            trace += std::to_string(f.Payload[0]);
            if (auto* batch = base::Batch::current()) batch->defer(flush, &trace);
            return true;
        },
        [&] { ended.set(); });
    ASSERT_TRUE(ended.waitFor(10s));
    EXPECT_EQ(trace, "12|2|1|");
}

TEST(PutData, WritesWholeFramesInQueueOrder) {
    std::mutex mu;
    std::vector<Bytes> writes;
    base::Chan<int> wrote(100);
    auto q = ryx::PutData([&](View b) {
        {
            std::lock_guard lk(mu);
            writes.emplace_back(b.begin(), b.end());
        }
        wrote.send(1);
        return base::Error{};
    });
    std::vector<ryx::RyxData> frames;
    for (int i = 0; i < 30; ++i)
        frames.push_back(ryx::RyxData::make(Bytes{static_cast<uint8_t>(5 * (i % 3) + 6)}, Bytes{0x15},
                                            Bytes(static_cast<std::size_t>(i), static_cast<uint8_t>(i))));
    for (auto& f : frames) ASSERT_TRUE(q->send(f));
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(wrote.recvUntil(base::Clock::now() + 5s));
    std::lock_guard lk(mu);
    ASSERT_EQ(writes.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(writes[i], wire(frames[i].Ch[0], 0x15, frames[i].Payload)) << i;
    q->close();
}

TEST(PutData, WriteErrorCostsTheLinkNotTheProcess) {
    base::Chan<std::string> errors(10);
    std::atomic<int> calls{0};
    testing::internal::CaptureStderr();
    auto q = ryx::PutData(
        [&](View) {
            ++calls;
            return base::Error("broken pipe");
        },
        [&](const base::Error& e) { errors.send(e.text()); });
    // More frames than the queue holds: producers must not hang after the failure.
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(q->sendUntil(ryx::RyxData::make(Bytes{6}, Bytes{0x15}, Bytes{1}), base::Clock::now() + 5s),
                  base::SendResult::Ok);
    auto e = errors.recvUntil(base::Clock::now() + 5s);
    q->close();
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, "broken pipe");
    EXPECT_EQ(calls.load(), 1);
    EXPECT_NE(err.find(" broken pipe\n"), std::string::npos);
    EXPECT_FALSE(errors.tryRecv());
}
