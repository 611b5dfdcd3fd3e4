// A mutex whose lock can wait with a deadline. std::timed_mutex waits through
// pthread_mutex_clocklock, which ThreadSanitizer (as shipped with GCC 12) does
// not see: it then reports every unlock as one of an unlocked mutex. This one
// waits on a condition variable, which it does see.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace base {

class TimedMutex {
public:
    void lock() {
        std::unique_lock lk(mu_);
        free_.wait(lk, [this] { return !held_; });
        held_ = true;
    }
    bool try_lock() {
        std::lock_guard lk(mu_);
        if (held_) return false;
        held_ = true;
        return true;
    }
    template <class Clock, class Dur>
    bool try_lock_until(const std::chrono::time_point<Clock, Dur>& by) {
        std::unique_lock lk(mu_);
        if (!free_.wait_until(lk, by, [this] { return !held_; })) return false;
        held_ = true;
        return true;
    }
    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& d) {
        return try_lock_until(std::chrono::steady_clock::now() + d);
    }
    void unlock() {
        {
            std::lock_guard lk(mu_);
            held_ = false;
        }
        free_.notify_one();
    }

private:
    std::mutex mu_;
    std::condition_variable free_;
    bool held_ = false;
};

}  // namespace base
