/*
 * Sorts scan lines into the file tree by local day. Each line is parsed into the reused rec_ and
 * appended to its anchor and mac files; a sensor reading also yields a quib line if it decodes and
 * is not too soon after the last one. Refused input only goes to report_, while a file error ends
 * run().
 */
#include "filer.h"

#include <thread>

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

base::Error Filer::file(std::string_view line) {
    auto now = base::Clock::now();
    if (auto err = parseRecord(line, rec_)) {
        report_.notFiled(err, line, now);
        return {};
    }
    const std::string& d = day(rec_.timenow);
    if (d.empty()) {
        report_.notFiled(base::Error("time out of range"), line, now);
        return {};
    }
    if (auto err = tree_.append(d, "anchor", rec_.anchor, kScanHeader, line)) return err;
    if (auto err = tree_.append(d, "mac", rec_.mac, kScanHeader, line)) return err;

    std::string_view m = rec_.manufacturer();
    if (!isQuib(m)) return {};
    auto q = formatQuib(rec_);
    if (!q) {
        report_.noQuib(q.error(), line, now);
        return {};
    }
    // Decoding came first, so a record that fails it does not use up the interval, and m is known
    // to reach past the unit code.
    if (!quibTimes_.allow(rec_.mac + std::string(m.substr(6, 2)), rec_.timenow)) return {};
    bool created = false;
    if (auto err = tree_.append(d, "quib", rec_.mac, kQuibHeader, *q, &created)) return err;
    base::out(created ? std::string(kQuibHeader) + *q : *q);
    return {};
}

base::Error Filer::run(base::Chan<std::string>& dataChan) {
    for (;;) {
        // A pending report bounds the wait, so it goes out even when no further line arrives.
        auto line = report_.pending() ? dataChan.recvUntil(report_.due()) : dataChan.recv();
        if (line) {
            if (auto err = file(*line)) return err;
        } else if (dataChan.closedAndEmpty()) {
            break;
        }
        report_.flush(base::Clock::now());
    }
    // The last count is reported too, still no sooner than a second after the previous report.
    if (report_.pending()) {
        std::this_thread::sleep_until(report_.due());
        report_.flush(base::Clock::now());
    }
    return {};
}

}  // namespace taviklog
