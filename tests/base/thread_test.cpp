#include "base/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "base/event.h"
#include "base/tasks.h"

using namespace std::chrono_literals;

namespace {

// The lowest address of the calling thread's stack.
std::uintptr_t stackLow() {
    pthread_attr_t a;
    void* lo = nullptr;
    std::size_t size = 0;
    EXPECT_EQ(pthread_getattr_np(pthread_self(), &a), 0);
    pthread_attr_getstack(&a, &lo, &size);
    pthread_attr_destroy(&a);
    return std::uintptr_t(lo);
}

// Whether any mapping of this process contains `addr`.
bool mapped(std::uintptr_t addr) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream in(line);
        std::uintptr_t b = 0, e = 0;
        char dash = 0;
        in >> std::hex >> b >> dash >> e;
        if (addr >= b && addr < e) return true;
    }
    return false;
}

int threads() {
    std::ifstream st("/proc/self/status");
    std::string line;
    while (std::getline(st, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

// Waits until the process has at most `n` threads.
bool waitThreads(int n) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (threads() > n)
        if (std::chrono::steady_clock::now() > deadline) return false;
        else std::this_thread::yield();
    return true;
}

bool waitUnmapped(std::uintptr_t addr) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (mapped(addr))
        if (std::chrono::steady_clock::now() > deadline) return false;
        else std::this_thread::yield();
    return true;
}

}  // namespace

TEST(Thread, AJoinedOrDetachedThreadsStackIsGoneOnceItEnds) {
    const int alone = threads();
    std::atomic<std::uintptr_t> lo{0};
    std::atomic<bool> seenMapped{false};
    base::Thread t([&] {
        lo = stackLow();
        seenMapped = mapped(lo);
    });
    t.join();
    EXPECT_FALSE(t.joinable());
    ASSERT_NE(lo.load(), 0u);
    EXPECT_TRUE(seenMapped.load());
    EXPECT_FALSE(mapped(lo.load())) << "a joined thread's stack stays mapped";

    // Detached before it ends: the next detached one to end frees it.
    auto spawnRecording = [](std::atomic<std::uintptr_t>& at) {
        auto ran = std::make_shared<base::Event>();
        base::spawnDetached([&at, ran] {
            at = stackLow();
            ran->set();
        });
        return ran->waitFor(20s);
    };
    std::atomic<std::uintptr_t> first{0}, second{0};
    ASSERT_TRUE(spawnRecording(first));
    ASSERT_TRUE(spawnRecording(second));
    EXPECT_TRUE(waitUnmapped(first.load())) << "an ended detached thread's stack stays mapped";
    ASSERT_TRUE(waitThreads(alone));

    // Detached after it ended: freed at once.
    std::atomic<std::uintptr_t> late{0};
    base::Thread d([&] { late = stackLow(); });
    ASSERT_TRUE(waitThreads(alone));
    d.detach();
    EXPECT_FALSE(mapped(late.load()));
}

// No thread of its own frees the detached ones: the count is back where it was.
TEST(Thread, DetachedThreadsLeaveNoThreadBehind) {
    const int base = threads();
    std::atomic<int> ran{0};
    for (int i = 0; i < 16; ++i) base::spawnDetached([&] { ++ran; });
    EXPECT_TRUE(waitThreads(base));
    EXPECT_EQ(ran.load(), 16);
    EXPECT_EQ(threads(), base);
}

TEST(Thread, KnowsItselfAndRefusesToJoinItself) {
    base::Thread t;
    EXPECT_FALSE(t.joinable());
    EXPECT_THROW(t.join(), std::system_error);

    std::atomic<int> seen{-1};
    base::Event moved, checked;
    base::Thread* where = nullptr;
    base::Thread a([&] {
        moved.wait();
        seen = where->isCurrent() ? 1 : 0;
        try {
            where->join();
            seen = 2;
        } catch (const std::system_error&) {
        }
        checked.set();
    });
    base::Thread b = std::move(a);  // the thread moves with the object
    EXPECT_FALSE(a.joinable());
    EXPECT_FALSE(b.isCurrent());
    where = &b;
    moved.set();
    ASSERT_TRUE(checked.waitFor(20s));
    b.join();
    EXPECT_EQ(seen.load(), 1);
}

TEST(Thread, ATaskGroupStillJoinsItsTasks) {
    base::TaskGroup g;
    std::atomic<int> n{0};
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(g.spawn([&] { ++n; }));
    g.stop();
    EXPECT_EQ(n.load(), 8);
    EXPECT_FALSE(g.spawn([] {}));
}
