#include "report.h"

#include <algorithm>
#include <thread>

#include "base/log.h"
#include "base/text.h"

namespace taviklog {

namespace {
constexpr std::size_t kShown = 80;  // bytes of the offending line in a report
}

void Reporter::note(Count& c, const base::Error& why, std::string_view line, base::TimePoint now) {
    c.count++;
    input_.count++;
    bool cut = line.size() > kShown;
    c.last = why.text();
    if (!line.empty()) c.last += ": " + base::quote(line.substr(0, kShown)) + (cut ? "..." : "");
    flush(now);
}

void Reporter::notFiled(const base::Error& why, std::string_view line, base::TimePoint now) {
    note(lines_, why, line, now);
}

void Reporter::noQuib(const base::Error& why, std::string_view line, base::TimePoint now) {
    // totalLines_ stays as it is, since the scan record itself was filed.
    note(quibs_, why, line, now);
}

void Reporter::notWritten(const base::Error& why, base::TimePoint now) {
    totalWrites_++;
    writes_.count++;
    writes_.last = why.text();
    output_.count++;
    flush(now);
}

base::TimePoint Reporter::due() const {
    if (input_.pending() && output_.pending()) return std::min(input_.due(), output_.due());
    return input_.pending() ? input_.due() : output_.due();
}

void Reporter::reportInput(base::TimePoint now) {
    std::string text;
    if (lines_.count)
        text += fmt::format("{} scan lines not filed, last: {}", lines_.count, lines_.last);
    if (quibs_.count) {
        if (!text.empty()) text += "; ";
        text += fmt::format("{} sensor records not decoded, last: {}", quibs_.count, quibs_.last);
    }
    base::plog(text);
    lines_ = {};
    quibs_ = {};
    input_.count = 0;
    input_.last = now;
}

void Reporter::reportOutput(base::TimePoint now) {
    base::plogf("{} records not written to a file ({} in all), last: {}", writes_.count, totalWrites_,
                base::escapeControls(writes_.last));
    writes_ = {};
    output_.count = 0;
    output_.last = now;
}

void Reporter::flush(base::TimePoint now) {
    if (input_.pending() && now >= input_.due()) reportInput(now);
    if (output_.pending() && now >= output_.due()) reportOutput(now);
}

void Reporter::finish() {
    if (output_.pending()) reportOutput(base::Clock::now());
    if (input_.pending()) {
        std::this_thread::sleep_until(input_.due());
        reportInput(base::Clock::now());
    }
}

}  // namespace taviklog
