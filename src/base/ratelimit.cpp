#include "base/ratelimit.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/timer.h"

namespace base {

RateLimit::RateLimit(std::string name, std::size_t burst, Duration window, Sink sink)
    : burst_(burst), window_(window), st_(std::make_shared<State>()) {
    st_->name = std::move(name);
    st_->sink = std::move(sink);
    // Starts the process's timer thread now, if nothing has yet: the first
    // burst of bad input then adds no thread to a running gateway.
    (void)cancelTimer(0);
}

std::string RateLimit::summary(const std::string& name, uint64_t n) {
    return fmt::format("{}: {} more suppressed", name, n);
}

void RateLimit::flush(const std::shared_ptr<State>& s) {
    uint64_t n;
    {
        std::lock_guard lk(s->mu);
        n = s->pending;
        s->armed = false;
    }
    if (n == 0) return;
    // Printed outside the lock (a sink may take locks of its own); the count
    // is taken off only afterwards, so that once pending() reads 0 the line
    // is out. Summaries all run on the one timer thread, never two at once.
    std::string line = summary(s->name, n);
    if (s->sink)
        s->sink(line);
    else
        plog(line);
    std::lock_guard lk(s->mu);
    s->pending -= n;
}

bool RateLimit::allow() {
    const TimePoint now = Clock::now();
    std::lock_guard lk(st_->mu);
    if (now >= st_->windowEnd) {
        st_->windowEnd = now + window_;
        st_->used = 0;
    }
    if (st_->used < burst_) {
        ++st_->used;
        return true;
    }
    ++st_->pending;
    ++st_->total;
    if (!st_->armed) {
        st_->armed = true;
        // The summary follows the window in which reports were held back.
        runAt(st_->windowEnd, [s = st_] { flush(s); });
    }
    return false;
}

uint64_t RateLimit::pending() const {
    std::lock_guard lk(st_->mu);
    return st_->pending;
}

uint64_t RateLimit::suppressed() const {
    std::lock_guard lk(st_->mu);
    return st_->total;
}

}  // namespace base
