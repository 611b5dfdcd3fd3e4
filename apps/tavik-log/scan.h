// The reader side: one TCP connection to the scan stream, cut into lines.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/error.h"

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

// Connects to url:port, files every line through a filing task under
// root (datapath/logpath), and returns once the stream has ended and every
// received line is filed; an interrupt or terminate signal ends the stream
// the same way. Connection failures and file errors end the
// process with status 1.
void scanLog(const std::string& url, int port, const std::string& root);

}  // namespace taviklog
