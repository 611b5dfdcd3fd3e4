// Checked reads for the parsers: every accessor is told the offset and the
// callers test the length once, up front.
#pragma once

#include <cstdint>
#include <span>

namespace decode {

inline uint32_t le(std::span<const uint8_t> b, std::size_t at, std::size_t n) {
    uint32_t v = 0;
    for (std::size_t i = n; i-- > 0;) v = v << 8 | b[at + i];
    return v;
}
inline uint32_t be(std::span<const uint8_t> b, std::size_t at, std::size_t n) {
    uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v << 8 | b[at + i];
    return v;
}
// Sign-extends the low `bits` bits of `v`.
inline int64_t sext(uint32_t v, unsigned bits) {
    uint32_t m = 1u << (bits - 1);
    return static_cast<int64_t>(static_cast<int64_t>(v ^ m) - static_cast<int64_t>(m));
}

inline constexpr char kHex[] = "0123456789abcdef";

}  // namespace decode
