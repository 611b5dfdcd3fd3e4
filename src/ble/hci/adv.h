// Received advertisements: one report of an LE Advertising Report event,
// sharing the event's bytes with the other reports of that event.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "ble/addr.h"
#include "ble/advertisement.h"
#include "ble/hci/evt/evt.h"

namespace ble::hci {

// The bytes of one received packet, shared by everything that views them.
using PacketBuf = std::shared_ptr<const std::vector<uint8_t>>;

// A device address that the advertiser marked as random; its text is the
// wrapped address's.
class RandomAddress final : public ble::Addr {
public:
    explicit RandomAddress(HwAddr a) : a_(a) {}
    std::string String() const override { return a_.String(); }
    const HwAddr& Addr() const { return a_; }

private:
    HwAddr a_;
};

class Advertisement final : public ble::Advertisement {
public:
    // Report `i` of the event whose LE meta parameters `params` lie in `buf`.
    // The report must exist (the event's layout was checked).
    Advertisement(PacketBuf buf, const evt::LEAdvertisingReport& e, std::size_t i);

    AddrPtr Addr() const override;
    bool Connectable() const override { return eventType_ == evt::kAdvInd || eventType_ == evt::kAdvDirectInd; }
    std::span<const uint8_t> Data() const override { return data_; }
    std::string LocalName() const override;
    std::vector<uint8_t> ManufacturerData() const override;
    std::vector<UUID> OverflowService() const override { return Services(); }
    int RSSI() const override { return rssi_; }
    std::vector<ble::ServiceData> ServiceData() const override;
    std::vector<UUID> Services() const override;
    std::vector<UUID> SolicitedService() const override;
    int TxPowerLevel() const override;
    void Values(AdvValues& v) const override;
    bool Raw(RawAdv& r) const override;

    uint8_t AddressType() const { return addrType_; }
    uint8_t EventType() const { return eventType_; }
    // Controller order, least significant byte first.
    std::span<const uint8_t, 6> AddrBytes() const { return std::span<const uint8_t, 6>(addr_, 6); }
    bool SameAddress(const Advertisement& o) const;

    // The data of the attached scan response, or empty.
    std::vector<uint8_t> ScanResponse() const;
    std::shared_ptr<const Advertisement> ScanResponseAdv() const;
    void SetScanResponse(std::shared_ptr<const Advertisement> sr);

private:
    // Runs `f` over a view of Data() followed by ScanResponse().
    template <class F>
    auto withPacket(F&& f) const;

    PacketBuf buf_;  // keeps data_ and addr_ alive
    std::span<const uint8_t> data_;
    const uint8_t* addr_;
    std::size_t i_;
    int8_t rssi_;
    uint8_t eventType_, addrType_;
    mutable std::mutex mu_;  // sr_ may be attached while a handler reads
    std::shared_ptr<const Advertisement> sr_;
    std::atomic<bool> hasSr_{false};  // set with sr_: most advertisements never get one
};

}  // namespace ble::hci
