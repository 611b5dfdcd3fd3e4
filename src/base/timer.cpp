#include "base/timer.h"

#include <map>

#include "base/thread.h"

namespace base {
namespace {

struct Timers {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::pair<TimePoint, TimerId>, std::function<void()>> byTime;
    std::map<TimerId, TimePoint> byId;
    TimerId next = 1;

    Timers() { spawnDetached("timers", [this] { loop(); }); }

    void loop() {
        std::unique_lock lk(mu);
        for (;;) {
            if (byTime.empty()) {
                cv.wait(lk);
                continue;
            }
            auto first = byTime.begin();
            // A copy: the entry may be cancelled while we wait.
            const TimePoint when = first->first.first;
            if (Clock::now() < when) {
                // Every wake-up starts the loop over, since an earlier timer may have been added
                // or this one cancelled meanwhile.
                cv.wait_until(lk, when);
                continue;
            }
            auto fn = std::move(first->second);
            byId.erase(first->first.second);
            byTime.erase(first);
            // Unlocked so that the callback can itself set or cancel timers; its entry is already
            // gone, so cancelling it now returns false.
            lk.unlock();
            fn();
            lk.lock();
        }
    }
};

Timers& timers() {
    static Timers* t = new Timers;  // never destroyed: its thread outlives main
    return *t;
}

}  // namespace

TimerId runAt(TimePoint when, std::function<void()> fn) {
    Timers& t = timers();
    std::lock_guard lk(t.mu);
    TimerId id = t.next++;
    t.byTime.emplace(std::make_pair(when, id), std::move(fn));
    t.byId.emplace(id, when);
    t.cv.notify_one();
    return id;
}

bool cancelTimer(TimerId id) {
    Timers& t = timers();
    std::lock_guard lk(t.mu);
    auto it = t.byId.find(id);
    if (it == t.byId.end()) return false;
    t.byTime.erase(std::make_pair(it->second, id));
    t.byId.erase(it);
    return true;
}

}  // namespace base
