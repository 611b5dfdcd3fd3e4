// Decoding of the sensor records whose manufacturer data begins with 7b 01.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "record.h"

namespace taviklog {

inline constexpr std::string_view kQuibHeader = "UnixMilli,Anchor,Mac,Rssi,Distance,Handle,Name,Value,Unit\n";
// Manufacturer data text long enough to hold the value (m[44..51]).
inline constexpr std::size_t kQuibLen = 52;
inline constexpr int64_t kQuibInterval = 500;  // ms per device and unit code

// Field 6 marks a sensor record.
bool isQuib(std::string_view m);

// "V", "CEL" or "Unit_xx".
std::string unitText(uint8_t code);

// 10^((-68.5 - rssi) / 20): metres for the sensor's calibrated power.
double distance(int64_t rssi);

// The quib record line for `r`, or an error when its field 6 is too short or
// not hexadecimal where the columns are taken from.
base::Result<std::string> formatQuib(const Record& r);

// Last filed quib time per address and unit code; missing counts as 0.
class QuibTimes {
public:
    // True (and noted) when more than 500 ms passed since the last record
    // filed for this key.
    bool allow(const std::string& key, int64_t timenow);

private:
    std::unordered_map<std::string, int64_t> last_;
};

}  // namespace taviklog
