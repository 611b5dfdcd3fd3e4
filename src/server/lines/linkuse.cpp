#include "server/lines/linkuse.h"

#include <algorithm>

#include "base/log.h"
#include "base/select.h"
#include "base/wallclock.h"
#include "ble/gatt.h"
#include "server/state/server.h"

namespace server {

namespace {
int64_t steadyNs(base::TimePoint t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
}  // namespace

class UsedClient::Use {
public:
    explicit Use(UsedClient& c) : c_(c) {
        c_.running_.fetch_add(1);
        c_.last_.store(steadyNs(base::Clock::now()));
    }
    ~Use() {
        c_.last_.store(steadyNs(base::Clock::now()));
        c_.running_.fetch_sub(1);
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

private:
    UsedClient& c_;
};

UsedClient::UsedClient(std::shared_ptr<ble::Client> inner, std::string anchorID)
    : c_(std::move(inner)), anchor_(std::move(anchorID)), since_(base::unixMillis()),
      last_(steadyNs(base::Clock::now())) {}

base::TimePoint UsedClient::lastUse() const {
    return base::TimePoint(std::chrono::duration_cast<base::TimePoint::duration>(std::chrono::nanoseconds(last_.load())));
}

bool UsedClient::inUse() const {
    if (running_.load() > 0) return true;
    std::lock_guard lk(mu_);
    return !subs_.empty();
}

bool UsedClient::closing() { return closing_.load() || c_->Disconnected().isSet(); }

base::Error UsedClient::CancelConnection() {
    closing_.store(true);
    return c_->CancelConnection();
}

base::Error UsedClient::ClearSubscriptions() {
    Use u(*this);
    base::Error err = c_->ClearSubscriptions();
    std::lock_guard lk(mu_);
    subs_.clear();
    return err;
}

base::Result<std::vector<std::shared_ptr<ble::Characteristic>>> UsedClient::DiscoverCharacteristics(
    const ble::UUIDFilter& filter, const std::shared_ptr<ble::Service>& s) {
    Use u(*this);
    return c_->DiscoverCharacteristics(filter, s);
}

base::Result<std::vector<std::shared_ptr<ble::Descriptor>>> UsedClient::DiscoverDescriptors(
    const ble::UUIDFilter& filter, const std::shared_ptr<ble::Characteristic>& c) {
    Use u(*this);
    return c_->DiscoverDescriptors(filter, c);
}

base::Result<std::vector<std::shared_ptr<ble::Service>>> UsedClient::DiscoverIncludedServices(
    const ble::UUIDFilter& filter, const std::shared_ptr<ble::Service>& s) {
    Use u(*this);
    return c_->DiscoverIncludedServices(filter, s);
}

base::Result<std::shared_ptr<ble::Profile>> UsedClient::DiscoverProfile(bool force) {
    Use u(*this);
    return c_->DiscoverProfile(force);
}

base::Result<std::vector<std::shared_ptr<ble::Service>>> UsedClient::DiscoverServices(const ble::UUIDFilter& filter) {
    Use u(*this);
    return c_->DiscoverServices(filter);
}

base::Result<int> UsedClient::ExchangeMTU(int mtu) {
    Use u(*this);
    return c_->ExchangeMTU(mtu);
}

base::Result<std::vector<uint8_t>> UsedClient::ReadCharacteristic(const std::shared_ptr<ble::Characteristic>& c) {
    Use u(*this);
    return c_->ReadCharacteristic(c);
}

base::Result<std::vector<uint8_t>> UsedClient::ReadDescriptor(const std::shared_ptr<ble::Descriptor>& d) {
    Use u(*this);
    return c_->ReadDescriptor(d);
}

base::Result<std::vector<uint8_t>> UsedClient::ReadLongCharacteristic(const std::shared_ptr<ble::Characteristic>& c) {
    Use u(*this);
    return c_->ReadLongCharacteristic(c);
}

int UsedClient::ReadRSSI() {
    Use u(*this);
    return c_->ReadRSSI();
}

base::Error UsedClient::Subscribe(const std::shared_ptr<ble::Characteristic>& c, bool ind, ble::NotificationHandler h) {
    Use u(*this);
    base::Error err = c_->Subscribe(c, ind, std::move(h));
    if (!err && c) {
        std::lock_guard lk(mu_);
        subs_.emplace(c->ValueHandle, ind);
    }
    return err;
}

base::Error UsedClient::Unsubscribe(const std::shared_ptr<ble::Characteristic>& c, bool ind) {
    Use u(*this);
    base::Error err = c_->Unsubscribe(c, ind);
    if (c) {
        std::lock_guard lk(mu_);
        subs_.erase({c->ValueHandle, ind});
    }
    return err;
}

base::Error UsedClient::WriteCharacteristic(const std::shared_ptr<ble::Characteristic>& c, std::span<const uint8_t> v,
                                            bool noRsp) {
    Use u(*this);
    return c_->WriteCharacteristic(c, v, noRsp);
}

base::Error UsedClient::WriteDescriptor(const std::shared_ptr<ble::Descriptor>& d, std::span<const uint8_t> v) {
    Use u(*this);
    return c_->WriteDescriptor(d, v);
}

bool waitEndClosingIdle(UsedClient& c, base::Event& stopping, base::Duration idle, base::TimedMutex& cmdMu) {
    const bool closes = idle > base::Duration::zero();
    // A link found in use, or its anchor busy, is looked at again this much later.
    const base::Duration again = closes ? std::min<base::Duration>(idle, std::chrono::seconds(1)) : idle;
    std::optional<base::TimePoint> next;
    if (closes) next = c.lastUse() + idle;
    for (;;) {
        const int r = base::select({base::eventCase(c.Disconnected()), base::eventCase(stopping)}, next);
        if (r == 0) return true;
        if (r == 1) return false;
        const base::TimePoint now = base::Clock::now();
        if (c.inUse()) {
            next = now + again;
            continue;
        }
        if (now - c.lastUse() < idle) {
            next = c.lastUse() + idle;
            continue;
        }
        std::unique_lock cmd(cmdMu, std::try_to_lock);
        if (!cmd.owns_lock()) {
            next = now + again;
            continue;
        }
        // Used while the lock was taken.
        if (c.inUse() || base::Clock::now() - c.lastUse() < idle) {
            next = c.lastUse() + idle;
            continue;
        }
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - c.lastUse()).count();
        base::plogf("{}: closing the link to {}: no request for {} s", c.anchorID(), c.Addr()->String(), secs);
        if (base::Error err = c.CancelConnection()) {
            base::plogf("{}: closing the idle link to {}: {}", c.anchorID(), c.Addr()->String(), err.text());
            // Not again at once: the anchor may be in trouble.
            next = base::Clock::now() + std::max<base::Duration>(idle, std::chrono::seconds(1));
            continue;
        }
        next = std::nullopt;  // its end comes
    }
}

}  // namespace server

namespace server {

std::vector<OpenLink> openLinks(Server& s) {
    std::vector<OpenLink> out;
    const base::TimePoint now = base::Clock::now();
    std::lock_guard lk(s.Lock);
    for (const auto& [name, e] : s.lineEntries)
        for (int k = 1; k <= kMaxAnchors; ++k)
            for (const auto& [mac, c] : e.anchors[std::size_t(k - 1)].clients) {
                auto u = std::dynamic_pointer_cast<UsedClient>(c);
                if (!u || u->closing()) continue;
                auto conn = u->Conn();
                out.push_back({u->anchorID(), mac, u->since(), conn ? conn->TxMTU() : 0,
                               std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        now - u->lastUse()).count()),
                               u->inUse()});
            }
    return out;
}

}  // namespace server
