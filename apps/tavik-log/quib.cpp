#include "quib.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>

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

std::string unitText(uint8_t code) {
    if (code == 0x48) return "V";
    if (code == 0x55) return "CEL";
    return fmt::format("Unit_{:02x}", code);
}

double distance(int64_t rssi) { return std::pow(10.0, (-685.0 - 10.0 * static_cast<double>(rssi)) / 200.0); }

base::Result<std::string> formatQuib(const Record& r) {
    std::string_view m = r.manufacturer();
    if (m.size() < kQuibLen) return base::Error("sensor data too short for a value");
    uint8_t unit = 0, name[10], value[4];
    if (!unhex(m.substr(6, 2), &unit) || !unhex(m.substr(24, 20), name) || !unhex(m.substr(44, 8), value))
        return base::Error("sensor data is not hexadecimal");
    std::size_t nameLen = 0;
    while (nameLen < sizeof name && name[nameLen] != 0) nameLen++;
    // The name ends up inside a CSV line: a control byte would split or garble it.
    for (std::size_t i = 0; i < nameLen; i++)
        if (name[i] < 0x20 || name[i] == 0x7f) return base::Error("sensor name holds a control character");
    uint32_t bits = uint32_t(value[0]) | uint32_t(value[1]) << 8 | uint32_t(value[2]) << 16 | uint32_t(value[3]) << 24;
    float v = std::bit_cast<float>(bits);
    int64_t rssi = parseInt64(r.fields[3]);
    return fmt::format("{},{},{},{},{:.2f},{},{},{:.2f},{}\n", r.fields[0], r.fields[1], r.fields[2], rssi,
                       distance(rssi), m[5], std::string_view(reinterpret_cast<const char*>(name), nameLen),
                       static_cast<double>(v), unitText(unit));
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
