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

base::Error HCI::endCause() const {
    base::Error e = Error();
    return e ? e : base::ErrEOF();
}

void HCI::LinkTable::set(uint16_t handle, std::shared_ptr<Conn> c) {
    auto& slot = conns[handle];
    if (slot) slot->end();  // its end was never reported
    slot = std::move(c);
    count.store(conns.size(), std::memory_order_relaxed);
}

std::shared_ptr<Conn> HCI::LinkTable::take(uint16_t handle) {
    auto it = conns.find(handle);
    if (it == conns.end()) return nullptr;
    auto c = std::move(it->second);
    conns.erase(it);
    count.store(conns.size(), std::memory_order_relaxed);
    return c;
}

std::shared_ptr<Conn> HCI::LinkTable::find(uint16_t handle) const {
    auto it = conns.find(handle);
    return it == conns.end() ? nullptr : it->second;
}

void HCI::LinkTable::endAll() {
    ended = true;
    auto all = std::exchange(conns, {});
    count.store(0, std::memory_order_relaxed);
    for (auto& [h, c] : all) c->end();
}

bool HCI::onLinks(std::function<void(LinkTable&)> f) const {
    if (!tapQueue_) return false;
    return tapQueue_->post([t = links_, f = std::move(f)] { f(*t); });
}

std::shared_ptr<Conn> HCI::conn(uint16_t handle) const { return links_->find(handle); }

std::vector<std::shared_ptr<Conn>> HCI::Conns() const {
    // Asked of the reader, which may be held up a moment by another anchor.
    auto out = std::make_shared<base::Chan<std::vector<std::shared_ptr<Conn>>>>(1);
    if (!onLinks([out](LinkTable& t) {
            std::vector<std::shared_ptr<Conn>> v;
            for (auto& [h, c] : t.conns) v.push_back(c);
            (void)out->trySend(std::move(v));
        }))
        return {};  // the reader has ended: the engine's end ends the links
    auto v = out->recvUntil(base::Clock::now() + kReaderAnswer);
    return v ? std::move(*v) : std::vector<std::shared_ptr<Conn>>{};
}

void HCI::dropConn(uint16_t handle) {
    // Ended once this returns, as the caller expects; without a reader the
    // engine's end ends the link with the others.
    auto finished = std::make_shared<base::Event>();
    if (onLinks([handle, finished](LinkTable& t) {
            if (auto c = t.take(handle)) c->end();
            finished->set();
        }))
        (void)finished->waitFor(kReaderAnswer);
}

void HCI::endAllConns() {
    auto p = pool();
    auto finished = std::make_shared<base::Event>();
    const bool posted = onLinks([p, finished](LinkTable& t) {
        t.endAll();
        if (p) p->Close();
        finished->set();
    });
    if (!posted) {
        // No reader runs jobs any more: the table is this end's.
        links_->endAll();
        if (p) p->Close();
        return;
    }
    // A reader held up (a stalled error stream) ends them when it gets to it.
    (void)finished->waitFor(kReaderAnswer);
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
        links_->set(handle, c);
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
            const std::shared_ptr<PendingDial>& d = links_->pending;
            if (!d || d->ch.trySend(DialResult{c, {}}) != base::SendResult::Ok) closeLater(handle);
        }
    } else if (role == kRoleCentral) {
        // The creation failed: the waiting dial learns it now, not at its time-out.
        if (auto& d = links_->pending)
            (void)d->ch.trySend(DialResult{nullptr, base::Error::wrap("connection failed", ErrCommand(status))});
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
    std::shared_ptr<Conn> c = links_->take(handle);
    if (!c) return base::Error(fmt::format("disconnecting an invalid handle {:04X}", handle));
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
            // On the reader, so that no hand-over comes after the look: a
            // connection handed over after the dial gave up is ended. Without
            // a reader none comes, and the engine's end ends what came.
            (void)h.onReader([d = d](HCI& e) {
                if (e.links_->pending == d) e.links_->pending = nullptr;
                while (auto r = d->ch.tryRecv())
                    if (r->conn) e.closeLater(r->conn->Handle());
            });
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
    // Before the command is written: the reader has it when the event comes.
    (void)onLinks([d = release.d](LinkTable& t) { t.pending = d; });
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
