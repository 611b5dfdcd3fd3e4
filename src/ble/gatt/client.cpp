#include "ble/gatt/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/bytes.h"
#include "base/log.h"
#include "ble/error.h"

namespace ble::gatt {

namespace {

constexpr uint16_t kLastHandle = 0xFFFF;
constexpr std::size_t kMaxValueLen = 512;  // longest attribute value

bool keeps(const UUIDFilter& filter, const UUID& u) { return !filter || Contains(*filter, u); }

bool notFound(const base::Error& e) { return AsATTError(e) == ATTError::AttributeNotFound; }

}  // namespace

std::shared_ptr<ble::Client> NewClient(std::shared_ptr<ble::Conn> conn, Settings s) {
    auto c = std::make_shared<Client>(std::move(conn), s);
    // Started only now: the worker reaches the client through weak_from_this.
    c->ac_->Start();
    return c;
}

Client::Client(std::shared_ptr<ble::Conn> conn, Settings s)
    : conn_(std::move(conn)), ac_(std::make_unique<att::Client>(conn_, this, s.requestTimeout)) {}

Client::~Client() = default;

AddrPtr Client::Addr() const {
    std::shared_lock lk(mu_);
    return conn_->RemoteAddr();
}

std::string Client::Name() const {
    std::shared_lock lk(mu_);
    return name_;
}

std::shared_ptr<ble::Profile> Client::Profile() const {
    std::shared_lock lk(mu_);
    return profile_;
}

// Not under the lock: an operation that waits for a silent peer holds it,
// and closing the link is what ends that wait.
base::Error Client::CancelConnection() {
    return conn_->Close();
}

int Client::ReadRSSI() {
    std::unique_lock lk(mu_);
    return conn_->ReadRSSI();
}

base::Result<int> Client::ExchangeMTU(int mtu) {
    std::unique_lock lk(mu_);
    return ac_->ExchangeMTU(mtu);
}

base::Result<std::vector<std::shared_ptr<Service>>> Client::DiscoverServices(const UUIDFilter& filter) {
    std::unique_lock lk(mu_);
    if (!profile_) profile_ = std::make_shared<ble::Profile>();
    if (auto e = discoverServices(*profile_, filter)) return e;
    return profile_->Services;
}

base::Error Client::discoverServices(ble::Profile& p, const UUIDFilter& filter) {
    uint32_t start = 0x0001;
    for (;;) {
        auto r = ac_->ReadByGroupType(static_cast<uint16_t>(start), kLastHandle, PrimaryServiceUUID);
        if (!r) return notFound(r.error()) ? base::Error{} : r.error();
        const std::size_t len = static_cast<std::size_t>(r->length);
        if (len < 6) return att::ErrInvalidResponse();
        auto uuidLen = len - 4;
        for (std::size_t off = 0; off + len <= r->data.size(); off += len) {
            const uint8_t* e = &r->data[off];
            uint16_t h = base::le16(e);
            uint16_t end = base::le16(e + 2);
            auto u = UUID::fromBytes({e + 4, uuidLen});
            if (!u || end < h || h < start) return att::ErrInvalidResponse();
            if (keeps(filter, *u)) {
                auto s = std::make_shared<Service>();
                s->UUID = *u;
                s->Handle = h;
                s->EndHandle = end;
                p.Services.push_back(std::move(s));
            }
            if (end == kLastHandle) return {};
            start = uint32_t(end) + 1;
        }
    }
}

base::Result<std::vector<std::shared_ptr<Characteristic>>> Client::DiscoverCharacteristics(
    const UUIDFilter& filter, const std::shared_ptr<Service>& s) {
    std::unique_lock lk(mu_);
    if (auto e = discoverCharacteristics(filter, *s)) return e;
    return s->Characteristics;
}

base::Error Client::discoverCharacteristics(const UUIDFilter& filter, Service& s) {
    uint32_t start = s.Handle;
    std::shared_ptr<Characteristic> prev;
    while (start <= s.EndHandle) {
        auto r = ac_->ReadByType(static_cast<uint16_t>(start), s.EndHandle, CharacteristicUUID);
        if (!r) return notFound(r.error()) ? base::Error{} : r.error();
        const std::size_t len = static_cast<std::size_t>(r->length);
        if (len < 7) return att::ErrInvalidResponse();
        for (std::size_t off = 0; off + len <= r->data.size(); off += len) {
            const uint8_t* e = &r->data[off];
            auto c = std::make_shared<Characteristic>();
            c->Handle = base::le16(e);
            c->Property = e[2];
            c->ValueHandle = base::le16(e + 3);
            auto u = UUID::fromBytes({e + 5, len - 5});
            // Handles must climb, or the walk would never end.
            if (!u || c->Handle < start || c->ValueHandle <= c->Handle) return att::ErrInvalidResponse();
            c->UUID = *u;
            c->EndHandle = s.EndHandle;
            if (prev) prev->EndHandle = static_cast<uint16_t>(c->Handle - 1);
            // Appended directly: a peer may list one UUID twice, which the
            // builder would treat as a programming error.
            if (keeps(filter, c->UUID)) s.Characteristics.push_back(c);
            prev = c;
            start = uint32_t(c->ValueHandle) + 1;
        }
    }
    return {};
}

base::Result<std::vector<std::shared_ptr<Descriptor>>> Client::DiscoverDescriptors(
    const UUIDFilter& filter, const std::shared_ptr<Characteristic>& c) {
    std::unique_lock lk(mu_);
    if (auto e = discoverDescriptors(filter, *c)) return e;
    return c->Descriptors;
}

base::Error Client::discoverDescriptors(const UUIDFilter& filter, Characteristic& c) {
    uint32_t start = uint32_t(c.ValueHandle) + 1;
    while (start <= c.EndHandle) {
        auto r = ac_->FindInformation(static_cast<uint16_t>(start), c.EndHandle);
        if (!r) return notFound(r.error()) ? base::Error{} : r.error();
        const std::size_t len = r->length == 2 ? 18 : 4;
        if (r->data.size() % len != 0) return att::ErrInvalidResponse();
        for (std::size_t off = 0; off + len <= r->data.size(); off += len) {
            const uint8_t* e = &r->data[off];
            auto d = std::make_shared<Descriptor>();
            d->Handle = base::le16(e);
            if (d->Handle < start) return att::ErrInvalidResponse();
            d->UUID = UUID::fromBytesUnchecked({e + 2, len - 2});
            if (keeps(filter, d->UUID)) c.Descriptors.push_back(d);
            if (d->UUID == ClientCharacteristicConfigUUID) c.CCCD = d;
            start = uint32_t(d->Handle) + 1;
        }
    }
    return {};
}

base::Result<std::vector<std::shared_ptr<Service>>> Client::DiscoverIncludedServices(
    const UUIDFilter&, const std::shared_ptr<Service>&) {
    return std::vector<std::shared_ptr<Service>>{};
}

base::Result<std::shared_ptr<ble::Profile>> Client::DiscoverProfile(bool force) {
    std::unique_lock lk(mu_);
    if (profile_ && !force) return profile_;
    // A fresh profile: a forced discovery must not list the old services again.
    auto p = std::make_shared<ble::Profile>();
    if (auto e = discoverServices(*p, std::nullopt))
        return base::Error::wrap("can't discover services", e);
    for (auto& s : p->Services) {
        if (auto e = discoverCharacteristics(std::nullopt, *s))
            return base::Error::wrap("can't discover characteristics", e);
        for (auto& c : s->Characteristics)
            if (auto e = discoverDescriptors(std::nullopt, *c))
                return base::Error::wrap("can't discover descriptors", e);
    }
    profile_ = p;
    return p;
}

base::Result<std::vector<uint8_t>> Client::ReadCharacteristic(const std::shared_ptr<Characteristic>& c) {
    std::unique_lock lk(mu_);
    auto r = ac_->Read(c->ValueHandle);
    if (r) c->Value = *r;
    return r;
}

base::Result<std::vector<uint8_t>> Client::ReadLongCharacteristic(const std::shared_ptr<Characteristic>& c) {
    std::unique_lock lk(mu_);
    std::vector<uint8_t> buf;
    buf.reserve(kMaxValueLen);
    auto r = ac_->Read(c->ValueHandle);
    if (!r) return r.error();
    buf.insert(buf.end(), r->begin(), r->end());
    std::size_t part = r->size();
    // A value holds at most 512 bytes: no further blob is asked once they are in.
    while (part + 1 >= static_cast<std::size_t>(conn_->TxMTU()) && buf.size() < kMaxValueLen) {
        auto b = ac_->ReadBlob(c->ValueHandle, static_cast<uint16_t>(buf.size()));
        // A value that just filled the first answer may be "not long": it is whole.
        if (!b && part == buf.size() && AsATTError(b.error()) == ATTError::AttributeNotLong) break;
        if (!b) return b.error();
        buf.insert(buf.end(), b->begin(), b->end());
        part = b->size();
    }
    // A peer that serves more has broken the limit; the rest is not a value.
    if (buf.size() > kMaxValueLen) buf.resize(kMaxValueLen);
    c->Value = buf;
    return buf;
}

base::Error Client::WriteCharacteristic(const std::shared_ptr<Characteristic>& c, std::span<const uint8_t> v,
                                        bool noRsp) {
    std::unique_lock lk(mu_);
    if (v.size() > kMaxValueLen)
        return base::Error(fmt::format("value of {} bytes is longer than {}", v.size(), kMaxValueLen));
    const std::size_t mtu = static_cast<std::size_t>(conn_->TxMTU());
    if (v.size() + 3 <= mtu) return noRsp ? ac_->WriteCommand(c->ValueHandle, v) : ac_->Write(c->ValueHandle, v);
    if (noRsp)
        return base::Error(
            fmt::format("value of {} bytes does not fit one write without response (at most {})", v.size(), mtu - 3));
    return writeLong(c->ValueHandle, v, mtu);
}

// Prepared writes of MTU-5 bytes each, then one execute; a failed part
// cancels the queue so that the peer keeps its old value.
base::Error Client::writeLong(uint16_t handle, std::span<const uint8_t> v, std::size_t mtu) {
    const std::size_t step = mtu - 5;
    for (std::size_t off = 0; off < v.size(); off += step) {
        if (auto e = ac_->PrepareWrite(handle, static_cast<uint16_t>(off), v.subspan(off, std::min(step, v.size() - off)))) {
            // A link that is gone or silent cannot take the cancel either.
            if (AsATTError(e) || e.is(att::ErrInvalidResponse())) (void)ac_->ExecuteWrite(false);
            return e;
        }
    }
    return ac_->ExecuteWrite(true);
}

base::Result<std::vector<uint8_t>> Client::ReadDescriptor(const std::shared_ptr<Descriptor>& d) {
    std::unique_lock lk(mu_);
    auto r = ac_->Read(d->Handle);
    if (r) d->Value = *r;
    return r;
}

base::Error Client::WriteDescriptor(const std::shared_ptr<Descriptor>& d, std::span<const uint8_t> v) {
    std::unique_lock lk(mu_);
    return ac_->Write(d->Handle, v);
}

base::Error Client::Subscribe(const std::shared_ptr<Characteristic>& c, bool ind, ble::NotificationHandler h) {
    std::unique_lock lk(mu_);
    return setSub(*c, ind, std::move(h), true);
}

base::Error Client::Unsubscribe(const std::shared_ptr<Characteristic>& c, bool ind) {
    std::unique_lock lk(mu_);
    return setSub(*c, ind, nullptr, false);
}

base::Error Client::setSub(const Characteristic& c, bool ind, ble::NotificationHandler h, bool on) {
    if (!c.CCCD) return base::Error("CCCD not found");
    const uint16_t bit = ind ? 2 : 1;
    auto [it, _] = subs_.try_emplace(c.ValueHandle, sub{c.CCCD->Handle, 0, nullptr, nullptr});
    sub& s = it->second;
    if (on == ((s.ccc & bit) != 0)) return {};
    s.ccc = on ? (s.ccc | bit) : (s.ccc & ~bit);
    (ind ? s.iHandler : s.nHandler) = std::move(h);
    const uint8_t v[] = {static_cast<uint8_t>(s.ccc), static_cast<uint8_t>(s.ccc >> 8)};
    return ac_->Write(s.cccdh, v);
}

base::Error Client::ClearSubscriptions() {
    std::unique_lock lk(mu_);
    static constexpr uint8_t off[] = {0x00, 0x00};
    for (auto it = subs_.begin(); it != subs_.end();) {
        if (auto e = ac_->Write(it->second.cccdh, off)) return e;
        it = subs_.erase(it);
    }
    return {};
}

void Client::HandleNotification(std::span<const uint8_t> pdu) {
    // Held past the unlock below: when a handler drops the last reference,
    // the client is destroyed after its lock is released, not under it.
    auto self = weak_from_this().lock();
    if (!self) return;  // being destroyed
    std::unique_lock lk(mu_);
    if (pdu.size() < 3) return;
    auto it = subs_.find(base::le16(&pdu[1]));
    if (it == subs_.end()) {
        if (ac_->Diag()->allow()) base::plog("Got an unregistered notification");
        return;
    }
    auto& h = pdu[0] == 0x1D ? it->second.iHandler : it->second.nHandler;
    if (h) h(pdu.subspan(3));
}

}  // namespace ble::gatt
