/*
 * Gathers refusals into two counters, each with the text of its latest case, and writes both as
 * one log message. Each new case tries a flush at once; if the last report is too recent, the
 * counts stay until a later case or a caller's own flush.
 */
#include "report.h"

#include "base/log.h"
#include "base/text.h"

namespace taviklog {

namespace {
constexpr std::size_t kShown = 80;  // bytes of the offending line in a report
}

void Reporter::note(Count& c, const base::Error& why, std::string_view line, base::TimePoint now) {
    c.count++;
    bool cut = line.size() > kShown;
    c.last = why.text();
    if (!line.empty()) c.last += ": " + base::quote(line.substr(0, kShown)) + (cut ? "..." : "");
    flush(now);
}

void Reporter::notFiled(const base::Error& why, std::string_view line, base::TimePoint now) {
    totalLines_++;
    note(lines_, why, line, now);
}

void Reporter::noQuib(const base::Error& why, std::string_view line, base::TimePoint now) {
    // totalLines_ stays as it is, since the scan record itself was filed.
    note(quibs_, why, line, now);
}

void Reporter::flush(base::TimePoint now) {
    // After a report at 0.0 s, cases at 0.3 s and 0.6 s only count up; a flush at 1.0 s reports
    // them as 2.
    if (!pending() || now < due()) return;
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
    last_ = now;
}

}  // namespace taviklog
