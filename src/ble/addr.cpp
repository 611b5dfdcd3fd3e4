/*
 * Converts six-byte device addresses to colon-separated lower-case hex and back, keeping the
 * printed byte order in both directions.
 */
#include "ble/addr.h"

#include "base/text.h"

namespace ble {

std::string HwAddr::String() const {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s(17, ':');
    for (int i = 0; i < 6; ++i) {
        s[3 * i] = kDigits[b_[i] >> 4];
        s[3 * i + 1] = kDigits[b_[i] & 15];
    }
    return s;
}

using base::hexDigit;

std::optional<HwAddr> ParseHwAddr(std::string_view text) {
    if (text.size() != 17) return std::nullopt;
    char sep = text[2];
    if (sep != ':' && sep != '-') return std::nullopt;
    std::array<uint8_t, 6> b{};
    for (int i = 0; i < 6; ++i) {
        // Separators sit at 2, 5, 8, 11 and 14; each must equal the first, so a mix of ':' and '-'
        // is refused.
        if (i > 0 && text[3 * i - 1] != sep) return std::nullopt;
        int hi = hexDigit(text[3 * i]), lo = hexDigit(text[3 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        b[i] = uint8_t(hi << 4 | lo);
    }
    return HwAddr(b);
}

}  // namespace ble
