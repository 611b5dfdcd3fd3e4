// Advertising reports in, and the anchor's own scanning and advertising.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "base/text.h"
#include "ble/adv/packet.h"
#include "ble/error.h"
#include "ble/hci/hci.h"

namespace ble::hci {

void HCI::SetAdvHandler(AdvHandler h) {
    auto next = h ? std::make_shared<const AdvHandler>(std::move(h)) : nullptr;
    std::unique_lock lk(paramsMu_);
    std::swap(advHandler_, next);
    // The old one goes outside the lock (its captures may end their owners).
}

std::shared_ptr<const AdvHandler> HCI::takeAdvHandler() {
    std::unique_lock lk(paramsMu_);
    return std::exchange(advHandler_, nullptr);
}

base::Error HCI::handleLEAdvertisingReport(const PacketBuf& pkt, evt::Bytes params) {
    evt::LEAdvertisingReport e(params);
    if (base::Error err = e.Check()) return Malformed(err.text());
    std::shared_ptr<const AdvHandler> hp;
    {
        std::shared_lock lk(paramsMu_);
        hp = advHandler_;
    }
    // On the line's reader: that one thread keeps the order.
    const auto deliver = [&](const std::shared_ptr<Advertisement>& a) {
        if (hp && *hp) (*hp)(a, initBus_, initId_);
    };
    const std::size_t n = *e.NumReports();
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    for (std::size_t i = 0; i < n; ++i) {
        stats_->sawReport(now);
        // Scan responses carry the type too; only connectable reports matter
        // to a dial, but noting every one costs less than telling them apart.
        const auto w = *e.Address(i);
        if (heard_) heard_->note({w[5], w[4], w[3], w[2], w[1], w[0]}, *e.AddressType(i));
    }
    for (std::size_t i = 0; i < n; ++i) {
        auto a = std::make_shared<Advertisement>(pkt, e, i);
        switch (a->EventType()) {
            case evt::kAdvInd:
            case evt::kAdvScanInd:
                if (!adHist_.empty()) {
                    adHist_[adLast_] = a;
                    adLast_ = (adLast_ + 1) % adHist_.size();
                }
                deliver(std::move(a));
                break;
            case evt::kScanRsp: {
                std::shared_ptr<Advertisement> partner;
                const std::size_t sz = adHist_.size();
                // Newest first, every slot but adLast once, up to the first empty one.
                for (std::size_t k = 1; k < sz; ++k) {
                    const auto& s = adHist_[(adLast_ + sz - k) % sz];
                    if (!s) break;
                    if (s->SameAddress(*a)) {
                        partner = s;
                        break;
                    }
                }
                if (!partner)
                    return base::Error(fmt::format("received scan response {} with no associated Advertising Data packet",
                                                   a->Addr()->String()));
                partner->SetScanResponse(std::move(a));
                deliver(std::move(partner));
                break;
            }
            default:
                deliver(std::move(a));
        }
    }
    return {};
}

base::Error HCI::Scan(bool allowDup) {
    cmd::LESetScanEnable rec;
    {
        std::unique_lock lk(paramsMu_);
        params_.scanEnable.FilterDuplicates = allowDup ? 0 : 1;
        params_.scanEnable.LEScanEnable = 1;
        rec = params_.scanEnable;
    }
    // A fresh history, on the reader that keeps it: posted before the
    // command is written, so it is in place before the scan's first report.
    (void)onReader([](HCI& h) {
        h.adHist_.assign(kHistory, nullptr);
        h.adLast_ = 0;
    });
    return Send(rec);
}

base::Error HCI::StopScanning() {
    cmd::LESetScanEnable rec;
    {
        std::unique_lock lk(paramsMu_);
        // Only the enable field changes; FilterDuplicates stays as the last Scan set it.
        params_.scanEnable.LEScanEnable = 0;
        rec = params_.scanEnable;
    }
    return Send(rec);
}

base::Error HCI::SetAdvertisement(std::span<const uint8_t> ad, std::span<const uint8_t> sr) {
    // Both sizes are checked before anything is stored or sent, so an oversized scan response
    // leaves the advertising data untouched too. The narrowing to uint8_t and the copies below
    // depend on this limit.
    if (ad.size() > adv::kMaxEIRPacketLength || sr.size() > adv::kMaxEIRPacketLength) return ErrEIRPacketTooLong();
    cmd::LESetAdvertisingData d;
    {
        std::unique_lock lk(paramsMu_);
        params_.advData.AdvertisingDataLength = uint8_t(ad.size());
        std::copy(ad.begin(), ad.end(), params_.advData.AdvertisingData.begin());
        d = params_.advData;
    }
    // A failure here ends the call before the scan response parameters are changed.
    if (base::Error err = Send(d)) return err;
    cmd::LESetScanResponseData r;
    {
        std::unique_lock lk(paramsMu_);
        // An empty `sr` gives length 0, so the command then carries no scan response data.
        params_.scanResp.ScanResponseDataLength = uint8_t(sr.size());
        std::copy(sr.begin(), sr.end(), params_.scanResp.ScanResponseData.begin());
        r = params_.scanResp;
    }
    return Send(r);
}

namespace {

cmd::LESetAdvertiseEnable setAdvEnable(std::shared_mutex& mu, Params& ps, uint8_t v) {
    std::unique_lock lk(mu);
    ps.advEnable.AdvertisingEnable = v;
    // The return value is copied while the lock is still held, so the callers send a consistent
    // snapshot without holding it.
    return ps.advEnable;
}

constexpr uint8_t kFlagsGeneralNoBREDR[] = {0x06};

// Flags, then the services: one complete-list structure each while they
// all fit, otherwise incomplete lists; stops quietly at the first that
// does not fit.
base::Result<adv::Packet> flagsAndServices(std::span<const UUID> uuids) {
    adv::Packet ad;
    (void)ad.append(adv::kFlags, kFlagsGeneralNoBREDR);
    std::size_t total = 0;
    for (const UUID& u : uuids) total += u.Len();
    // The flags structure takes 3 bytes. One 16-byte UUID gives 3 + 2 + 16 = 21 and is listed as
    // complete; two give 3 + 2 + 32 = 37, so both are tried as incomplete lists.
    const bool complete = ad.Len() + 2 + total < 32;
    for (const UUID& u : uuids) {
        base::Error err = ad.Append(complete ? adv::AllUUID(u) : adv::SomeUUID(u));
        // Running out of room is a normal end that keeps what was added so far; other errors fail
        // the call.
        if (err.is(adv::ErrNotFit())) break;
        if (err) return err;
    }
    return ad;
}

// Adds the structure to `ad`, else to `sr`, else nowhere.
void addEither(adv::Packet& ad, adv::Packet& sr, uint8_t type, std::span<const uint8_t> data) {
    // append yields an error when it fails, so `sr` is tried only after `ad` has refused the
    // structure.
    if (ad.append(type, data)) (void)sr.append(type, data);
}

}  // namespace

base::Error HCI::Advertise() { return Send(setAdvEnable(paramsMu_, params_, 1)); }

base::Error HCI::StopAdvertising() { return Send(setAdvEnable(paramsMu_, params_, 0)); }

base::Error HCI::AdvertiseNameAndServices(const std::string& name, std::span<const UUID> uuids) {
    auto ad = flagsAndServices(uuids);
    if (!ad) return ad.error();
    adv::Packet sr;
    addEither(*ad, sr, adv::kCompleteName, base::bytesOf(name));
    // The data is set first, so advertising is not enabled with the previous content if this
    // fails.
    if (base::Error err = SetAdvertisement(ad->Bytes(), sr.Bytes())) return err;
    return Advertise();
}

base::Error HCI::AdvertiseAdv(const ble::Advertisement& a) {
    std::vector<UUID> uuids = a.Services();
    auto ad = flagsAndServices(uuids);
    if (!ad) return ad.error();
    adv::Packet sr;
    std::string name = a.LocalName();
    // A missing name adds no structure, leaving the room to the manufacturer data.
    if (!name.empty()) addEither(*ad, sr, adv::kCompleteName, base::bytesOf(name));
    std::vector<uint8_t> md = a.ManufacturerData();
    // The first two bytes are the company identifier; the same bytes, in
    // order, make the structure's data.
    if (md.size() >= 2) addEither(*ad, sr, adv::kManufacturerData, md);
    if (base::Error err = SetAdvertisement(ad->Bytes(), sr.Bytes())) return err;
    return Advertise();
}

namespace {

template <class F>
base::Error advertiseField(HCI& h, F&& field) {
    auto p = adv::NewPacket(std::forward<F>(field));
    if (!p) return p.error();
    // The empty scan response replaces whatever an earlier call had set, so only this one field is
    // advertised.
    if (base::Error err = h.SetAdvertisement(p->Bytes(), {})) return err;
    return h.Advertise();
}

}  // namespace

base::Error HCI::AdvertiseMfgData(uint16_t id, std::span<const uint8_t> md) {
    return advertiseField(*this, adv::ManufacturerData(id, md));
}

base::Error HCI::AdvertiseServiceData16(uint16_t id, std::span<const uint8_t> b) {
    return advertiseField(*this, adv::ServiceData16(id, b));
}

base::Error HCI::AdvertiseIBeaconData(std::span<const uint8_t> md) {
    return advertiseField(*this, adv::IBeaconData(md));
}

base::Error HCI::AdvertiseIBeacon(const UUID& u, uint16_t major, uint16_t minor, int8_t pwr) {
    // Takes the same steps as advertiseField, but also prints the error when the packet cannot be
    // built.
    auto p = adv::NewPacket(adv::IBeacon(u, major, minor, pwr));
    if (!p) {
        base::outf("AdvertiseIBeacon Error: {}\n", p.error().text());
        return p.error();
    }
    if (base::Error err = SetAdvertisement(p->Bytes(), {})) return err;
    return Advertise();
}

}  // namespace ble::hci
