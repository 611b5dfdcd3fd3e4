// A received advertisement, and the handler the gateway installs for them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ble/addr.h"
#include "ble/uuid.h"

namespace ble::hci::socket {
class AnchorBus;
}

namespace ble {

// One service-data entry of advertising data.
struct ServiceData {
    ble::UUID UUID;
    std::vector<uint8_t> Data;
    bool operator==(const ServiceData&) const = default;
};

// Everything the accessors of an Advertisement return, read in one go.
struct AdvValues {
    std::string Addr;  // Addr()'s text, empty without an address
    int RSSI = 0;
    bool Connectable = false;
    std::vector<uint8_t> ManufacturerData;
    std::vector<UUID> Services;
    std::vector<ble::ServiceData> ServiceData;
    std::vector<UUID> SolicitedService;
    std::vector<UUID> OverflowService;
    int TxPowerLevel = 0;
    std::string LocalName;
};

// An advertisement as received, for readers that walk its data once
// themselves instead of asking for each value.
struct RawAdv {
    std::array<uint8_t, 6> addr{};  // most significant byte first, as printed
    int rssi = 0;
    bool connectable = false;
    std::span<const uint8_t> data;  // the advertising data, then a scan response's
    std::array<uint8_t, 2 * 255> joined;  // where `data` lies when the two were joined
};

class Advertisement {
public:
    virtual ~Advertisement() = default;

    // Fills `r`; false when this kind has no raw form (then use Values).
    virtual bool Raw(RawAdv&) const { return false; }

    // Fills `v` with what the accessors return; an implementation that
    // parses its data per accessor can do it with one parse, and reuses the
    // capacity of `v`'s containers.
    virtual void Values(AdvValues& v) const {
        v.Addr.clear();
        if (auto p = Addr()) v.Addr = p->String();
        v.RSSI = RSSI();
        v.Connectable = Connectable();
        v.ManufacturerData = ManufacturerData();
        v.Services = Services();
        v.ServiceData = ServiceData();
        v.SolicitedService = SolicitedService();
        v.OverflowService = OverflowService();
        v.TxPowerLevel = TxPowerLevel();
        v.LocalName = LocalName();
    }

    virtual AddrPtr Addr() const = 0;
    virtual bool Connectable() const = 0;
    // The raw advertising data; valid while the advertisement is held.
    virtual std::span<const uint8_t> Data() const = 0;
    virtual std::string LocalName() const = 0;
    virtual std::vector<uint8_t> ManufacturerData() const = 0;
    virtual std::vector<UUID> OverflowService() const = 0;
    virtual int RSSI() const = 0;
    virtual std::vector<ble::ServiceData> ServiceData() const = 0;
    virtual std::vector<UUID> Services() const = 0;
    virtual std::vector<UUID> SolicitedService() const = 0;
    virtual int TxPowerLevel() const = 0;
};

// Called for each received advertisement with the line's bus and the
// anchor's index on that line; must be safe for concurrent calls, and must
// not wait: on a line it runs on the line's reader, which the anchors'
// replies come through as well.
using AdvHandler = std::function<void(const std::shared_ptr<Advertisement>& a,
                                      const std::shared_ptr<hci::socket::AnchorBus>& bus, int anchor)>;
using AdvFilter = std::function<bool(const Advertisement& a)>;

}  // namespace ble
