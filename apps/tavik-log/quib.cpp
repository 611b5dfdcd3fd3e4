#include "quib.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "decode/formats.h"

namespace taviklog {
namespace {

int hexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes hex text into bytes; false when a character is not hexadecimal.
bool unhex(std::string_view s, uint8_t* out) {
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
        int hi = hexVal(s[i]), lo = hexVal(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

}  // namespace

bool isQuib(std::string_view m) { return m.size() > 4 && m.substr(0, 4) == "7b01"; }

std::string unitText(uint8_t code) { return decode::quibUnitText(code); }

double distance(int64_t rssi) { return std::pow(10.0, (-685.0 - 10.0 * static_cast<double>(rssi)) / 200.0); }

base::Result<std::string> formatQuib(const Record& r) {
    std::string_view m = r.manufacturer();
    if (m.size() < kQuibLen) return base::Error("sensor data too short for a value");
    // Only the columns the line shows are read from the text (and must be hexadecimal); the
    // frame's layout and its name rule are decode's, shared with the gateway's records.
    uint8_t frame[decode::kQuibSize] = {0x7b, 0x01};
    if (!unhex(m.substr(6, 2), frame + 3) || !unhex(m.substr(24, 20), frame + 12) ||
        !unhex(m.substr(44, 8), frame + 22))
        return base::Error("sensor data is not hexadecimal");
    auto q = decode::readQuib(frame);
    if (!q) return q.error();
    int64_t rssi = parseInt64(r.fields[3]);
    // The handle column is the text's own character, as written.
    return fmt::format("{},{},{},{},{:.2f},{},{},{:.2f},{}\n", r.fields[0], r.fields[1], r.fields[2], rssi,
                       distance(rssi), m[5], q->name, static_cast<double>(q->value), unitText(q->unit));
}

bool QuibTimes::allow(const std::string& key, int64_t timenow) {
    auto [it, fresh] = last_.try_emplace(key, 0);
    // Timestamps come from the network and may be extreme: a difference past
    // the 64-bit range is far later (or earlier) than the interval. No 128-bit
    // type on 32-bit ARM.
    int64_t d = 0;
    bool soon = __builtin_sub_overflow(timenow, it->second, &d) ? timenow < it->second : d <= kQuibInterval;
    if (soon) {
        if (fresh) last_.erase(it);
        return false;
    }
    it->second = timenow;
    return true;
}

}  // namespace taviklog
