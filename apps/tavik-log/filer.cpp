#include "filer.h"

#include "base/log.h"

namespace taviklog {

const std::string& Filer::day(int64_t timenow) {
    int64_t sec = timenow / 1000;
    // Only a change of second calls dayText: 1700000000123 and 1700000000999 share one cached
    // text, even an empty one.
    if (sec != daySec_) {
        day_ = dayText(timenow);
        daySec_ = sec;
    }
    return day_;
}

bool Filer::append(std::string_view d, std::string_view family, std::string_view name, std::string_view header,
                   std::string_view data, base::TimePoint now, bool* created) {
    auto err = tree_.append(d, family, name, header, data, created);
    if (err) report_.notWritten(err, now);
    return !err;
}

void Filer::file(std::string_view line) {
    auto now = base::Clock::now();
    if (auto err = parseRecord(line, rec_)) {
        report_.notFiled(err, line, now);
        return;
    }
    const std::string& d = day(rec_.timenow);
    if (d.empty()) {
        report_.notFiled(base::Error("time out of range"), line, now);
        return;
    }
    append(d, "anchor", rec_.anchor, kScanHeader, line, now);
    if (!anchorOnly_) append(d, "mac", rec_.mac, kScanHeader, line, now);

    std::string_view m = rec_.manufacturer();
    if (!isQuib(m)) return;
    auto q = formatQuib(rec_);
    if (!q) {
        report_.noQuib(q.error(), line, now);
        return;
    }
    if (!quibTimes_.allow(rec_.mac + std::string(m.substr(6, 2)), rec_.timenow)) return;
    bool created = false;
    std::string_view name = anchorOnly_ ? rec_.anchor : std::string_view(rec_.mac);
    if (!append(d, "quib", name, kQuibHeader, *q, now, &created)) return;
    base::out(created ? std::string(kQuibHeader) + *q : *q);
}

void Filer::run(base::Chan<std::string>& dataChan) {
    for (;;) {
        auto line = report_.pending() ? dataChan.recvUntil(report_.due()) : dataChan.recv();
        if (line) {
            file(*line);
        } else if (dataChan.closedAndEmpty()) {
            break;
        }
        report_.flush(base::Clock::now());
    }
    report_.finish();
}

}  // namespace taviklog
