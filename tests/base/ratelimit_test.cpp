#include "base/ratelimit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct Lines {
    std::mutex mu;
    std::vector<std::string> got;
    base::RateLimit::Sink sink() {
        return [this](const std::string& s) {
            std::lock_guard lk(mu);
            got.push_back(s);
        };
    }
    // Waits (with a deadline) until `n` lines arrived.
    bool wait(std::size_t n) {
        auto end = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            {
                std::lock_guard lk(mu);
                if (got.size() >= n) return true;
            }
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(1ms);
        }
    }
};

bool waitFor(const std::function<bool()>& ok) {
    auto end = std::chrono::steady_clock::now() + 10s;
    while (!ok()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(RateLimit, BurstThenOneSummaryPerWindow) {
    Lines l;
    // A window long enough that a busy machine cannot end it between the
    // calls of one burst.
    base::RateLimit r("line1", 3, 500ms, l.sink());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(r.allow()) << i;
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(r.allow()) << i;
    EXPECT_EQ(r.suppressed(), 4u);
    EXPECT_EQ(r.pending(), 4u);
    ASSERT_TRUE(l.wait(1));
    // The count is taken off just after the sink returns.
    ASSERT_TRUE(waitFor([&] { return r.pending() == 0; }));

    // The summary comes once the window is over: a fresh window starts.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(r.allow()) << i;
    EXPECT_FALSE(r.allow());
    ASSERT_TRUE(l.wait(2));
    std::lock_guard lk(l.mu);
    EXPECT_EQ(l.got, (std::vector<std::string>{"line1: 4 more suppressed", "line1: 1 more suppressed"}));
    EXPECT_EQ(r.suppressed(), 5u);
}

TEST(RateLimit, ConcurrentCallersShareOneBudget) {
    Lines l;
    base::RateLimit r("line2", 10, 1h, l.sink());
    std::atomic<int> allowed = 0;
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < 1000; ++i)
                if (r.allow()) ++allowed;
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(allowed, 10);
    EXPECT_EQ(r.suppressed(), 3990u);
}

TEST(RateLimit, SummaryText) { EXPECT_EQ(base::RateLimit::summary("line line1", 37), "line line1: 37 more suppressed"); }

}  // namespace
