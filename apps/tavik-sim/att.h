// A node's ATT server: answers one request PDU at a time from its attribute
// table and keeps what a link changes (MTU, written values, CCCDs).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "gatt.h"

namespace sim {

// ATT error codes used in Error Responses.
enum AttErr : uint8_t {
    kAttInvalidHandle = 0x01,
    kAttReadNotPermitted = 0x02,
    kAttWriteNotPermitted = 0x03,
    kAttInvalidPdu = 0x04,
    kAttRequestNotSupported = 0x06,
    kAttInvalidOffset = 0x07,
    kAttPrepareQueueFull = 0x09,
    kAttNotFound = 0x0A,
    kAttInvalidValueLength = 0x0D,
    kAttUnsupportedGroupType = 0x10,
    kAttCccdImproperlyConfigured = 0xFD,
};

class AttServer {
public:
    static constexpr uint16_t kDefaultMtu = 23;

    AttServer(GattTable table, uint16_t serverMtu);

    // The answer to one PDU from the client; none for commands,
    // confirmations and anything that is not a request.
    std::optional<Bytes> handle(std::span<const uint8_t> pdu);

    uint16_t mtu() const { return mtu_; }
    // The client's receive MTU as its Exchange MTU Request stated it.
    uint16_t clientMtu() const { return clientMtu_; }

    // Value handles whose CCCD asks for notifications (1) or indications (2).
    struct Subscription {
        uint16_t valueHandle;
        bool indicate;
        int intervalMs;
        int burst;
    };
    std::vector<Subscription> subscriptions() const;
    // The Handle Value Notification or Indication of a value, cut to the MTU.
    Bytes valuePdu(uint16_t valueHandle, bool indicate) const;
    // Counts one notification or indication of a counting value.
    void count(uint16_t valueHandle);

    const GattTable& table() const { return t_; }

private:
    Bytes error(uint8_t op, uint16_t handle, uint8_t code) const;
    Bytes findInformation(uint16_t start, uint16_t end) const;
    Bytes findByTypeValue(uint16_t start, uint16_t end, std::span<const uint8_t> type, std::span<const uint8_t> value) const;
    Bytes readByType(uint8_t op, uint16_t start, uint16_t end, std::span<const uint8_t> type) const;
    Bytes write(uint8_t op, uint16_t handle, std::span<const uint8_t> value, bool& ok);
    // 0 when `value` may be written to `handle`, else the ATT error code.
    uint8_t refusal(uint16_t handle, std::span<const uint8_t> value) const;
    Bytes prepare(std::span<const uint8_t> pdu);
    Bytes execute(uint8_t flags);

    GattTable t_;
    uint16_t serverMtu_;
    uint16_t mtu_ = kDefaultMtu;
    uint16_t clientMtu_ = kDefaultMtu;
    // Prepared writes waiting for their Execute Write, in arrival order.
    struct Prepared {
        uint16_t handle, offset;
        Bytes part;
    };
    std::vector<Prepared> queue_;
};

}  // namespace sim
