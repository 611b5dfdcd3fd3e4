// Wall-clock time, for what records and texts show; deadlines and intervals
// use base::Clock, which no clock change moves.
#pragma once

#include <chrono>
#include <cstdint>

namespace base {

// Milliseconds since the Unix epoch.
inline int64_t unixMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace base
