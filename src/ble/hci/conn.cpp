// LE connections: the Conn data path, and the engine's connection events,
// Dial and Accept.
#include "ble/hci/conn.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/bytes.h"
#include "base/log.h"
#include "base/select.h"
#include "base/text.h"
#include "ble/gatt/client.h"
#include "ble/hci/cmd/err_command.h"
#include "ble/hci/hci.h"

namespace ble::hci {

namespace {
constexpr uint8_t kStatusUnknownConnection = 0x02;
constexpr uint8_t kStatusCommandDisallowed = 0x0C;
constexpr uint8_t kReasonRemoteUserTerminated = 0x13;
constexpr uint8_t kFlagContinuing = 0x1;
}  // namespace

const base::Error& ErrShortBuffer() {
    static const base::Error& e = base::Error::sentinel("short buffer");
    return e;
}
const base::Error& ErrShortWrite() {
    static const base::Error& e = base::Error::sentinel("short write");
    return e;
}
const base::Error& ErrUnexpectedEOF() {
    static const base::Error& e = base::Error::sentinel("unexpected EOF");
    return e;
}

// ---- Conn ---------------------------------------------------------------------

Conn::Conn(std::weak_ptr<HCI> h, const Params& p, std::shared_ptr<Pool> pool, std::shared_ptr<base::RateLimit> diag)
    : hci_(std::move(h)),
      p_(p),
      diag_(diag ? std::move(diag) : std::make_shared<base::RateLimit>("link")),
      ctx_(base::Context::background()),
      tx_(std::move(pool)) {}

Conn::~Conn() { end(); }

base::Context Conn::Context() const {
    std::lock_guard lk(ctxMu_);
    return ctx_;
}

void Conn::SetContext(base::Context ctx) {
    std::lock_guard lk(ctxMu_);
    ctx_ = std::move(ctx);
}

void Conn::SetRxMTU(int mtu) {
    rxMTU_.store(mtu);
    rxMPS_.store(mtu);
}

AddrPtr Conn::LocalAddr() const { return std::make_shared<HwAddr>(p_.local); }
AddrPtr Conn::RemoteAddr() const { return std::make_shared<HwAddr>(p_.peer); }

base::Result<std::size_t> Conn::Read(std::span<uint8_t> b) {
    auto f = inPDU_.recv();
    if (!f) return base::Error::wrap("input channel closed", base::ErrClosed());
    if (b.size() < f->len) return base::Error::wrap("payload received exceeds sdu buffer", ErrShortBuffer());
    auto p = f->payload();
    std::copy(p.begin(), p.end(), b.begin());
    return p.size();
}

base::Result<std::size_t> Conn::Write(std::span<const uint8_t> sdu) { return write(sdu, std::nullopt); }

base::Result<std::size_t> Conn::WriteBy(std::span<const uint8_t> sdu, base::TimePoint deadline) {
    return write(sdu, deadline);
}

base::Result<std::size_t> Conn::write(std::span<const uint8_t> sdu, std::optional<base::TimePoint> deadline) {
    if (sdu.size() > std::size_t(TxMTU())) return base::Error::wrap("payload exceeds mtu", ErrShortWrite());
    std::vector<uint8_t> frame;
    frame.reserve(4 + sdu.size());
    base::ByteWriter(frame).u16(uint16_t(sdu.size())).u16(kCidAtt);
    frame.insert(frame.end(), sdu.begin(), sdu.end());
    auto n = writePDU(frame, deadline);
    if (!n) return n.error();
    return sdu.size();
}

base::Result<std::size_t> Conn::writePDU(std::span<const uint8_t> frame, std::optional<base::TimePoint> deadline) {
    auto h = hci_.lock();
    if (!h) return base::ErrClosed();
    // The controller kept its buffers past the writer's time: the link
    // pays, never the writer's thread.
    auto late = [&]() -> base::Error {
        if (!ending_.load()) h->endLinkLater(p_.handle);
        return base::Error::wrap("no ACL buffer in time", base::ErrDeadline());
    };
    // One whole frame at a time on the anchor.
    std::unique_lock lk(tx_.pool().frameLock(), std::defer_lock);
    if (!deadline)
        lk.lock();
    else if (!lk.try_lock_until(*deadline))
        return late();
    if (ending_.load()) return base::ErrClosed();
    std::vector<uint8_t>& buf = tx_.pool().scratch();
    const std::size_t room = tx_.pool().size() - 5;
    uint16_t flag = 0;
    std::size_t sent = 0;
    while (sent < frame.size()) {
        switch (tx_.Get(deadline)) {
            case Client::Got::Ok:
                break;
            case Client::Got::Ended:
                return base::ErrClosed();
            case Client::Got::Late:
                return late();
        }
        const std::size_t n = std::min(frame.size() - sent, room);
        buf.clear();
        base::ByteWriter(buf).u8(0x02).u16(uint16_t(p_.handle | (flag << 12))).u16(uint16_t(n));
        buf.insert(buf.end(), frame.begin() + std::ptrdiff_t(sent), frame.begin() + std::ptrdiff_t(sent + n));
        if (ending_.load()) return base::ErrClosed();
        if (base::Error err = h->writeACL(buf)) {
            tx_.Put(1);  // never reached the controller
            return err;
        }
        sent += n;
        flag = kFlagContinuing;
    }
    return frame.size();
}

base::Error Conn::Close() {
    if (ending_.load()) return {};
    auto h = hci_.lock();
    if (!h) return {};
    // One reply time-out: a deaf anchor costs the caller no more than that.
    auto [ctx, cancel] = base::withTimeout(base::Context::background(), h->ReplyTimeout());
    base::Error err = h->Send(ctx, cmd::Disconnect{.ConnectionHandle = p_.handle, .Reason = kReasonRemoteUserTerminated});
    cancel();
    // The controller no longer knows the link: no Disconnection Complete
    // will come, so it ends here.
    if (AsErrCommand(err) == kStatusUnknownConnection) h->dropConn(p_.handle);
    return {};
}

int Conn::ReadRSSI() {
    auto h = hci_.lock();
    if (!h) return 0;
    cmd::ReadRSSIRP rp;
    auto [ctx, cancel] = base::withTimeout(base::Context::background(), h->ReplyTimeout());
    base::Error err = h->Send(ctx, cmd::ReadRSSI{.Handle = p_.handle}, rp);
    cancel();
    if (err) return 0;
    return rp.RSSI;
}

void Conn::failInput(const base::Error& e) {
    inputFailed_ = true;
    collecting_ = false;
    std::vector<uint8_t>().swap(part_);
    if (diag_->allow()) logger()->error("recombine failed: err={}", e.text());
    inPDU_.close();
}

std::optional<Frame> Conn::reassemble(const PacketBuf& pkt, std::span<const uint8_t> acl) {
    if (inputFailed_) return std::nullopt;
    const uint8_t pb = (acl[1] >> 4) & 0x3;
    std::span<const uint8_t> data = acl.subspan(4);
    auto keep = [&](std::size_t claimed) { return partCid_ == kCidAtt ? claimed : std::min(claimed, kOtherFrameKeep); };

    if (pb == kFlagContinuing) {
        if (!collecting_) {
            failInput(base::Error::wrap("continuing fragment without a first one", ErrUnexpectedEOF()));
            return std::nullopt;
        }
        const std::size_t want = keep(partClaimed_);
        if (part_.size() < want)
            part_.insert(part_.end(), data.begin(), data.begin() + std::ptrdiff_t(std::min(data.size(), want - part_.size())));
        partWant_ -= std::min(partWant_, data.size());
        if (partWant_ > 0) return std::nullopt;
        collecting_ = false;
        Frame f{partCid_, nullptr, 0, part_.size(), partClaimed_};
        f.buf = std::make_shared<const std::vector<uint8_t>>(std::move(part_));
        part_ = {};
        return f;
    }

    if (collecting_) {
        failInput(base::Error::wrap("first fragment before the last frame was whole", ErrUnexpectedEOF()));
        return std::nullopt;
    }
    if (data.size() < 4) {
        failInput(base::Error::wrap("fragment too short for its L2CAP header", ErrUnexpectedEOF()));
        return std::nullopt;
    }
    const std::size_t L = base::le16(data.data());
    partCid_ = base::le16(data.data() + 2);
    if (partCid_ == kCidAtt && L > std::size_t(RxMPS())) {
        failInput(base::Error(fmt::format("fragment size ({}) larger than rxMPS ({})", L, RxMPS())));
        return std::nullopt;
    }
    data = data.subspan(4);
    if (data.size() >= L) {
        // Whole in one fragment: passed on in the packet it came in.
        const std::size_t off = std::size_t(data.data() - pkt->data());
        return Frame{partCid_, pkt, off, keep(L), L};
    }
    collecting_ = true;
    partClaimed_ = L;
    partWant_ = L - data.size();
    const std::size_t want = keep(L);
    part_.reserve(std::min(want, std::size_t(kSigRxMTU + 4)));
    part_.assign(data.begin(), data.begin() + std::ptrdiff_t(std::min(data.size(), want)));
    return std::nullopt;
}

void Conn::deliver(Frame f) {
    if (inputFailed_) return;
    if (inPDU_.trySend(std::move(f)) == base::SendResult::Full)
        failInput(base::Error(fmt::format("{} ATT frames wait unread", kInPduCap)));
}

void Conn::end() {
    if (ending_.exchange(true)) return;
    if (p_.role == kRoleCentral) chDone_.set();
    inPDU_.close();
    tx_.End();
    // Last: a waiter on Ended sees every effect of the end.
    ended_.set();
}

// ---- engine side ----------------------------------------------------------------

base::Error HCI::writeACL(std::span<const uint8_t> pkt) {
    auto p = socket();
    if (!p) return base::ErrClosed();
    auto w = p->Write(pkt);
    if (!w) return w.error();
    if (*w != pkt.size()) return base::Error("hci: failed to send whole acl pkt to hci socket");
    return {};
}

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

bool HCI::enqueue(std::function<void(HCI&)> f) {
    // Control jobs go first: the job that runs them may be behind this one.
    return worker_.post([this, f = std::move(f)] {
        runControl();
        f(*this);
    });
}

bool HCI::post(std::function<void(HCI&)> f) {
    if (enqueue(std::move(f))) return true;
    if (diag_ && diag_->allow()) logger()->error("deferred command dropped: work queue full");
    return false;
}

bool HCI::postAnswer(std::function<void(HCI&)> f) {
    if (answersQueued_.fetch_add(1) < kFloodJobs && enqueue([f = std::move(f)](HCI& h) {
            h.answersQueued_.fetch_sub(1);
            f(h);
        }))
        return true;
    answersQueued_.fetch_sub(1);
    stats_->jobDrops.fetch_add(1, std::memory_order_relaxed);
    if (diag_ && diag_->allow()) logger()->error("deferred command dropped: work queue full");
    return false;
}

void HCI::closeLater(uint16_t handle) {
    {
        std::lock_guard lk(ctlMu_);
        ctlClose_.insert(handle);
    }
    wakeControl();
}

void HCI::advertisingLater(bool on) {
    {
        std::lock_guard lk(ctlMu_);
        ctlAdv_ = on;
    }
    wakeControl();
}

void HCI::wakeControl() {
    {
        std::lock_guard lk(ctlMu_);
        if (ctlWoken_) return;
        ctlWoken_ = true;
    }
    // A full queue holds jobs that each run the list first: it is not lost.
    if (worker_.post([this] { runControl(); })) return;
    std::lock_guard lk(ctlMu_);
    ctlWoken_ = false;
}

void HCI::runControl() {
    for (;;) {
        std::optional<uint16_t> handle;
        std::optional<bool> adv;
        {
            std::lock_guard lk(ctlMu_);
            if (!ctlClose_.empty()) {
                handle = *ctlClose_.begin();
                ctlClose_.erase(ctlClose_.begin());
            } else if (ctlAdv_) {
                adv = std::exchange(ctlAdv_, std::nullopt);
            } else {
                ctlWoken_ = false;
                return;
            }
        }
        if (handle)
            (void)Send(cmd::Disconnect{.ConnectionHandle = *handle, .Reason = kReasonRemoteUserTerminated});
        else if (*adv)
            (void)Send(params().advEnable);  // as stored now: the owner may have stopped it since
        else
            (void)Send(cmd::LESetAdvertiseEnable{.AdvertisingEnable = 0});
    }
}

base::Error HCI::handleACL(const PacketBuf& pkt, evt::Bytes acl) {
    // Header, then exactly the data length it states.
    if (acl.size() < 4 || base::le16(acl.data() + 2) != acl.size() - 4)
        return Malformed("invalid acl packet: " + base::hexSpacedUpper(acl));
    const uint16_t handle = base::le16(acl.data()) & 0x0FFF;
    std::shared_ptr<Conn> c = conn(handle);
    if (!c) {
        if (diag_->allow()) logger()->warn("invalid connection handle on ACL packet handle={}", handle);
        return {};
    }
    std::optional<Frame> f = c->reassemble(pkt, acl);
    if (!f) return {};
    switch (f->cid) {
        case kCidAtt:
            c->deliver(std::move(*f));
            break;
        case kCidSignaling:
            postAnswer([c, f = std::move(*f)](HCI& h) { h.handleSignaling(*c, f); });
            break;
        case kCidSmp:
            postAnswer([c, f = std::move(*f)](HCI& h) { h.handleSMP(*c, f); });
            break;
        default:
            if (air_->allow())
                logger()->info("recombine() unrecognized CID={:04X}, [{}]", f->cid, base::hexUpper(f->payload()));
    }
    return {};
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
                std::lock_guard lk(acceptMu_);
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

base::Error HCI::handleNumberOfCompletedPackets(const PacketBuf&, evt::Bytes p) {
    evt::NumberOfCompletedPackets e(p);
    if (base::Error err = e.Check()) return Malformed(err.text());
    const std::size_t n = *e.NumberOfHandles();
    for (std::size_t i = 0; i < n; ++i)
        if (auto c = conn(*e.ConnectionHandle(i) & 0x0FFF)) c->completed(*e.HCNumOfCompletedPackets(i));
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
    std::lock_guard lk(acceptMu_);
    onAccept_ = std::move(f);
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
