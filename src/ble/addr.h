// Device addresses. `Addr` is anything with a text form; a plain text serves
// as one, and HwAddr is the six-byte device address.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ble {

class Addr {
public:
    virtual ~Addr() = default;
    virtual std::string String() const = 0;
};

using AddrPtr = std::shared_ptr<const Addr>;

// A text used as an address as it stands.
class TextAddr final : public Addr {
public:
    explicit TextAddr(std::string s) : s_(std::move(s)) {}
    std::string String() const override { return s_; }

private:
    std::string s_;
};

inline AddrPtr NewAddr(std::string s) { return std::make_shared<TextAddr>(std::move(s)); }

// A six-byte device address held in printed order (most significant first);
// its text is six lower-case hex pairs joined by colons.
class HwAddr : public Addr {
public:
    HwAddr() = default;
    explicit HwAddr(const std::array<uint8_t, 6>& printed) : b_(printed) {}
    // From controller order (least significant first), as HCI carries it.
    static HwAddr fromWire(std::span<const uint8_t, 6> wire) {
        HwAddr a;
        for (int i = 0; i < 6; ++i) a.b_[i] = wire[5 - i];
        return a;
    }

    std::string String() const override;
    const std::array<uint8_t, 6>& bytes() const { return b_; }  // printed order
    std::array<uint8_t, 6> wire() const {                        // controller order
        return {b_[5], b_[4], b_[3], b_[2], b_[1], b_[0]};
    }
    bool operator==(const HwAddr& o) const { return b_ == o.b_; }

private:
    std::array<uint8_t, 6> b_{};
};

// Six hex pairs separated by ':' or '-' (either case), most significant first.
std::optional<HwAddr> ParseHwAddr(std::string_view text);

}  // namespace ble
