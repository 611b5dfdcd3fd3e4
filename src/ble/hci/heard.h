// The address type each device was last heard with in an advertisement, so
// that a dial reaches a public device at its public address. A fixed,
// direct-mapped table: the reader writes it for every report without a lock
// or an allocation, and a device pushed out by another reads as never heard.
// The anchors of one line share one table (a node's address type does not
// depend on who heard it): one table per line instead of one per anchor.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

namespace ble::hci {

class HeardAddrTypes {
public:
    static constexpr unsigned kBits = 12;
    static constexpr std::size_t kSlots = std::size_t(1) << kBits;

    // `printed`: the address, most significant byte first.
    void note(const std::array<uint8_t, 6>& printed, uint8_t type) {
        const uint64_t a = pack(printed);
        slots_[index(a)].store(a | (uint64_t(type) << 48) | kValid, std::memory_order_relaxed);
    }
    std::optional<uint8_t> typeOf(const std::array<uint8_t, 6>& printed) const {
        const uint64_t a = pack(printed);
        const uint64_t v = slots_[index(a)].load(std::memory_order_relaxed);
        if (!(v & kValid) || (v & kAddrMask) != a) return std::nullopt;
        return uint8_t(v >> 48);
    }

private:
    static constexpr uint64_t kValid = uint64_t(1) << 63, kAddrMask = (uint64_t(1) << 48) - 1;
    static uint64_t pack(const std::array<uint8_t, 6>& b) {
        uint64_t a = 0;
        for (uint8_t x : b) a = (a << 8) | x;
        return a;
    }
    static std::size_t index(uint64_t a) { return std::size_t((a * 0x9E3779B97F4A7C15ull) >> (64 - kBits)); }

    std::array<std::atomic<uint64_t>, kSlots> slots_{};
};

}  // namespace ble::hci
