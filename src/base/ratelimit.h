// Caps the diagnostics that one noisy source (a line fed bad input) can
// print: up to `burst` reports a window; the rest are counted, and when the
// window ends one line tells how many were held back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/waiter.h"

namespace base {

class RateLimit {
public:
    // Where the summary line goes; the process log when null.
    using Sink = std::function<void(const std::string&)>;

    static constexpr std::size_t kBurst = 10;
    static constexpr Duration kWindow = std::chrono::seconds(1);

    explicit RateLimit(std::string name, std::size_t burst = kBurst, Duration window = kWindow, Sink sink = {});

    // True when this report may be printed; false when it is held back (and
    // counted for the summary).
    bool allow();

    // Reports held back so far, in all windows.
    uint64_t suppressed() const;
    // Held back and not yet summed up.
    uint64_t pending() const;

    // "<name>: N more suppressed"
    static std::string summary(const std::string& name, uint64_t n);

private:
    // Shared with the timer that prints the summary, which may run after
    // the limiter is gone.
    struct State {
        std::mutex mu;
        std::string name;
        Sink sink;
        TimePoint windowEnd{};
        std::size_t used = 0;     // reports allowed in this window
        uint64_t pending = 0;     // held back, not yet summed up
        uint64_t total = 0;       // held back, ever
        bool armed = false;       // a summary is scheduled
    };
    static void flush(const std::shared_ptr<State>& s);

    const std::size_t burst_;
    const Duration window_;
    std::shared_ptr<State> st_;
};

}  // namespace base
