// The reader side: one TCP connection to the scan stream, cut into lines.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/error.h"
#include "base/waiter.h"

namespace taviklog {

inline constexpr std::size_t kReadSize = 10000;
// Scan records are a few hundred bytes; a line this long is garbage and is
// dropped instead of growing without bound.
inline constexpr std::size_t kMaxLine = 64 * 1024;

// Cuts a byte stream at line feeds; a line may span any number of chunks.
class LineSplitter {
public:
    using LineFn = std::function<void(std::string&&)>;
    explicit LineSplitter(std::size_t maxLine = kMaxLine) : maxLine_(maxLine) {}

    // Calls `line` for every complete line (line feed included) in order.
    void feed(std::string_view chunk, const LineFn& line);
    // Lines dropped for being longer than maxLine since the last call.
    std::size_t takeDropped() { return std::exchange(dropped_, 0); }
    const std::string& pending() const { return pending_; }

private:
    std::size_t maxLine_;
    std::string pending_;
    bool skipping_ = false;  // inside an overlong line, up to its line feed
    std::size_t dropped_ = 0;
};

struct ScanTarget {
    std::string url;
    int port = 0;
    std::string root;  // datapath/logpath
    bool anchorOnly = false;
    // Longest wait between tries; zero: a refused connection ends the
    // program with status 1, a stream closed at once with status 0.
    base::Duration retryMax = std::chrono::seconds(30);
};

// First wait after a failed try; it doubles up to retryMax.
inline constexpr base::Duration kRetryFirst = std::chrono::milliseconds(500);
inline constexpr base::Duration kConnectTimeout = std::chrono::seconds(10);

// Connects to url:port, files every line through a filing task under
// root, and returns 0 once a stream that delivered data has ended and every
// received line is filed; an interrupt or terminate signal ends the stream
// (or the wait for one) the same way. A connection that is refused, or a
// stream that ends before any data (a gateway whose stream port is full
// closes new clients at once), is tried again after a wait that doubles up
// to retryMax, with a process-log line whenever that state changes. Returns
// 1 when the connection cannot be made and retrying is off.
int scanLog(const ScanTarget& t);

}  // namespace taviklog
