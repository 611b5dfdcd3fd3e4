// Counts input that was refused and records that could not be written, and
// reports them on the process log, bad input at most once a second and
// write failures at most once every five seconds, so that neither a flood
// of bad lines nor a full volume can flood the log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/waiter.h"

namespace taviklog {

class Reporter {
public:
    explicit Reporter(base::Duration every = std::chrono::seconds(1),
                      base::Duration writeEvery = std::chrono::seconds(5))
        : input_{every}, output_{writeEvery} {}

    // A line that was not filed at all.
    void notFiled(const base::Error& why, std::string_view line, base::TimePoint now);
    // A sensor record that got no quib record (its scan record was filed).
    void noQuib(const base::Error& why, std::string_view line, base::TimePoint now);
    // A record that could not be written to one of its files.
    void notWritten(const base::Error& why, base::TimePoint now);

    bool pending() const { return input_.pending() || output_.pending(); }
    // When the earliest pending count may be reported.
    base::TimePoint due() const;
    // Reports the pending counts whose report is due at `now`.
    void flush(base::TimePoint now);
    // Reports everything still pending: bad input no sooner than its
    // interval after the previous report (this may wait), write failures at once.
    void finish();

private:
    struct Count {
        uint64_t count = 0;
        std::string last;
    };
    struct Group {
        base::Duration every;
        base::TimePoint last{};
        uint64_t count = 0;  // of every kind in the group, since its last report
        bool pending() const { return count > 0; }
        base::TimePoint due() const { return last + every; }
    };
    void note(Count& c, const base::Error& why, std::string_view line, base::TimePoint now);
    void reportInput(base::TimePoint now);
    void reportOutput(base::TimePoint now);

    Group input_, output_;
    Count lines_, quibs_, writes_;
    uint64_t totalWrites_ = 0;
};

}  // namespace taviklog
