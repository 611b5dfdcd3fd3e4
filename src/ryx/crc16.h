// CRC-16/MODBUS: reflected polynomial 0x8005 (table of 0xA001), start 0xFFFF,
// no final exclusive-or. Sent low byte first.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace ryx {

namespace detail {
constexpr std::array<uint16_t, 256> makeCrcTable() {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t c = static_cast<uint16_t>(i);
        for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
        t[i] = c;
    }
    return t;
}
}  // namespace detail

inline constexpr std::array<uint16_t, 256> crcTable = detail::makeCrcTable();

inline uint16_t checkSum(std::span<const uint8_t> b) {
    uint16_t crc = 0xFFFF;
    for (uint8_t x : b) crc = static_cast<uint16_t>(crcTable[(crc ^ x) & 0xFF] ^ (crc >> 8));
    return crc;
}

}  // namespace ryx
