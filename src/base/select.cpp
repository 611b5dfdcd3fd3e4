#include "base/select.h"

namespace base {

int select(const std::vector<SelectCase>& cases, std::optional<TimePoint> deadline) {
    Waiter w;
    for (;;) {
        for (std::size_t i = 0; i < cases.size(); ++i)
            if (cases[i].attempt()) return static_cast<int>(i);
        if (deadline && Clock::now() >= *deadline) return -1;

        bool ready = false;
        for (auto& c : cases) ready = c.watch(&w) || ready;
        if (!ready) {
            std::unique_lock lk(w.mu);
            if (deadline)
                w.cv.wait_until(lk, *deadline, [&] { return w.fired; });
            else
                w.cv.wait(lk, [&] { return w.fired; });
        }
        for (auto& c : cases) c.unwatch(&w);
        std::lock_guard lk(w.mu);
        w.fired = false;
    }
}

}  // namespace base
