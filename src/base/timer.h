// One process-wide timer thread that runs short callbacks at a time point.
#pragma once

#include <cstdint>
#include <functional>

#include "base/waiter.h"

namespace base {

using TimerId = uint64_t;

// Runs `fn` on the timer thread at `when`; it must not block.
TimerId runAt(TimePoint when, std::function<void()> fn);
// True when the timer was removed before it ran.
bool cancelTimer(TimerId id);

}  // namespace base
