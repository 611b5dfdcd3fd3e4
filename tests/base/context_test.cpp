#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
using base::Context;

TEST(Context, CancelReachesChildrenNotParent) {
    auto [parent, cancelParent] = base::withCancel(Context::background());
    auto [child, cancelChild] = base::withCancel(parent);
    Context valued = base::withValue(child, "bus", 42);
    cancelChild();
    EXPECT_TRUE(child.isDone());
    EXPECT_TRUE(valued.isDone());
    EXPECT_TRUE(child.err().is(base::ErrCanceled()));
    EXPECT_FALSE(parent.isDone());
    EXPECT_EQ(*valued.valueAs<int>("bus"), 42);
    EXPECT_EQ(valued.value("other"), nullptr);

    auto [grand, cancelGrand] = base::withCancel(parent);
    cancelParent();
    EXPECT_TRUE(grand.done().waitFor(1s));
    // A child of a cancelled context starts cancelled.
    auto [late, cancelLate] = base::withCancel(parent);
    EXPECT_TRUE(late.isDone());
    cancelGrand();
    cancelLate();
}

TEST(Context, DeadlineFiresWithItsError) {
    auto [ctx, cancel] = base::withTimeout(Context::background(), 10ms);
    ASSERT_TRUE(ctx.deadline());
    EXPECT_TRUE(ctx.done().waitFor(2s));
    EXPECT_TRUE(ctx.err().is(base::ErrDeadline()));
    EXPECT_EQ(ctx.err().text(), "context deadline exceeded");
    cancel();  // after the deadline: keeps the first reason
    EXPECT_TRUE(ctx.err().is(base::ErrDeadline()));
}

TEST(Context, SleepReturnsEarlyOnCancel) {
    auto [ctx, cancel] = base::withCancel(Context::background());
    std::thread t([c = cancel] {
        std::this_thread::sleep_for(5ms);
        c();
    });
    auto start = base::Clock::now();
    EXPECT_TRUE(ctx.sleep(10s).is(base::ErrCanceled()));
    EXPECT_LT(base::Clock::now() - start, 5s);
    t.join();
    EXPECT_FALSE(Context::background().sleep(1ms));
}

TEST(Context, ConcurrentCancelAndChildCreation) {
    for (int round = 0; round < 200; ++round) {
        auto [root, cancel] = base::withCancel(Context::background());
        std::thread t([c = cancel] { c(); });
        auto [child, cc] = base::withTimeout(root, 1h);
        EXPECT_TRUE(child.done().waitFor(2s));
        t.join();
        cc();
    }
}
