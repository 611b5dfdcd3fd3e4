// Output channels: standard output messages, the process log on standard
// error, and the named levelled loggers ("hci", "att").
#pragma once

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>

namespace base {

// Writes `text` to standard output in one piece and flushes it, so lines of
// different threads never interleave.
void out(std::string_view text);
template <class... A>
void outf(fmt::format_string<A...> f, A&&... a) {
    out(fmt::format(f, std::forward<A>(a)...));
}

// Process log: standard error, "2006/01/02 15:04:05 " before each line; a
// line feed is added when the text lacks one.
void plog(std::string_view text);
template <class... A>
void plogf(fmt::format_string<A...> f, A&&... a) {
    plog(fmt::format(f, std::forward<A>(a)...));
}
// Process log, then exit status 1.
[[noreturn]] void fatal(std::string_view text);

// A named logger on standard output; the level threshold is shared by all
// of them (default: warnings and above).
std::shared_ptr<spdlog::logger> logger(const std::string& name);
void setLogLevel(spdlog::level::level_enum level);

// Sets the stack size of every thread created from now on.
void setDefaultThreadStack(std::size_t bytes);

}  // namespace base
