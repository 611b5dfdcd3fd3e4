// Orderly stop: what must happen before the process ends on a signal
// (radios off, links closed), run side by side and bounded in time, so a
// wedged anchor cannot keep the process from ending.
#pragma once

#include <functional>
#include <string_view>

#include "base/waiter.h"

namespace base {

// Stop work gets the time by which it should be done; past it the process
// ends anyway.
using StopWork = std::function<void(TimePoint deadline)>;

// Adds work to do at stop; layers add their own.
void atStop(StopWork w);

// Runs every stop work side by side, for at most `limit`, then prints
// `message`, flushes and ends the process with `status`. Only the first
// call does this; later ones (another stream seeing the same signal) wait
// for the process to end.
[[noreturn]] void stopProcess(std::string_view message, int status,
                              Duration limit = std::chrono::seconds(2));

}  // namespace base
