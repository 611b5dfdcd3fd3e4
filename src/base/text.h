// Byte-string and text formats of the program's messages.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace base {

using Bytes = std::span<const uint8_t>;

std::string hexLower(Bytes b);         // %x   "0a1b"
std::string hexUpper(Bytes b);         // %X   "0A1B"
std::string hexSpacedUpper(Bytes b);   // % X  "0A 1B"
std::string hexSpacedLower(Bytes b);   // % x  "0a 1b"
// `s` with control bytes (below 0x20, and 0x7F) written as escapes (\n,
// \r, \t, otherwise \xNN), so that a text from outside stays on one line
// and cannot steer a terminal. Every other byte is kept.
std::string escapeControls(std::string_view s);

// How many times `c` occurs in `s`; eight bytes at a time.
std::size_t countChar(std::string_view s, char c);
// %q: double-quoted with escapes; printable UTF-8 kept, other bytes \xNN.
std::string quote(std::string_view s);
// Any text from outside, double-quoted for a message or a log line: valid
// UTF-8 reads exactly as fmt's "{:?}" writes it (printable kept; \", \\,
// \n, \r, \t; other code points \xNN, \uNNNN, \UNNNNNNNN), and every byte
// that is not part of a valid sequence is \xNN. Use this instead of "{:?}",
// which aborts on invalid UTF-8 in the copy of fmt that libspdlog carries.
std::string debugQuote(std::string_view s);

// Value of one hexadecimal digit of either case, or -1.
constexpr int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// ASCII case only: names, keys and codings, never free text.
std::string lower(std::string_view s);
// `s` with its first byte lower-cased: a system's message ("Connection
// refused") read as the tail of ours ("dial tcp ...: connection refused").
std::string lowerFirst(std::string s);
bool equalFold(std::string_view a, std::string_view b);
// strerror(err), first letter lower-cased.
std::string errnoText(int err);

// An anchor's long form, "line1-03" (numbers below 10 get a leading zero):
// the one writer for records, identifiers and log texts. The first writes at
// most line.size() + 12 bytes at `p` and returns where it stopped.
char* writeAnchorLongID(char* p, std::string_view line, int number);
std::string anchorLongID(std::string_view line, int number);

inline Bytes bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace base
