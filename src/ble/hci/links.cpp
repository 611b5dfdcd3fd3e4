// The connection table: connection events, Dial and Accept.
#include "ble/hci/hci.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/log.h"
#include "base/select.h"
#include "base/text.h"
#include "ble/gatt/client.h"
#include "ble/hci/cmd/err_command.h"

namespace ble::hci {

namespace {
constexpr uint8_t kStatusUnknownConnection = 0x02;
constexpr uint8_t kStatusCommandDisallowed = 0x0C;
constexpr uint8_t kReasonRemoteUserTerminated = 0x13;
}  // namespace

std::shared_ptr<HCI::PendingDial> HCI::pendingDial() const {
    std::lock_guard lk(muConns_);
    return pending_;
}

base::Error HCI::endCause() const {
    base::Error e = Error();
    return e ? e : base::ErrEOF();
}

std::shared_ptr<Conn> HCI::conn(uint16_t handle) const {
    std::lock_guard lk(muConns_);
    auto it = conns_.find(handle);
    return it == conns_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Conn>> HCI::Conns() const {
    std::vector<std::shared_ptr<Conn>> out;
    std::lock_guard lk(muConns_);
    for (auto& [h, c] : conns_) out.push_back(c);
    return out;
}

void HCI::dropConn(uint16_t handle) {
    std::shared_ptr<Conn> c;
    {
        std::lock_guard lk(muConns_);
        auto it = conns_.find(handle);
        if (it == conns_.end()) return;
        c = std::move(it->second);
        conns_.erase(it);
    }
    c->end();
}

void HCI::endAllConns() {
    std::map<uint16_t, std::shared_ptr<Conn>> all;
    {
        std::lock_guard lk(muConns_);
        all.swap(conns_);
    }
    for (auto& [h, c] : all) c->end();
    if (auto p = pool()) p->Close();
}

base::Error HCI::handleLEConnectionComplete(const PacketBuf&, evt::Bytes p) {
    evt::LEConnectionComplete e(p);
    if (base::Error err = e.Check()) return Malformed(err.text());
    const uint8_t status = *e.Status(), role = *e.Role();
    const uint16_t handle = *e.ConnectionHandle() & 0x0FFF;
    if (role == kRoleCentral && status == kStatusUnknownConnection) return {};  // a cancelled creation

    if (status == 0) {
        Conn::Params cp{.handle = handle,
                        .role = role,
                        .peerType = *e.PeerAddressType(),
                        .peer = HwAddr::fromWire(*e.PeerAddress()),
                        .local = HwAddr(Addr())};
        auto c = std::make_shared<Conn>(weak_from_this(), cp, pool(), air_);
        std::shared_ptr<Conn> stale;
        {
            std::lock_guard lk(muConns_);
            auto& slot = conns_[handle];
            stale = std::move(slot);
            slot = c;
        }
        if (stale) stale->end();  // its end was never reported
        if (role == kRolePeripheral) {
            AcceptHandler onAccept;
            {
                std::lock_guard lk(muConns_);
                onAccept = onAccept_;
            }
            if (onAccept ? !post([onAccept = std::move(onAccept), c](HCI&) { onAccept(c); })
                         : !accepting_.load() || chSlaveConn_.trySend(c) != base::SendResult::Ok) {
                closeLater(handle);  // nobody serves it
            } else {
                bool stopAdv;
                {
                    std::shared_lock lk(paramsMu_);
                    stopAdv = params_.advEnable.AdvertisingEnable == 1;
                }
                // Advertising is off while the link lasts; the stored record keeps 1.
                if (stopAdv) advertisingLater(false);
            }
        } else {
            std::shared_ptr<PendingDial> d = pendingDial();
            if (!d || d->ch.trySend(DialResult{c, {}}) != base::SendResult::Ok) closeLater(handle);
        }
    } else if (role == kRoleCentral) {
        // The creation failed: the waiting dial learns it now, not at its time-out.
        if (auto d = pendingDial()) (void)d->ch.trySend(DialResult{nullptr, base::Error::wrap("connection failed", ErrCommand(status))});
    }
    if (role == kRolePeripheral) {
        std::function<void(const evt::LEConnectionComplete&)> f;
        {
            std::shared_lock lk(paramsMu_);
            f = connectedHandler_;
        }
        if (f) f(e);
    }
    return {};
}

base::Error HCI::handleDisconnectionComplete(const PacketBuf&, evt::Bytes p) {
    evt::DisconnectionComplete e(p);
    const uint16_t handle = *e.ConnectionHandle() & 0x0FFF;
    // A failed disconnection leaves the link up.
    if (*e.Status() != 0) return base::Error(fmt::format("disconnection of {:04X} failed: {}", handle, ErrCommandText(*e.Status())));
    std::shared_ptr<Conn> c;
    {
        std::lock_guard lk(muConns_);
        auto it = conns_.find(handle);
        if (it == conns_.end()) return base::Error(fmt::format("disconnecting an invalid handle {:04X}", handle));
        c = std::move(it->second);
        conns_.erase(it);
    }
    c->end();
    std::function<void(const evt::DisconnectionComplete&)> f;
    bool resume;
    {
        std::shared_lock lk(paramsMu_);
        resume = c->Role() == kRolePeripheral && params_.advEnable.AdvertisingEnable == 1;
        f = disconnectedHandler_;
    }
    // The controller stopped advertising for the link; resume it.
    if (resume) advertisingLater(true);
    if (f) f(e);
    return {};
}

base::Error HCI::handleLELTKRequest(const PacketBuf&, evt::Bytes p) {
    evt::LELongTermKeyRequest e(p);
    if (base::Error err = e.Check()) return Malformed(err.text());
    const uint16_t handle = *e.ConnectionHandle();
    postAnswer([handle](HCI& h) { (void)h.Send(cmd::LELongTermKeyRequestNegativeReply{.ConnectionHandle = handle}); });
    return {};
}

base::Result<std::shared_ptr<ble::Client>> HCI::Dial(const base::Context& outer, const ble::Addr& a) {
    auto hw = ParseHwAddr(a.String());
    if (!hw) return ErrInvalidAddr();
    base::Duration tmo;
    {
        std::shared_lock lk(paramsMu_);
        tmo = dialerTmo_;
    }
    // Every wait of the dial, its commands' included, ends by the earlier of
    // the caller's deadline and the dialer time-out.
    auto [ctx, cancelCtx] = tmo > base::Duration::zero() ? base::withTimeout(outer, tmo) : base::withCancel(outer);
    struct CancelAtEnd {
        base::CancelFunc f;
        ~CancelAtEnd() { f(); }
    } cancelAtEnd{cancelCtx};
    // The controller makes one connection at a time.
    std::optional<int> token;
    switch (base::select({base::recvCase(dialToken_, token), base::eventCase(ctx.done()), base::eventCase(done_)})) {
        case 1:
            return ctx.err();
        case 2:
            return endCause();
    }
    struct Release {
        HCI& h;
        std::shared_ptr<PendingDial> d;
        ~Release() {
            {
                std::lock_guard lk(h.muConns_);
                if (h.pending_ == d) h.pending_ = nullptr;
            }
            // A connection handed over after the dial gave up is ended.
            if (d)
                while (auto r = d->ch.tryRecv())
                    if (r->conn) h.closeLater(r->conn->Handle());
            (void)h.dialToken_.trySend(1);
        }
    } release{*this, std::make_shared<PendingDial>()};

    // A public node answers only to its public address: dial it as it was
    // last heard here; an address never heard is dialled as random.
    const uint8_t type = (heard_ ? heard_->typeOf(hw->bytes()) : std::nullopt).value_or(1);
    base::out(type == 1 ? "Dial with Random!\n" : "Dial with Public!\n");
    cmd::LECreateConnection cp;
    {
        std::shared_lock lk(paramsMu_);
        cp = params_.connParams;
    }
    cp.PeerAddressType = type;
    cp.PeerAddress = hw->wire();
    {
        std::lock_guard lk(muConns_);
        pending_ = release.d;
    }
    {
        // A caller's cancel must not end the wait for the creation's status:
        // once the controller took it, only a cancel command ends it. The
        // caller's deadline still does (an anchor that never answers).
        auto [cctx, ccancel] = ctx.deadline() ? base::withDeadline(base::Context::background(), *ctx.deadline())
                                              : base::withCancel(base::Context::background());
        base::Error err = Send(cctx, cp);
        ccancel();
        if (err) return err;
    }

    auto finish = [&](DialResult& r) -> base::Result<std::shared_ptr<ble::Client>> {
        if (!r.conn) return r.err;
        return gatt::NewClient(r.conn, settings_.gatt);
    };
    std::optional<DialResult> r;
    switch (base::select({base::recvCase(release.d->ch, r), base::eventCase(done_), base::eventCase(ctx.done())})) {
        case 0:
            return finish(*r);
        case 1:
            return endCause();
    }
    // The cancel and a late hand-over get a short time of their own.
    const base::TimePoint graceEnd = base::Clock::now() + settings_.cancelTimeout;
    auto [gctx, gcancel] = base::withDeadline(base::Context::background(), graceEnd);
    base::Error cerr = Send(gctx, cmd::LECreateConnectionCancel{});
    gcancel();
    if (!cerr) return base::Error("connection canceled");
    if (AsErrCommand(cerr) != kStatusCommandDisallowed) return base::Error::wrap("cancel connection failed", cerr);
    // Too late to cancel: the connection is being made. Its hand-over is
    // waited for, but only for what is left of the grace.
    switch (base::select({base::recvCase(release.d->ch, r), base::eventCase(done_)}, graceEnd)) {
        case 0:
            return finish(*r);
        case 1:
            return endCause();
    }
    return base::Error("connection canceled");
}

void HCI::OnAccept(AcceptHandler f) {
    std::lock_guard lk(muConns_);
    std::swap(onAccept_, f);
    // The old one goes outside the lock (its captures may end their owners).
}

base::Result<std::shared_ptr<ble::Conn>> HCI::Accept(const base::Context& ctx) {
    accepting_.store(true);
    base::Duration tmo;
    {
        std::shared_lock lk(paramsMu_);
        tmo = listenerTmo_;
    }
    std::optional<base::TimePoint> deadline;
    if (tmo > base::Duration::zero()) deadline = base::Clock::now() + tmo;
    std::optional<std::shared_ptr<Conn>> c;
    if (auto by = ctx.deadline(); by && (!deadline || *by < *deadline)) deadline = by;
    switch (base::select({base::recvCase(chSlaveConn_, c), base::eventCase(done_), base::eventCase(ctx.done())},
                         deadline)) {
        case 0:
            return std::shared_ptr<ble::Conn>(std::move(*c));
        case 1:
            return endCause();
        case 2:
            if (!ctx.err().is(base::ErrDeadline())) return ctx.err();
    }
    return base::Error("listner timed out");
}

}  // namespace ble::hci
