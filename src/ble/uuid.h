// Bluetooth UUIDs: 2, 4 or 16 bytes, least significant byte first, as they
// travel in advertising data and ATT PDUs. Stored inline so that parsing a
// packet never allocates for them.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ble {

class UUID {
public:
    static constexpr std::size_t kMaxLen = 16;

    constexpr UUID() = default;  // empty: no UUID

    static constexpr UUID from16(uint16_t v) {
        UUID u;
        u.b_[0] = uint8_t(v);
        u.b_[1] = uint8_t(v >> 8);
        u.n_ = 2;
        return u;
    }
    static constexpr UUID from32(uint32_t v) {
        UUID u;
        for (int i = 0; i < 4; ++i) u.b_[i] = uint8_t(v >> (8 * i));
        u.n_ = 4;
        return u;
    }
    // Bytes in stored order (least significant first); only 2, 4 or 16 bytes
    // make a UUID.
    static std::optional<UUID> fromBytes(std::span<const uint8_t> b) {
        if (b.size() != 2 && b.size() != 4 && b.size() != 16) return std::nullopt;
        return fromBytesUnchecked(b);
    }
    // For callers that already cut a piece of a valid width.
    static UUID fromBytesUnchecked(std::span<const uint8_t> b) {
        UUID u;
        u.n_ = uint8_t(std::min(b.size(), kMaxLen));
        std::copy_n(b.data(), u.n_, u.b_.data());
        return u;
    }

    std::size_t Len() const { return n_; }
    bool empty() const { return n_ == 0; }
    std::span<const uint8_t> Bytes() const { return {b_.data(), n_}; }
    // Most significant byte first, lower-case hex, no separators.
    std::string String() const;
    bool Equal(const UUID& o) const { return *this == o; }

    friend constexpr bool operator==(const UUID& a, const UUID& b) {
        if (a.n_ != b.n_) return false;
        for (std::size_t i = 0; i < a.n_; ++i)
            if (a.b_[i] != b.b_[i]) return false;
        return true;
    }
    // Shorter first, then by stored bytes; only for ordered containers.
    friend bool operator<(const UUID& a, const UUID& b) {
        if (a.n_ != b.n_) return a.n_ < b.n_;
        return std::lexicographical_compare(a.b_.begin(), a.b_.begin() + a.n_, b.b_.begin(),
                                            b.b_.begin() + b.n_);
    }

private:
    std::array<uint8_t, kMaxLen> b_{};
    uint8_t n_ = 0;
};

// UUID16 and UUID32 build a UUID from its number.
constexpr UUID UUID16(uint16_t v) { return UUID::from16(v); }
constexpr UUID UUID32(uint32_t v) { return UUID::from32(v); }

// Hex text, most significant first, as String prints it; dashes are ignored
// and either case is accepted. 4, 8 or 32 digits.
base::Result<UUID> ParseUUID(std::string_view text);

// True when `u` equals one of `list`.
bool Contains(std::span<const UUID> list, const UUID& u);

inline constexpr UUID GAPUUID = UUID16(0x1800);
inline constexpr UUID GATTUUID = UUID16(0x1801);
inline constexpr UUID CurrentTimeUUID = UUID16(0x1805);
inline constexpr UUID DeviceInfoUUID = UUID16(0x180A);
inline constexpr UUID BatteryUUID = UUID16(0x180F);
inline constexpr UUID HIDUUID = UUID16(0x1812);
inline constexpr UUID PrimaryServiceUUID = UUID16(0x2800);
inline constexpr UUID SecondaryServiceUUID = UUID16(0x2801);
inline constexpr UUID IncludeUUID = UUID16(0x2802);
inline constexpr UUID CharacteristicUUID = UUID16(0x2803);
inline constexpr UUID ClientCharacteristicConfigUUID = UUID16(0x2902);
inline constexpr UUID ServerCharacteristicConfigUUID = UUID16(0x2903);
inline constexpr UUID DeviceNameUUID = UUID16(0x2A00);
inline constexpr UUID AppearanceUUID = UUID16(0x2A01);
inline constexpr UUID PeripheralPrivacyUUID = UUID16(0x2A02);
inline constexpr UUID ReconnectionAddrUUID = UUID16(0x2A03);
inline constexpr UUID PeferredParamsUUID = UUID16(0x2A04);
inline constexpr UUID ServiceChangedUUID = UUID16(0x2A05);

}  // namespace ble

template <>
struct std::hash<ble::UUID> {
    std::size_t operator()(const ble::UUID& u) const noexcept {
        std::size_t h = 1469598103934665603ull ^ u.Len();
        for (uint8_t c : u.Bytes()) h = (h ^ c) * 1099511628211ull;
        return h;
    }
};
