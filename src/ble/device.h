// One anchor seen as a BLE device: scans, advertisements, dials, services.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ble/addr.h"
#include "ble/advertisement.h"
#include "ble/client.h"
#include "ble/gatt.h"
#include "ble/uuid.h"

namespace ble {

// Advertising and scanning block until the context is done and return its
// error; a failure to start is returned at once.
class Device {
public:
    virtual ~Device() = default;

    virtual base::Error AddService(const std::shared_ptr<Service>& s) = 0;
    virtual base::Error Advertise(const base::Context& ctx, const std::shared_ptr<Advertisement>& a) = 0;
    virtual base::Error AdvertiseIBeacon(const base::Context& ctx, const UUID& u, uint16_t major, uint16_t minor,
                                         int8_t power) = 0;
    virtual base::Error AdvertiseIBeaconData(const base::Context& ctx, std::span<const uint8_t> b) = 0;
    virtual base::Error AdvertiseMfgData(const base::Context& ctx, uint16_t id, std::span<const uint8_t> b) = 0;
    virtual base::Error AdvertiseNameAndServices(const base::Context& ctx, const std::string& name,
                                                 std::span<const UUID> uuids) = 0;
    virtual base::Error AdvertiseServiceData16(const base::Context& ctx, uint16_t id, std::span<const uint8_t> b) = 0;
    virtual base::Result<std::shared_ptr<Client>> Dial(const base::Context& ctx, const ble::Addr& a) = 0;
    virtual base::Error RemoveAllServices() = 0;
    virtual base::Error Scan(const base::Context& ctx, bool allowDup, AdvHandler h) = 0;
    virtual base::Error SetServices(const std::vector<std::shared_ptr<Service>>& ss) = 0;
    virtual base::Error Stop() = 0;

    // The same without a waiting thread: each starts and returns at once
    // (installing `h` for good); the matching Stop switches it off.
    virtual base::Error StartScanning(bool allowDup, AdvHandler h) = 0;
    virtual base::Error StopScanning() = 0;
    virtual base::Error StartAdvertisingNameAndServices(const std::string& name, std::span<const UUID> uuids) = 0;
    virtual base::Error StopAdvertising() = 0;
};

}  // namespace ble
