// Process signals (interrupt, terminate) delivered to any number of
// subscribers through channels, from one watcher thread.
#pragma once

#include <cstdint>

#include "base/chan.h"

namespace base {

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread it
// starts later) and starts the watcher. Call first thing in main.
void initSignals();

using SignalSub = uint64_t;
// Each signal is offered to `ch` without waiting (a full channel misses it).
SignalSub subscribeSignals(Chan<int>* ch);
void unsubscribeSignals(SignalSub id);

}  // namespace base
