#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "base/select.h"

using namespace std::chrono_literals;
using base::Chan;

TEST(Chan, BufferedKeepsOrderAcrossProducersAndNothingIsLost) {
    Chan<int> ch(4);
    constexpr int kPer = 20000, kProducers = 4;
    std::vector<std::thread> ps;
    for (int p = 0; p < kProducers; ++p)
        ps.emplace_back([&, p] {
            for (int i = 0; i < kPer; ++i) ASSERT_TRUE(ch.send(p * kPer + i));
        });
    std::vector<int> last(kProducers, -1);
    int64_t sum = 0;  // past 2^31: long has 32 bits on 32-bit ARM
    for (int n = 0; n < kPer * kProducers; ++n) {
        auto v = ch.recv();
        ASSERT_TRUE(v);
        int p = *v / kPer;
        ASSERT_GT(*v, last[p]);  // per-producer order
        last[p] = *v;
        sum += *v;
    }
    for (auto& t : ps) t.join();
    int64_t n = int64_t{kPer} * kProducers;
    EXPECT_EQ(sum, n * (n - 1) / 2);
    EXPECT_EQ(ch.size(), 0u);
}

TEST(Chan, HandOverSendWaitsForReceiver) {
    Chan<int> ch(0);
    std::atomic<bool> sent{false};
    std::thread t([&] {
        ch.send(7);
        sent = true;
    });
    EXPECT_EQ(ch.trySend(1), base::SendResult::Full);  // nobody receiving
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(sent.load());
    EXPECT_EQ(ch.recv(), 7);
    t.join();
    EXPECT_TRUE(sent.load());
}

TEST(Chan, HandOverTimedOutSendIsWithdrawn) {
    Chan<int> ch(0);
    EXPECT_EQ(ch.sendUntil(1, base::Clock::now() + 5ms), base::SendResult::Timeout);
    EXPECT_FALSE(ch.tryRecv());
}

TEST(Chan, CloseWakesBlockedAndDrains) {
    Chan<int> ch(2);
    ch.send(1);
    std::thread t([&] {
        EXPECT_EQ(ch.recv(), 1);
        EXPECT_FALSE(ch.recv());  // blocked until close
    });
    std::this_thread::sleep_for(10ms);
    ch.close();
    t.join();
    EXPECT_FALSE(ch.send(3));
    EXPECT_EQ(ch.trySend(3), base::SendResult::Closed);
}

TEST(Chan, FullBufferedSendTimesOut) {
    Chan<int> ch(1);
    EXPECT_EQ(ch.trySend(1), base::SendResult::Ok);
    EXPECT_EQ(ch.trySend(2), base::SendResult::Full);
    EXPECT_EQ(ch.sendUntil(2, base::Clock::now() + 5ms), base::SendResult::Timeout);
    EXPECT_EQ(ch.recvUntil(base::Clock::now() + 5ms), 1);
    EXPECT_FALSE(ch.recvUntil(base::Clock::now() + 5ms));
}

TEST(Select, FirstOfChannelsEventsAndDeadline) {
    Chan<int> a(1), b(0);
    base::Event ev;
    std::optional<int> va, vb;
    auto cases = std::vector{base::recvCase(a, va), base::recvCase(b, vb), base::eventCase(ev)};

    EXPECT_EQ(base::select(cases, base::Clock::now() + 5ms), -1);

    std::thread t([&] { b.send(9); });  // hand-over reaches a waiting select
    EXPECT_EQ(base::select(cases), 1);
    EXPECT_EQ(vb, 9);
    t.join();

    a.send(4);
    EXPECT_EQ(base::select(cases), 0);
    EXPECT_EQ(va, 4);

    std::thread e([&] {
        std::this_thread::sleep_for(5ms);
        ev.set();
    });
    EXPECT_EQ(base::select(cases), 2);
    e.join();
}

TEST(Select, ManyProducersNoLostWakeups) {
    Chan<int> a(2), b(2);
    constexpr int kN = 20000;
    std::thread pa([&] {
        for (int i = 0; i < kN; ++i) a.send(1);
        a.close();
    });
    std::thread pb([&] {
        for (int i = 0; i < kN; ++i) b.send(2);
        b.close();
    });
    std::optional<int> va, vb;
    int64_t sum = 0;  // past 2^31: long has 32 bits on 32-bit ARM
    bool aOpen = true, bOpen = true;
    while (aOpen || bOpen) {
        // A closed channel stays ready, so it leaves the set.
        std::vector<base::SelectCase> cases;
        if (aOpen) cases.push_back(base::recvCase(a, va));
        if (bOpen) cases.push_back(base::recvCase(b, vb));
        int i = base::select(cases);
        bool isA = aOpen && i == 0;
        if (isA) {
            if (va) sum += *va; else aOpen = false;
        } else {
            if (vb) sum += *vb; else bOpen = false;
        }
    }
    pa.join();
    pb.join();
    EXPECT_EQ(sum, 3L * kN);
}
