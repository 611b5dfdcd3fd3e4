/*
 * Turns one text line into a Record whose parts can be used in a path. parseRecord cuts the line
 * at its commas, then checks the address and the anchor name and reads the time; dayText later
 * turns that time into a directory name. The views in the Record point into the caller's line, so
 * they are good only as long as that text lives.
 */
#include "record.h"

#include <charconv>
#include <ctime>

namespace taviklog {

// The result has one field more than the line has commas, so it is never empty; "a,,b" gives "a",
// "" and "b".
std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = line.find(',', start);
        if (comma == std::string_view::npos) {
            out.push_back(line.substr(start));
            return out;
        }
        out.push_back(line.substr(start, comma - start));
        start = comma + 1;
    }
}

int64_t parseInt64(std::string_view s) {
    // from_chars takes no '+'; a leading '+' is still a valid decimal.
    if (!s.empty() && s[0] == '+') {
        s.remove_prefix(1);
        // Without this test "+-5" would be read as -5 once the plus is gone.
        if (!s.empty() && s[0] == '-') return 0;
    }
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Comparing p with the end refuses trailing text such as "12x"; a number beyond 64 bits fails
    // through ec.
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return 0;
    return v;
}

static bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string macWithoutColons(std::string_view addr) {
    if (addr.size() != 17) return {};
    std::string mac;
    mac.reserve(12);
    for (std::size_t i = 0; i < 17; i++) {
        char c = addr[i];
        // Positions 2, 5, 8, 11 and 14 must be colons, which leaves twelve hex digits. Their case
        // is kept.
        if (i % 3 == 2) {
            if (c != ':') return {};
        } else {
            if (!isHex(c)) return {};
            mac.push_back(c);
        }
    }
    return mac;
}

bool safeFileName(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameLen || name == "." || name == "..") return false;
    // With a signed char, bytes from 0x80 up would be negative and be refused as control
    // characters; UTF-8 names need them.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
    return true;
}

std::string dayText(int64_t ms) {
    std::time_t sec = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    if (!localtime_r(&sec, &tm)) return {};
    long year = (static_cast<long>(tm.tm_year) + 1900) % 100;
    // The remainder of a negative year is negative, which would break the digit arithmetic below:
    // -5 becomes 95.
    if (year < 0) year += 100;
    char buf[8];
    buf[0] = char('0' + year / 10);
    buf[1] = char('0' + year % 10);
    buf[2] = char('0' + (tm.tm_mon + 1) / 10);
    buf[3] = char('0' + (tm.tm_mon + 1) % 10);
    buf[4] = char('0' + tm.tm_mday / 10);
    buf[5] = char('0' + tm.tm_mday % 10);
    return std::string(buf, 6);
}

base::Error parseRecord(std::string_view line, Record& r) {
    r.line = line;
    r.fields = splitFields(line);
    // Six fields are needed because manufacturer() reads fields[5] unchecked.
    if (r.fields.size() < 6) return base::Error("fewer than six fields");
    r.mac = macWithoutColons(r.fields[2]);
    if (r.mac.empty()) return base::Error("address is not of the form xx:xx:xx:xx:xx:xx");
    r.anchor = r.fields[1];
    if (!safeFileName(r.anchor)) return base::Error("anchor is not a plain file name");
    r.timenow = parseInt64(r.fields[0]);
    return {};
}

}  // namespace taviklog
