// Runs one job per item, each on a thread of its own, and waits until all
// are through or a deadline passes: a wedged item costs only its own time.
// For work while the process ends: a job past the deadline runs on,
// detached, until the process is gone.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>
#include <vector>

#include "base/event.h"
#include "base/thread.h"

namespace base {

// True when every job was through by `deadline`.
template <class T, class F>
bool sideBySideUntil(std::string_view name, const std::vector<T>& items, F job, TimePoint deadline) {
    if (items.empty()) return true;
    struct Shared {
        std::atomic<std::size_t> left;
        Event done;
    };
    auto sh = std::make_shared<Shared>();
    sh->left = items.size();
    for (const T& item : items)
        spawnDetached(name, [item, job, sh] {
            job(item);
            if (--sh->left == 0) sh->done.set();
        });
    return sh->done.waitUntil(deadline);
}

}  // namespace base
