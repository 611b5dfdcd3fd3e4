#include "ble/hci/adv.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "ble/adv/packet.h"

namespace ble::hci {

Advertisement::Advertisement(PacketBuf buf, const evt::LEAdvertisingReport& e, std::size_t i)
    : buf_(std::move(buf)),
      data_(*e.Data(i)),
      addr_(e.Address(i)->data()),
      i_(i),
      rssi_(*e.RSSI(i)),
      eventType_(*e.EventType(i)),
      addrType_(*e.AddressType(i)) {}

AddrPtr Advertisement::Addr() const {
    HwAddr a = HwAddr::fromWire(AddrBytes());
    if (addrType_ == evt::kAddrRandom) return std::make_shared<RandomAddress>(a);
    return std::make_shared<HwAddr>(a);
}

bool Advertisement::SameAddress(const Advertisement& o) const { return std::memcmp(addr_, o.addr_, 6) == 0; }

std::vector<uint8_t> Advertisement::ScanResponse() const {
    // A copy: the reader may attach a newer scan response at any time.
    std::shared_ptr<const Advertisement> sr = ScanResponseAdv();
    if (!sr) return {};
    return {sr->Data().begin(), sr->Data().end()};
}

std::shared_ptr<const Advertisement> Advertisement::ScanResponseAdv() const {
    std::lock_guard lk(mu_);
    return sr_;
}

void Advertisement::SetScanResponse(std::shared_ptr<const Advertisement> sr) {
    std::lock_guard lk(mu_);
    sr_ = std::move(sr);
    hasSr_.store(sr_ != nullptr, std::memory_order_release);
}

template <class F>
auto Advertisement::withPacket(F&& f) const {
    std::shared_ptr<const Advertisement> sr = ScanResponseAdv();
    if (!sr || sr->Data().empty()) return f(adv::View(data_));
    // Data and scan response are at most 255 bytes each: join them on the
    // stack so that parsing never allocates for the packet itself.
    std::array<uint8_t, 2 * 255> joined;
    auto s = sr->Data();
    std::copy(data_.begin(), data_.end(), joined.begin());
    std::copy(s.begin(), s.end(), joined.begin() + data_.size());
    return f(adv::View(std::span<const uint8_t>(joined.data(), data_.size() + s.size())));
}

std::string Advertisement::LocalName() const {
    return withPacket([](const adv::View& v) { return std::string(v.LocalName()); });
}

std::vector<uint8_t> Advertisement::ManufacturerData() const {
    return withPacket([](const adv::View& v) {
        auto m = v.ManufacturerData();
        return std::vector<uint8_t>(m.begin(), m.end());
    });
}

std::vector<ble::ServiceData> Advertisement::ServiceData() const {
    return withPacket([](const adv::View& v) { return v.ServiceData(); });
}

std::vector<UUID> Advertisement::Services() const {
    return withPacket([](const adv::View& v) { return v.UUIDs(); });
}

std::vector<UUID> Advertisement::SolicitedService() const {
    return withPacket([](const adv::View& v) { return v.ServiceSol(); });
}

void Advertisement::Values(AdvValues& out) const {
    // HwAddr's text (a random address reads the same), written into the
    // string's own buffer: no allocation per report.
    static constexpr char kDigits[] = "0123456789abcdef";
    out.Addr.assign(17, ':');
    for (int i = 0; i < 6; ++i) {
        const uint8_t b = addr_[5 - i];
        out.Addr[3 * std::size_t(i)] = kDigits[b >> 4];
        out.Addr[3 * std::size_t(i) + 1] = kDigits[b & 15];
    }
    out.RSSI = rssi_;
    out.Connectable = Connectable();
    withPacket([&out](const adv::View& v) {
        auto m = v.ManufacturerData();
        out.ManufacturerData.assign(m.begin(), m.end());
        out.Services.clear();
        v.AppendUUIDs(out.Services);
        out.ServiceData = v.ServiceData();
        out.SolicitedService.clear();
        v.AppendServiceSol(out.SolicitedService);
        out.OverflowService = out.Services;
        out.TxPowerLevel = v.TxPower().power;
        out.LocalName.assign(v.LocalName());
    });
}

bool Advertisement::Raw(RawAdv& r) const {
    for (int i = 0; i < 6; ++i) r.addr[std::size_t(i)] = addr_[5 - i];
    r.rssi = rssi_;
    r.connectable = Connectable();
    std::shared_ptr<const Advertisement> sr = hasSr_.load(std::memory_order_acquire) ? ScanResponseAdv() : nullptr;
    if (!sr || sr->Data().empty()) {
        r.data = data_;
        return true;
    }
    auto s = sr->Data();
    std::copy(data_.begin(), data_.end(), r.joined.begin());
    std::copy(s.begin(), s.end(), r.joined.begin() + data_.size());
    r.data = std::span<const uint8_t>(r.joined.data(), data_.size() + s.size());
    return true;
}

int Advertisement::TxPowerLevel() const {
    return withPacket([](const adv::View& v) { return v.TxPower().power; });
}

}  // namespace ble::hci
