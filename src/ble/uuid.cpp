/*
 * Converts between hex text, most significant digit first, and the stored bytes, least significant
 * first, and searches lists by linear comparison.
 */
#include "ble/uuid.h"

#include "base/text.h"

namespace ble {

std::string UUID::String() const {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s(2 * n_, '0');
    for (std::size_t i = 0; i < n_; ++i) {
        uint8_t c = b_[n_ - 1 - i];
        s[2 * i] = kDigits[c >> 4];
        s[2 * i + 1] = kDigits[c & 15];
    }
    return s;
}

using base::hexDigit;

base::Result<UUID> ParseUUID(std::string_view text) {
    std::array<uint8_t, UUID::kMaxLen> be{};  // most significant first
    std::size_t digits = 0;
    for (char c : text) {
        if (c == '-') continue;
        int d = hexDigit(c);
        // The bound is checked before the write, so a 33rd digit fails instead of running past the
        // array.
        if (d < 0 || digits >= 2 * UUID::kMaxLen)
            return base::Error("invalid uuid " + base::quote(text));
        // Each digit shifts the earlier one up: for "180F", be[0] goes 0x01, 0x18 and be[1] goes
        // 0x00, 0x0F.
        be[digits / 2] = uint8_t(be[digits / 2] << 4 | d);
        ++digits;
    }
    if (digits != 4 && digits != 8 && digits != 32) return base::Error("invalid uuid " + base::quote(text));
    std::size_t n = digits / 2;
    std::array<uint8_t, UUID::kMaxLen> le{};
    // Reverses only the n bytes read: 18 0F becomes 0F 18.
    for (std::size_t i = 0; i < n; ++i) le[i] = be[n - 1 - i];
    return UUID::fromBytesUnchecked({le.data(), n});
}

bool Contains(std::span<const UUID> list, const UUID& u) {
    for (const UUID& x : list)
        if (x == u) return true;
    return false;
}

}  // namespace ble
