// Plumbing shared by Event and Chan so that one thread can wait for the
// first of several of them (see select.h).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace base {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

// One blocked select; any watched object that changes state fires it.
struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;

    void fire() {
        std::lock_guard lk(mu);
        fired = true;
        cv.notify_one();
    }
};

// The list of selects watching one object; guarded by the owner's mutex.
class WaiterList {
public:
    void add(Waiter* w) { list_.push_back(w); }
    void remove(Waiter* w) { list_.erase(std::remove(list_.begin(), list_.end(), w), list_.end()); }
    void fireAll() {
        for (Waiter* w : list_) w->fire();
    }

private:
    std::vector<Waiter*> list_;
};

}  // namespace base
