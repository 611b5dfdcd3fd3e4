// Wait for the first of several channel receives and events, with an
// optional deadline.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "base/chan.h"
#include "base/event.h"

namespace base {

struct SelectCase {
    std::function<bool(Waiter*)> watch;   // registers; true when already ready
    std::function<void(Waiter*)> unwatch;
    std::function<bool()> attempt;        // completes the case if it can
};

// Ready when a value arrives (stored in `out`) or the channel is closed and
// drained (`out` left empty).
template <class T>
SelectCase recvCase(Chan<T>& ch, std::optional<T>& out) {
    return SelectCase{
        [&ch](Waiter* w) {
            ch.selectWaiting(1);
            return ch.watch(w);
        },
        [&ch](Waiter* w) {
            ch.unwatch(w);
            ch.selectWaiting(-1);
        },
        [&ch, &out] {
            out = ch.tryRecv();
            return out.has_value() || ch.closedAndEmpty();
        }};
}

inline SelectCase eventCase(Event& e) {
    return SelectCase{[&e](Waiter* w) { return e.watch(w); }, [&e](Waiter* w) { e.unwatch(w); },
                      [&e] { return e.isSet(); }};
}

// Index of the case that completed, or -1 when the deadline passed first.
int select(const std::vector<SelectCase>& cases, std::optional<TimePoint> deadline = std::nullopt);

}  // namespace base
