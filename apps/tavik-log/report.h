// Counts input that was refused and reports it on the process log, at most
// once a second, so a flood of bad lines cannot flood the log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/waiter.h"

namespace taviklog {

class Reporter {
public:
    explicit Reporter(base::Duration every = std::chrono::seconds(1)) : every_(every) {}

    // A line that was not filed at all.
    void notFiled(const base::Error& why, std::string_view line, base::TimePoint now);
    // A sensor record that got no quib record (its scan record was filed).
    void noQuib(const base::Error& why, std::string_view line, base::TimePoint now);

    bool pending() const { return lines_.count + quibs_.count > 0; }
    // When the pending counts may be reported.
    base::TimePoint due() const { return last_ + every_; }
    // Reports the pending counts if a report is due at `now`.
    void flush(base::TimePoint now);

    uint64_t totalNotFiled() const { return totalLines_; }

private:
    struct Count {
        uint64_t count = 0;
        std::string last;
    };
    void note(Count& c, const base::Error& why, std::string_view line, base::TimePoint now);

    base::Duration every_;
    base::TimePoint last_{};
    Count lines_, quibs_;
    uint64_t totalLines_ = 0;
};

}  // namespace taviklog
