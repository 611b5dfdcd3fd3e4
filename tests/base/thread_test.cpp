#include "base/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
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
#include "base/sidebyside.h"
#include "base/tasks.h"
#include "base/worker.h"
#include "support/death.h"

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

// Waits until the thread with this id has left the process.
bool waitGone(pid_t tid) {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (::access(task.c_str(), F_OK) == 0)
        if (std::chrono::steady_clock::now() > deadline) return false;
        else std::this_thread::yield();
    return true;
}

}  // namespace

TEST(Thread, AJoinedOrDetachedThreadsStackIsGoneOnceItEnds) {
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
    struct Seen {
        std::atomic<std::uintptr_t> stack{0};
        std::atomic<pid_t> tid{0};
    };
    auto record = [](Seen& s) {
        s.stack = stackLow();
        s.tid = ::gettid();
    };
    auto spawnRecording = [&](Seen& s) {
        auto go = std::make_shared<base::Event>(), ran = std::make_shared<base::Event>();
        base::spawnDetached([&s, go, ran, record] {
            go->wait();  // detached before it ends
            record(s);
            ran->set();
        });
        go->set();
        return ran->waitFor(20s) && waitGone(s.tid);
    };
    Seen first, second;
    ASSERT_TRUE(spawnRecording(first));  // `first` is now the one left to free
    ASSERT_TRUE(spawnRecording(second));
    EXPECT_FALSE(mapped(first.stack)) << "an ended detached thread's stack stays mapped";

    // Detached after it ended: freed at once.
    Seen late;
    base::Event done;
    base::Thread d([&] {
        record(late);
        done.set();
    });
    ASSERT_TRUE(done.waitFor(20s));
    ASSERT_TRUE(waitGone(late.tid));
    d.detach();
    EXPECT_FALSE(mapped(late.stack));
}

// No thread of its own frees the detached ones: the count is back where it was.
TEST(Thread, DetachedThreadsLeaveNoThreadBehind) {
    base::Thread([] {}).join();  // a sanitizer starts a thread of its own at the first
    const int base = threads();
    std::array<std::atomic<pid_t>, 16> tids{};
    std::atomic<int> ran{0};
    for (auto& t : tids)
        base::spawnDetached([&] {
            t = ::gettid();
            ++ran;
        });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (ran < int(tids.size()) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(ran.load(), int(tids.size()));
    for (auto& t : tids) ASSERT_TRUE(waitGone(t));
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

TEST(Thread, CarriesItsNameCutToWhatTheKernelKeeps) {
    auto nameOf = [](std::string_view given) {
        std::string seen;
        base::Thread t(given, [&] {
            char n[32] = {};
            pthread_getname_np(pthread_self(), n, sizeof n);
            seen = n;
        });
        t.join();
        return seen;
    };
    EXPECT_EQ(nameOf("hci-rd line1-01"), "hci-rd line1-01");
    EXPECT_EQ(nameOf("a-name-longer-than-fifteen"), "a-name-longer-t");
}

// Task groups and workers hand their names to the threads they start.
TEST(Thread, TaskGroupsAndWorkersNameTheirThreads) {
    auto current = [] {
        char n[32] = {};
        pthread_getname_np(pthread_self(), n, sizeof n);
        return std::string(n);
    };
    std::string inGroup, ownName, inWorker;
    {
        base::TaskGroup g("grp tasks");
        ASSERT_TRUE(g.spawn([&] { inGroup = current(); }));
        ASSERT_TRUE(g.spawn("one of its own", [&] { ownName = current(); }));
    }  // joined
    base::Event ran;
    {
        base::Worker w(4, "wk jobs");
        ASSERT_TRUE(w.post([&] {
            inWorker = current();
            ran.set();
        }));
        ASSERT_TRUE(ran.waitFor(20s));
    }
    EXPECT_EQ(inGroup, "grp tasks");
    EXPECT_EQ(ownName, "one of its own");
    EXPECT_EQ(inWorker, "wk jobs");
}

// Side by side until a deadline: true once all are through; a wedged job
// costs the wait its deadline and leaves the others alone.
TEST(Thread, SideBySideWaitsForAllOrUntilItsDeadline) {
    auto sum = std::make_shared<std::atomic<int>>(0);
    EXPECT_TRUE(base::sideBySideUntil(
        "sbs", std::vector<int>{1, 2, 3}, [sum](int i) { *sum += i; }, base::Clock::now() + 20s));
    EXPECT_EQ(sum->load(), 6);

    auto release = std::make_shared<base::Event>(), other = std::make_shared<base::Event>();
    auto wedged = std::make_shared<std::atomic<pid_t>>(0);
    auto started = std::make_shared<base::Event>();
    EXPECT_FALSE(base::sideBySideUntil(
        "sbs", std::vector<int>{0, 1},
        [release, other, wedged, started](int i) {
            if (i == 0) {
                *wedged = ::gettid();
                started->set();
                (void)release->waitFor(60s);
            } else {
                other->set();
            }
        },
        base::Clock::now() + 100ms));
    EXPECT_TRUE(other->waitFor(20s));
    release->set();
    // Gone before the test ends, so no thread of it outlives the process's exit.
    ASSERT_TRUE(started->waitFor(20s));
    EXPECT_TRUE(waitGone(*wedged));
}

// A detached thread serving a static object ends when that object goes,
// which may be after the join at exit: it must not be left ended and
// unjoined (a thread leak to ThreadSanitizer, which then fails the process).
TEST(ThreadDeathTest, ADetachedThreadThatEndsAfterTheJoinAtExitIsNoLeak) {
    GTEST_FLAG_SET(death_test_style, testsupport::deathTestStyle());
    EXPECT_EXIT(
        {
            static std::atomic<pid_t> tid{0};
            // Made before the join at exit is set up, so it goes after it:
            // the served thread ends while it waits.
            static struct Last {
                ~Last() {
                    if (tid == 0 || !waitGone(tid)) std::abort();
                }
            } last;
            std::atomic<pid_t> first{0};
            base::spawnDetached("first", [&] { first = static_cast<pid_t>(::gettid()); });
            while (first == 0) std::this_thread::yield();
            if (!waitGone(first)) std::abort();
            static struct Served {
                std::atomic<bool> over{false};
                ~Served() { over = true; }
            } served;
            base::spawnDetached("served", [] {
                tid = static_cast<pid_t>(::gettid());
                while (!served.over) std::this_thread::sleep_for(1ms);
            });
            while (tid == 0) std::this_thread::yield();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}
