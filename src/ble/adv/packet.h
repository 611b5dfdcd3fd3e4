// Advertising data: AD structures [length, type, data...] back to back.
// Builders append structures to a Packet of at most 31 bytes; parsers read
// any byte string without copying it and never read past its end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ble/advertisement.h"
#include "ble/uuid.h"

namespace ble::adv {

// AD types.
inline constexpr uint8_t kFlags = 0x01;
inline constexpr uint8_t kSomeUUID16 = 0x02;
inline constexpr uint8_t kAllUUID16 = 0x03;
inline constexpr uint8_t kSomeUUID32 = 0x04;
inline constexpr uint8_t kAllUUID32 = 0x05;
inline constexpr uint8_t kSomeUUID128 = 0x06;
inline constexpr uint8_t kAllUUID128 = 0x07;
inline constexpr uint8_t kShortName = 0x08;
inline constexpr uint8_t kCompleteName = 0x09;
inline constexpr uint8_t kTxPower = 0x0A;
inline constexpr uint8_t kServiceSol16 = 0x14;
inline constexpr uint8_t kServiceSol128 = 0x15;
inline constexpr uint8_t kServiceData16 = 0x16;
inline constexpr uint8_t kServiceSol32 = 0x1F;
inline constexpr uint8_t kServiceData32 = 0x20;
inline constexpr uint8_t kServiceData128 = 0x21;
inline constexpr uint8_t kManufacturerData = 0xFF;

inline constexpr std::size_t kMaxEIRPacketLength = 31;

// "data not fit": a structure would take the packet past 31 bytes.
const base::Error& ErrNotFit();
// "invalid argument"
const base::Error& ErrInvalid();

// One AD structure; `data` views the walked bytes.
struct Structure {
    uint8_t type;
    std::span<const uint8_t> data;
};

// Walks the AD structures of `b`: stops at a zero length byte, at a
// structure that runs past the end, or with fewer than 2 bytes left.
class Structures {
public:
    explicit Structures(std::span<const uint8_t> b) : b_(b) {}

    class iterator {
    public:
        using value_type = Structure;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        iterator(const uint8_t* p, std::size_t left) : p_(p), left_(left) { load(); }
        const Structure& operator*() const { return cur_; }
        const Structure* operator->() const { return &cur_; }
        iterator& operator++() {
            std::size_t step = std::size_t(p_[0]) + 1;
            p_ += step;
            left_ -= step;
            load();
            return *this;
        }
        iterator operator++(int) {
            iterator t = *this;
            ++*this;
            return t;
        }
        bool operator==(const iterator& o) const { return left_ == o.left_; }

    private:
        void load() {
            // left_ == 0 marks the end; every stop condition maps to it.
            if (left_ < 2 || p_[0] == 0 || std::size_t(p_[0]) + 1 > left_) {
                left_ = 0;
                return;
            }
            cur_ = Structure{p_[1], {p_ + 2, std::size_t(p_[0]) - 1}};
        }
        const uint8_t* p_ = nullptr;
        std::size_t left_ = 0;
        Structure cur_{};
    };

    iterator begin() const { return iterator(b_.data(), b_.size()); }
    iterator end() const { return iterator(); }

private:
    std::span<const uint8_t> b_;
};

// A service-data entry that views the packet's bytes.
struct ServiceDataRef {
    UUID uuid;
    std::span<const uint8_t> data;
};

// Up to three entries (16-, 32- and 128-bit UUID), never allocated.
struct ServiceDataRefs {
    std::array<ServiceDataRef, 3> items{};
    std::size_t count = 0;
    const ServiceDataRef* begin() const { return items.data(); }
    const ServiceDataRef* end() const { return items.data() + count; }
    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }
};

struct TxPowerLevel {
    int power = 0;
    bool present = false;
};

// Parsers over bytes held elsewhere; results that are views live as long
// as those bytes.
class View {
public:
    View() = default;
    explicit View(std::span<const uint8_t> b) : b_(b) {}

    std::span<const uint8_t> Bytes() const { return b_; }
    std::size_t Len() const { return b_.size(); }

    // Data of the first structure of type `t`, or nothing.
    std::optional<std::span<const uint8_t>> Field(uint8_t t) const;
    // The first shortened name, else the first complete name, else empty.
    std::string_view LocalName() const;
    // Data of the first manufacturer structure (company identifier included).
    std::span<const uint8_t> ManufacturerData() const;
    TxPowerLevel TxPower() const;
    // Service UUIDs of every list structure: 16-bit, then 32, then 128.
    std::vector<UUID> UUIDs() const;
    void AppendUUIDs(std::vector<UUID>& out) const;
    // Solicited services of the first 16-, 32- and 128-bit lists.
    std::vector<UUID> ServiceSol() const;
    void AppendServiceSol(std::vector<UUID>& out) const;
    // First 16-, 32- and 128-bit service data, as copies or as views.
    std::vector<ble::ServiceData> ServiceData() const;
    ServiceDataRefs ServiceDataViews() const;

private:
    std::span<const uint8_t> b_;
};

class Packet;

// Appends one or more structures; leaves the packet unchanged and returns
// ErrNotFit when a structure does not fit.
using Field = std::function<base::Error(Packet&)>;

class Packet {
public:
    Packet() { b_.reserve(kMaxEIRPacketLength); }

    base::Error Append(const Field& f) { return f ? f(*this) : base::Error{}; }
    // Adds [1 + size, type, data]; ErrNotFit, leaving the packet as it was,
    // when that would exceed 31 bytes.
    base::Error append(uint8_t type, std::span<const uint8_t> data);

    std::span<const uint8_t> Bytes() const { return b_; }
    std::size_t Len() const { return b_.size(); }
    View view() const { return View(b_); }

    std::optional<std::span<const uint8_t>> Field(uint8_t t) const { return view().Field(t); }
    std::string_view LocalName() const { return view().LocalName(); }
    std::span<const uint8_t> ManufacturerData() const { return view().ManufacturerData(); }
    TxPowerLevel TxPower() const { return view().TxPower(); }
    std::vector<UUID> UUIDs() const { return view().UUIDs(); }
    std::vector<UUID> ServiceSol() const { return view().ServiceSol(); }
    std::vector<ble::ServiceData> ServiceData() const { return view().ServiceData(); }

private:
    friend Packet NewRawPacket(std::span<const uint8_t>, std::span<const uint8_t>);
    std::vector<uint8_t> b_;
};

// An empty packet with the fields applied in order; the first error is
// returned instead of the packet.
base::Result<Packet> NewPacket(std::span<const Field> fields);
template <class... F>
base::Result<Packet> NewPacket(F&&... fields) {
    const std::array<Field, sizeof...(F)> fs{Field(std::forward<F>(fields))...};
    return NewPacket(std::span<const Field>(fs));
}

// A packet holding received bytes, e.g. advertising data followed by the
// scan response; it may be longer than 31 bytes and is only for parsing.
Packet NewRawPacket(std::span<const uint8_t> a, std::span<const uint8_t> b = {});

// Builders.
Field AllUUID(const UUID& u);
Field SomeUUID(const UUID& u);
Field ManufacturerData(uint16_t id, std::span<const uint8_t> payload);
Field ServiceData16(uint16_t id, std::span<const uint8_t> payload);
Field IBeaconData(std::span<const uint8_t> md);
Field IBeacon(const UUID& u, uint16_t major, uint16_t minor, int8_t power);

}  // namespace ble::adv
