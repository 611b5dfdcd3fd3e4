#include "base/stop.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "base/thread.h"

namespace base {
namespace {

std::mutex workMu;
std::vector<StopWork>& works() {
    static auto* w = new std::vector<StopWork>;  // never destroyed: used at exit
    return *w;
}

// What the work threads report to the stopping thread; shared, because a
// thread still running past the limit outlives the wait.
struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t left = 0;
};

}  // namespace

void atStop(StopWork w) {
    std::lock_guard lk(workMu);
    works().push_back(std::move(w));
}

void stopProcess(std::string_view message, int status, Duration limit) {
    static std::atomic<bool> stopping{false};
    if (stopping.exchange(true)) {
        for (;;) ::pause();
    }
    std::vector<StopWork> todo;
    {
        std::lock_guard lk(workMu);
        todo = works();
    }
    const TimePoint deadline = Clock::now() + limit;
    auto p = std::make_shared<Pending>();
    p->left = todo.size();
    for (auto& w : todo)
        // Detached: the process ends at the deadline whether they are done or not.
        spawnDetached("stop", [p, w = std::move(w), deadline] {
            w(deadline);
            std::lock_guard lk(p->mu);
            if (--p->left == 0) p->cv.notify_all();
        });
    {
        std::unique_lock lk(p->mu);
        p->cv.wait_until(lk, deadline, [&] { return p->left == 0; });
    }
    out(message);
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace base
