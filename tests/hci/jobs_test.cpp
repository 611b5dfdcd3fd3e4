// The line reader's jobs: run on the thread that handles the line's packets,
// in the order posted, also while no packet comes; refused once the reader
// has ended, after those queued ran.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "ble/hci/socket/bus.h"
#include "engine.h"
#include "fake.h"

namespace hcitest {
namespace {

using ble::hci::socket::channelOf;

struct Recorder final : ble::hci::socket::ReportSink {
    void onReport(std::span<const uint8_t>) override {}
    void onControl(std::span<const uint8_t>) override {
        thread = std::this_thread::get_id();
        got.set();
    }
    std::thread::id thread;
    base::Event got;
};

TEST(ReaderJobs, RunInOrderOnTheLinesReaderWhileNothingComes) {
    FakeController fake(3);
    auto q = fake.bus()->PayloadGet(channelOf(3));
    ASSERT_TRUE(q);
    auto sink = std::make_shared<Recorder>();
    q->setSink(sink, true);
    fake.inject(event(0xFF, {0x01}));
    ASSERT_TRUE(sink->got.waitFor(std::chrono::seconds(20)));

    std::mutex mu;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    base::Event last;
    // The line is quiet: only the wake-up brings the reader round.
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(q->post([&, i] {
            std::lock_guard lk(mu);
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
            if (i == 99) last.set();
        }));
    ASSERT_TRUE(last.waitFor(std::chrono::seconds(20)));
    std::lock_guard lk(mu);
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(order[std::size_t(i)], i);
        EXPECT_EQ(threads[std::size_t(i)], sink->thread) << "job " << i << " ran off the line's reader";
    }
    q->dropSink(sink);
}

TEST(ReaderJobs, PostedOnTheReaderRunAtOnceAndOtherAnchorsShareIt) {
    FakeController fake(3);
    auto q3 = fake.bus()->PayloadGet(channelOf(3)), q20 = fake.bus()->PayloadGet(channelOf(20));
    ASSERT_TRUE(q3 && q20);
    std::thread::id a, b;
    bool innerFirst = false;
    base::Event done;
    ASSERT_TRUE(q3->post([&] {
        a = std::this_thread::get_id();
        // Posted on the reader: run now, so that a caller there waiting on
        // its job does not wait for itself.
        bool ran = false;
        EXPECT_TRUE(q20->post([&] {
            b = std::this_thread::get_id();
            ran = true;
        }));
        innerFirst = ran;
        done.set();
    }));
    ASSERT_TRUE(done.waitFor(std::chrono::seconds(20)));
    EXPECT_TRUE(innerFirst);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, std::this_thread::get_id());
}

TEST(ReaderJobs, RefusedOnceTheReaderEndedWithNoneLost) {
    FakeController fake(3);
    auto q = fake.bus()->PayloadGet(channelOf(3));
    ASSERT_TRUE(q);
    std::atomic<int> ran{0};
    int accepted = 0;
    base::Thread poster("poster", [&] {
        for (int i = 0; i < 100000; ++i) {
            if (!q->post([&] { ran.fetch_add(1); })) return;
            ++accepted;
        }
    });
    fake.Close();
    poster.join();
    auto lost = fake.bus()->Lost();
    ASSERT_TRUE(lost && lost->waitFor(std::chrono::seconds(20)));
    // Every job the queue took ran, by the reader or at its end.
    EXPECT_EQ(ran.load(), accepted);
    EXPECT_FALSE(q->post([] {}));
    // A queue of no line has no reader to run anything.
    ble::hci::socket::AnchorQueue alone;
    EXPECT_FALSE(alone.post([] {}));
}

}  // namespace
}  // namespace hcitest
