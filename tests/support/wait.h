// Waits of the tests: on a condition with a generous deadline, never on a
// fixed sleep, so a busy machine only makes them slower.
#pragma once

#include <dirent.h>

#include <chrono>
#include <cstddef>
#include <thread>

#include "base/timer.h"

namespace testsupport {

// True once `cond` holds; false if it still does not at the deadline.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

// Threads of this process now. The process's timer thread, which the first
// timer or rate limit starts and which lives to the end, is started first, so
// that a baseline taken before it came counts it too.
inline std::size_t threadCount() {
    (void)base::cancelTimer(0);
    std::size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

}  // namespace testsupport
