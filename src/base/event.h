// A one-shot signal: once set it stays set.
#pragma once

#include <atomic>

#include "base/waiter.h"

namespace base {

class Event {
public:
    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Returns true for the call that set it.
    bool set() {
        std::lock_guard lk(mu_);
        if (set_.load(std::memory_order_relaxed)) return false;
        set_.store(true, std::memory_order_release);
        cv_.notify_all();
        waiters_.fireAll();
        return true;
    }
    bool isSet() const { return set_.load(std::memory_order_acquire); }

    void wait() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return set_.load(std::memory_order_relaxed); });
    }
    // False when the deadline passed first.
    bool waitUntil(TimePoint deadline) {
        std::unique_lock lk(mu_);
        return cv_.wait_until(lk, deadline, [&] { return set_.load(std::memory_order_relaxed); });
    }
    bool waitFor(Duration d) { return waitUntil(Clock::now() + d); }

    // select support
    bool watch(Waiter* w) {
        std::lock_guard lk(mu_);
        waiters_.add(w);
        return set_.load(std::memory_order_relaxed);
    }
    void unwatch(Waiter* w) {
        std::lock_guard lk(mu_);
        waiters_.remove(w);
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::atomic<bool> set_{false};
    WaiterList waiters_;
};

}  // namespace base
