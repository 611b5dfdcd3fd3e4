// A GATT client on one connection where we are the central.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/event.h"
#include "ble/addr.h"
#include "ble/conn.h"
#include "ble/handler.h"
#include "ble/profile.h"

namespace ble {

// A UUID filter for discovery: none keeps every record, a list keeps the
// records whose UUID is in it.
using UUIDFilter = std::optional<std::vector<UUID>>;

// Pure interface: callers work through the base type and an implementation supplies all the
// operations. Failures come back as base::Error or base::Result, so results must be checked before
// use.
class Client {
public:
    // Virtual, so that deleting an implementation through a Client pointer runs its own
    // destructor.
    virtual ~Client() = default;

    virtual AddrPtr Addr() const = 0;
    virtual base::Error CancelConnection() = 0;
    virtual base::Error ClearSubscriptions() = 0;
    virtual std::shared_ptr<ble::Conn> Conn() const = 0;
    // Returns a reference, not a copy, so it must not be used beyond the life of the event it
    // refers to.
    virtual base::Event& Disconnected() = 0;
    // An absent filter and an empty list are opposites here: std::nullopt keeps all records, while
    // a list with no UUIDs matches none.
    virtual base::Result<std::vector<std::shared_ptr<Characteristic>>> DiscoverCharacteristics(
        const UUIDFilter& filter, const std::shared_ptr<Service>& s) = 0;
    virtual base::Result<std::vector<std::shared_ptr<Descriptor>>> DiscoverDescriptors(
        const UUIDFilter& filter, const std::shared_ptr<Characteristic>& c) = 0;
    virtual base::Result<std::vector<std::shared_ptr<Service>>> DiscoverIncludedServices(
        const UUIDFilter& filter, const std::shared_ptr<Service>& s) = 0;
    virtual base::Result<std::shared_ptr<ble::Profile>> DiscoverProfile(bool force) = 0;
    virtual base::Result<std::vector<std::shared_ptr<Service>>> DiscoverServices(const UUIDFilter& filter) = 0;
    virtual base::Result<int> ExchangeMTU(int mtu) = 0;
    virtual std::string Name() const = 0;
    virtual std::shared_ptr<ble::Profile> Profile() const = 0;
    virtual base::Result<std::vector<uint8_t>> ReadCharacteristic(const std::shared_ptr<Characteristic>& c) = 0;
    virtual base::Result<std::vector<uint8_t>> ReadDescriptor(const std::shared_ptr<Descriptor>& d) = 0;
    virtual base::Result<std::vector<uint8_t>> ReadLongCharacteristic(const std::shared_ptr<Characteristic>& c) = 0;
    // A plain int, unlike the other reads: the signature has no separate way to report a failure.
    virtual int ReadRSSI() = 0;
    virtual base::Error Subscribe(const std::shared_ptr<Characteristic>& c, bool ind, NotificationHandler h) = 0;
    virtual base::Error Unsubscribe(const std::shared_ptr<Characteristic>& c, bool ind) = 0;
    // The value is passed as a span, so the caller's bytes must stay in place at least until the
    // call returns.
    virtual base::Error WriteCharacteristic(const std::shared_ptr<Characteristic>& c, std::span<const uint8_t> v,
                                            bool noRsp) = 0;
    virtual base::Error WriteDescriptor(const std::shared_ptr<Descriptor>& d, std::span<const uint8_t> v) = 0;
};

}  // namespace ble
