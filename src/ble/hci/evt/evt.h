// HCI event views: read-only views over event parameters (the bytes after
// event code and length), read in place.
//
// Every accessor is checked: a field that lies beyond the end of the event
// yields std::nullopt and nothing past the end is ever read. Check() tells
// once whether the event holds every field the view has (and, for the views
// with counts, whether counts and lengths add up to the event's size), so a
// handler can call Check() and then dereference the accessors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/error.h"

namespace ble::hci::evt {

using Bytes = std::span<const uint8_t>;
using AddrBytes = std::span<const uint8_t, 6>;  // least significant byte first

inline constexpr uint8_t kEventPacket = 0x04;

// Event codes.
inline constexpr uint8_t kDisconnectionComplete = 0x05;
inline constexpr uint8_t kCommandComplete = 0x0E;
inline constexpr uint8_t kCommandStatus = 0x0F;
inline constexpr uint8_t kNumberOfCompletedPackets = 0x13;
inline constexpr uint8_t kLEMeta = 0x3E;
inline constexpr uint8_t kVendor = 0xFF;

// LE meta subevent codes.
inline constexpr uint8_t kLEConnectionComplete = 0x01;
inline constexpr uint8_t kLEAdvertisingReport = 0x02;
inline constexpr uint8_t kLEConnectionUpdateComplete = 0x03;
inline constexpr uint8_t kLELongTermKeyRequest = 0x05;

// Advertising report event types and address types.
inline constexpr uint8_t kAdvInd = 0;         // connectable undirected
inline constexpr uint8_t kAdvDirectInd = 1;   // connectable directed
inline constexpr uint8_t kAdvScanInd = 2;     // scannable undirected
inline constexpr uint8_t kAdvNonconnInd = 3;  // non-connectable undirected
inline constexpr uint8_t kScanRsp = 4;        // scan response
inline constexpr uint8_t kAddrPublic = 0;
inline constexpr uint8_t kAddrRandom = 1;

// One event packet without its indicator: code, parameter length, parameters.
struct Event {
    uint8_t Code;
    Bytes Params;
};

// Splits `pkt` (event code, length, parameters) into code and parameters;
// nullopt when the length byte does not match the bytes that follow.
std::optional<Event> ParseEvent(Bytes pkt);

// The subevent code of LE meta parameters; nullopt when they are empty.
inline std::optional<uint8_t> LESubevent(Bytes params) {
    if (params.empty()) return std::nullopt;
    return params[0];
}

namespace detail {

// The fixed-offset reads every view is built from.
class View {
public:
    explicit View(Bytes b) : b_(b) {}
    Bytes Raw() const { return b_; }

protected:
    std::optional<uint8_t> u8(std::size_t off) const {
        if (off >= b_.size()) return std::nullopt;
        return b_[off];
    }
    std::optional<int8_t> i8(std::size_t off) const {
        if (off >= b_.size()) return std::nullopt;
        return static_cast<int8_t>(b_[off]);
    }
    std::optional<uint16_t> u16(std::size_t off) const {
        if (b_.size() < 2 || off > b_.size() - 2) return std::nullopt;
        return static_cast<uint16_t>(b_[off] | (b_[off + 1] << 8));
    }
    std::optional<AddrBytes> addr(std::size_t off) const {
        if (b_.size() < 6 || off > b_.size() - 6) return std::nullopt;
        return AddrBytes(b_.data() + off, 6);
    }
    // "<view>: malformed event: need N bytes, have M" when shorter than `need`.
    base::Error needLen(const char* view, std::size_t need) const;
    // Also checks the subevent code of an LE meta view.
    base::Error needLE(const char* view, uint8_t subevent, std::size_t need) const;

    Bytes b_;
};

}  // namespace detail

class CommandComplete : public detail::View {
public:
    static constexpr uint8_t kCode = kCommandComplete;
    static constexpr std::size_t kMinLen = 3;
    using View::View;
    base::Error Check() const { return needLen("CommandComplete", kMinLen); }

    std::optional<uint8_t> NumHCICommandPackets() const { return u8(0); }
    std::optional<uint16_t> CommandOpcode() const { return u16(1); }
    std::optional<Bytes> ReturnParameters() const {
        if (b_.size() < 3) return std::nullopt;
        return b_.subspan(3);
    }
};

class CommandStatus : public detail::View {
public:
    static constexpr uint8_t kCode = kCommandStatus;
    static constexpr std::size_t kMinLen = 4;
    using View::View;
    base::Error Check() const { return needLen("CommandStatus", kMinLen); }

    std::optional<uint8_t> Status() const { return u8(0); }
    std::optional<uint8_t> NumHCICommandPackets() const { return u8(1); }
    std::optional<uint16_t> CommandOpcode() const { return u16(2); }
};

class DisconnectionComplete : public detail::View {
public:
    static constexpr uint8_t kCode = kDisconnectionComplete;
    static constexpr std::size_t kMinLen = 4;
    using View::View;
    base::Error Check() const { return needLen("DisconnectionComplete", kMinLen); }

    std::optional<uint8_t> Status() const { return u8(0); }
    std::optional<uint16_t> ConnectionHandle() const { return u16(1); }
    std::optional<uint8_t> Reason() const { return u8(3); }
};

// Entries are read only for i below NumberOfHandles; Check() also fails when
// the count and the event's size do not agree (1 + 4 * count bytes).
class NumberOfCompletedPackets : public detail::View {
public:
    static constexpr uint8_t kCode = kNumberOfCompletedPackets;
    static constexpr std::size_t kMinLen = 1;
    using View::View;
    base::Error Check() const;

    std::optional<uint8_t> NumberOfHandles() const { return u8(0); }
    std::optional<uint16_t> ConnectionHandle(std::size_t i) const { return entry(i, 1); }
    std::optional<uint16_t> HCNumOfCompletedPackets(std::size_t i) const { return entry(i, 3); }

private:
    std::optional<uint16_t> entry(std::size_t i, std::size_t off) const {
        if (b_.empty() || i >= b_[0]) return std::nullopt;
        return u16(off + 4 * i);
    }
};

// LE meta views include the subevent code byte; offsets count from it.

class LEConnectionComplete : public detail::View {
public:
    static constexpr uint8_t kSubevent = kLEConnectionComplete;
    static constexpr std::size_t kMinLen = 19;
    using View::View;
    base::Error Check() const { return needLE("LEConnectionComplete", kSubevent, kMinLen); }

    std::optional<uint8_t> SubeventCode() const { return u8(0); }
    std::optional<uint8_t> Status() const { return u8(1); }
    std::optional<uint16_t> ConnectionHandle() const { return u16(2); }
    std::optional<uint8_t> Role() const { return u8(4); }  // 0 central, 1 peripheral
    std::optional<uint8_t> PeerAddressType() const { return u8(5); }
    std::optional<AddrBytes> PeerAddress() const { return addr(6); }
    std::optional<uint16_t> ConnInterval() const { return u16(12); }
    std::optional<uint16_t> ConnLatency() const { return u16(14); }
    std::optional<uint16_t> SupervisionTimeout() const { return u16(16); }
    std::optional<uint8_t> MasterClockAccuracy() const { return u8(18); }
};

class LELongTermKeyRequest : public detail::View {
public:
    static constexpr uint8_t kSubevent = kLELongTermKeyRequest;
    static constexpr std::size_t kMinLen = 3;
    using View::View;
    base::Error Check() const { return needLE("LELongTermKeyRequest", kSubevent, kMinLen); }

    std::optional<uint8_t> SubeventCode() const { return u8(0); }
    std::optional<uint16_t> ConnectionHandle() const { return u16(1); }
};

// n reports with each field grouped for all reports: event types, address
// types, addresses, data lengths, data, RSSI values. The layout is checked
// once on construction (one pass over the n length bytes); when counts and
// lengths do not add up to the event's size exactly, every per-report
// accessor yields nullopt and Check() says why.
class LEAdvertisingReport : public detail::View {
public:
    static constexpr uint8_t kSubevent = kLEAdvertisingReport;
    static constexpr std::size_t kMinLen = 2;

    explicit LEAdvertisingReport(Bytes b) : View(b) {
        if (b.size() < 2) return;
        const std::size_t n = b[1];
        const std::size_t fixed = 2 + 10 * n;  // every field but the data
        if (b.size() < fixed) return;
        std::size_t sum = 0;
        const uint8_t* len = b.data() + 2 + 8 * n;
        for (std::size_t i = 0; i < n; ++i) sum += len[i];
        if (fixed + sum != b.size()) return;
        n_ = uint8_t(n);
        rssi_ = 2 + 9 * n + sum;
        ok_ = true;
    }

    base::Error Check() const;

    std::optional<uint8_t> SubeventCode() const { return u8(0); }
    std::optional<uint8_t> NumReports() const { return u8(1); }

    std::optional<uint8_t> EventType(std::size_t i) const {
        if (!has(i)) return std::nullopt;
        return b_[2 + i];
    }
    std::optional<uint8_t> AddressType(std::size_t i) const {
        if (!has(i)) return std::nullopt;
        return b_[2 + n_ + i];
    }
    std::optional<AddrBytes> Address(std::size_t i) const {
        if (!has(i)) return std::nullopt;
        return AddrBytes(b_.data() + 2 + 2 * n_ + 6 * i, 6);
    }
    std::optional<uint8_t> LengthData(std::size_t i) const {
        if (!has(i)) return std::nullopt;
        return b_[2 + 8 * n_ + i];
    }
    std::optional<Bytes> Data(std::size_t i) const {
        if (!has(i)) return std::nullopt;
        const uint8_t* len = b_.data() + 2 + 8 * n_;
        std::size_t off = 2 + 9 * std::size_t(n_);
        for (std::size_t k = 0; k < i; ++k) off += len[k];
        return b_.subspan(off, len[i]);
    }
    std::optional<int8_t> RSSI(std::size_t i) const {
        if (!has(i)) return std::nullopt;
        return static_cast<int8_t>(b_[rssi_ + i]);
    }

private:
    bool has(std::size_t i) const { return ok_ && i < n_; }

    std::size_t rssi_ = 0;  // offset of the first RSSI value
    uint8_t n_ = 0;      // report count, once the layout has been checked
    bool ok_ = false;
};

}  // namespace ble::hci::evt
