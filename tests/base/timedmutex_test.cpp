#include "base/timedmutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

TEST(TimedMutex, ADeadlineEndsTheWaitAndAnUnlockEndsItSooner) {
    base::TimedMutex mu;
    ASSERT_TRUE(mu.try_lock());
    EXPECT_FALSE(mu.try_lock());
    auto start = std::chrono::steady_clock::now();
    std::thread other([&] { EXPECT_FALSE(mu.try_lock_for(50ms)); });
    other.join();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

    // Held by another thread, given back while this one waits.
    std::atomic<bool> got{false};
    std::thread waiter([&] { got = mu.try_lock_until(std::chrono::steady_clock::now() + 60s); });
    mu.unlock();
    waiter.join();
    EXPECT_TRUE(got);
    EXPECT_FALSE(mu.try_lock());
    mu.unlock();
}

TEST(TimedMutex, KeepsOutEveryOtherHolder) {
    base::TimedMutex mu;
    int inside = 0, most = 0;
    long total = 0;
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                std::unique_lock lk(mu, std::defer_lock);
                if (t % 2) lk.lock();
                else ASSERT_TRUE(lk.try_lock_for(60s));
                most = std::max(most, ++inside);
                ++total;
                --inside;
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(most, 1);
    EXPECT_EQ(total, 8000);
}
