// The parsers behind Decode, one per format. Each takes the bytes as they are
// carried (manufacturer data with its company identifier first; service data
// without its UUID) and fills `out` only when the bytes match exactly.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "decode/decode.h"

namespace decode {

inline constexpr uint16_t kEddystoneUuid = 0xFEAA;
inline constexpr uint16_t kBTHomeUuid = 0xFCD2;

bool parseIBeacon(std::span<const uint8_t> mfg, Decoded& out);
bool parseRuuvi(std::span<const uint8_t> mfg, Decoded& out);
bool parseQuib(std::span<const uint8_t> mfg, Decoded& out);
bool parseEddystone(std::span<const uint8_t> data, Decoded& out);
// `mac` is needed for encrypted frames only; without it (or without a key
// for it) they are not decoded.
bool parseBTHome(std::span<const uint8_t> data, const Mac* mac, Decoded& out);

// The 7b 01 sensor frame: company 0x017b, handle (low nibble of byte 2),
// unit code, 8 reserved bytes, a 10-byte name (NUL-padded) and a
// little-endian float at bytes 22..25.
inline constexpr std::size_t kQuibSize = 26;
struct QuibReading {
    uint8_t handle = 0;
    uint8_t unit = 0;
    std::string_view name;  // a view of the frame
    float value = 0;
};
// Errors: "sensor data too short for a value", "sensor name holds a control character".
base::Result<QuibReading> readQuib(std::span<const uint8_t> mfg);
// "V", "CEL" or "Unit_xx".
std::string quibUnitText(uint8_t code);

}  // namespace decode
