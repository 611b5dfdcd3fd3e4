#include "ble/hci/hci.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstring>

#include "base/log.h"
#include "base/select.h"
#include "base/text.h"
#include "ble/hci/cmd/err_command.h"
#include "ble/hci/socket/socket.h"

namespace ble::hci {

std::atomic<bool> Verbose{false};

std::shared_ptr<spdlog::logger> logger() {
    static const std::shared_ptr<spdlog::logger> l = base::logger("hci");
    return l;
}

const base::Error& ErrInvalidAddr() {
    static const base::Error& e = base::Error::sentinel("invalid address");
    return e;
}

const base::Error& ErrNotSupported() {
    static const base::Error& e = base::Error::sentinel("not supported");
    return e;
}

const base::Error& ErrNoResponse() {
    static const base::Error& e = base::Error::sentinel("hci: no response");
    return e;
}

base::Error Malformed(std::string text) { return base::Error(std::move(text), base::ErrorCode{kMalformedDomain, 1}); }

bool IsMalformed(const base::Error& e) { return e.code(kMalformedDomain).has_value(); }

HCI::HCI(Settings s) : settings_(std::move(s)) {
    (void)dialToken_.trySend(1);
    (void)cmdToken_.trySend(1);
}

struct HCI::ReportTap final : socket::ReportSink {
    explicit ReportTap(std::weak_ptr<HCI> h) : h(std::move(h)) {}
    // An engine on its way out takes nothing more.
    void onReport(std::span<const uint8_t> p) override {
        if (auto e = h.lock()) e->reportIn(p);
    }
    void onControl(std::span<const uint8_t> p) override {
        if (auto e = h.lock()) e->controlIn(p);
    }
    void onClosed() override {
        // What the reader read from a closed queue.
        if (auto e = h.lock()) e->startEnd(base::Error::wrap("line connection closed", base::ErrEOF()));
    }
    std::weak_ptr<HCI> h;
};

void HCI::tapReports(bool on) {
    if (!tapQueue_) return;
    if (on) {
        tap_ = std::make_shared<ReportTap>(weak_from_this());
        tapQueue_->setSink(tap_, true);
    } else if (tapQueue_->sink() == tap_) {
        tapQueue_->setSink(nullptr);
    }
}

HCI::~HCI() {
    tapReports(false);
    if (socket()) (void)Close();
    worker_.stop();
    // A handler may drop the last reference on one of our own threads.
    auto finish = [](base::Thread& t) {
        if (!t.joinable()) return;
        if (t.isCurrent())
            t.detach();
        else
            t.join();
    };
    finish(reader_);
    if (auto p = pool()) p->Close();
}

base::Result<std::shared_ptr<HCI>> NewHCI(std::span<const ble::Option> opts, Settings s) {
    auto h = std::make_shared<HCI>(std::move(s));
    if (base::Error err = h->Option(opts)) return base::Error::wrap("can't set options", err);
    return h;
}

base::Error HCI::Option(std::span<const ble::Option> opts) {
    for (const ble::Option& o : opts)
        if (o)
            if (base::Error err = o(*this)) return err;
    return {};
}

int HCI::ID() const {
    std::shared_lock lk(paramsMu_);
    return id_;
}

std::shared_ptr<socket::AnchorBus> HCI::Bus() const {
    std::shared_lock lk(paramsMu_);
    return bus_;
}

Params HCI::params() const {
    std::shared_lock lk(paramsMu_);
    return params_;
}

std::shared_ptr<Pool> HCI::pool() const {
    std::lock_guard lk(poolMu_);
    return pool_;
}

std::size_t HCI::Pending() const {
    std::lock_guard lk(muSent_);
    return sent_.size();
}

std::size_t HCI::Links() const {
    std::lock_guard lk(muConns_);
    return conns_.size();
}

std::size_t HCI::AclBuffersInUse() const {
    auto p = pool();
    return p ? p->count() - p->available() : 0;
}

std::array<uint8_t, 6> HCI::Addr() const {
    std::lock_guard lk(addrMu_);
    return addr_;
}

base::Error HCI::Error() const {
    std::lock_guard lk(errMu_);
    return err_;
}

void HCI::setErr(base::Error e) {
    std::lock_guard lk(errMu_);
    err_ = std::move(e);
}

std::shared_ptr<socket::Socket> HCI::socket() const {
    std::lock_guard lk(sktMu_);
    return skt_;
}

void HCI::failAndClose(base::Error e) {
    {
        std::lock_guard lk(errMu_);
        err_ = e;
        selfClosed_ = std::move(e);
    }
    if (auto p = socket()) {
        (void)p->Close();
        startEnd(base::ErrEOF());
    }
}

base::Error HCI::Close() {
    closedByOwner_ = true;
    setErr({});
    // The handler may hold the engine's owner: a closed engine lets go of it
    // now, not when its reader gets round to it.
    (void)takeAdvHandler();
    auto p = socket();
    if (!p) return {};
    base::Error err = p->Close();
    startEnd(base::ErrEOF());
    return err;
}

const HCI::Tables& HCI::tables() {
    static const Tables t = [] {
        Tables t;
        auto& ev = t.evt;
        auto& le = t.le;
        ev[evt::kLEMeta] = {&HCI::handleLEMeta, 1};
        ev[evt::kCommandComplete] = {&HCI::handleCommandComplete, evt::CommandComplete::kMinLen};
        ev[evt::kCommandStatus] = {&HCI::handleCommandStatus, evt::CommandStatus::kMinLen};
        ev[evt::kDisconnectionComplete] = {&HCI::handleDisconnectionComplete, evt::DisconnectionComplete::kMinLen};
        ev[evt::kNumberOfCompletedPackets] = {&HCI::handleNumberOfCompletedPackets,
                                              evt::NumberOfCompletedPackets::kMinLen};
        le[evt::kLEAdvertisingReport] = {&HCI::handleLEAdvertisingReport, evt::LEAdvertisingReport::kMinLen};
        le[evt::kLEConnectionComplete] = {&HCI::handleLEConnectionComplete, evt::LEConnectionComplete::kMinLen};
        le[evt::kLEConnectionUpdateComplete] = {&HCI::handleLEConnectionUpdateComplete, 1};
        le[evt::kLELongTermKeyRequest] = {&HCI::handleLELTKRequest, evt::LELongTermKeyRequest::kMinLen};
        return t;
    }();
    return t;
}

base::Error HCI::Init() {
    if (socket()) return base::Error("hci: already started");

    int id;
    std::shared_ptr<socket::AnchorBus> bus;
    {
        std::shared_lock lk(paramsMu_);
        id = id_;
        bus = bus_;
    }
    if (!bus) return base::Error("hci: no anchor bus");
    // The line's reader hands every packet in, so the engine must be one
    // it can hold weakly.
    if (weak_from_this().expired()) return base::Error("hci: engine not made by NewHCI");
    std::shared_ptr<socket::Socket> p = socket::NewSocket(id, bus);
    auto q = bus->PayloadGet(socket::channelOf(id));
    // Nothing the anchor sent before this start may pass for a reply.
    if (q)
        while (q->tryRecv()) {
        }
    initBus_ = bus;
    initId_ = id;
    tapQueue_ = q;
    stats_ = &bus->Stats(id);
    heard_ = &bus->Stats().heard;
    diag_ = settings_.diag ? settings_.diag : bus->Diag();
    air_ = std::make_shared<base::RateLimit>(fmt::format("anchor {}-{:02d}", initBus_->Name(), initId_));
    {
        std::lock_guard lk(sktMu_);
        skt_ = p;
    }
    setAllowedCommands(1);
    if (q) {
        tapReports(true);
    } else {
        // A line that is not connected, or a number it has no anchor for:
        // no input at all, and every command fails with why.
        endStarted_ = true;
        endReader(base::Error(fmt::format("no payload queue for anchor {} on line {}", id, bus->Name())));
    }

    if (base::Error err = init()) return err;

    // One buffer short of the controller's count, but never none: some
    // controllers report a single LE buffer. A controller that reports no
    // length gets the smallest one LE allows.
    const int cnt = bufCnt_.load() - 1, len = bufSize_.load();
    {
        std::lock_guard lk(poolMu_);
        pool_ = NewPool(std::size_t(len > 0 ? len : 27) + 5, cnt < 1 ? 1 : std::size_t(cnt));
    }
    Params ps = params();
    (void)Send(ps.advParams);
    (void)Send(ps.scanParams);
    return {};
}

base::Error HCI::init() {
    if (base::Error err = Send(cmd::Reset{})) return err;

    cmd::ReadBDADDRRP bd;
    if (!Send(cmd::ReadBDADDR{}, bd)) {
        std::lock_guard lk(addrMu_);
        for (int i = 0; i < 6; ++i) addr_[i] = bd.BDADDR[5 - i];
    }
    cmd::ReadBufferSizeRP bs;
    if (!Send(cmd::ReadBufferSize{}, bs)) {
        bufCnt_ = bs.HCTotalNumACLDataPackets;
        bufSize_ = bs.HCACLDataPacketLength;
    }
    cmd::LEReadBufferSizeRP lbs;
    if (!Send(cmd::LEReadBufferSize{}, lbs) && lbs.HCTotalNumLEDataPackets != 0) {
        bufCnt_ = lbs.HCTotalNumLEDataPackets;
        bufSize_ = lbs.HCLEDataPacketLength;
    }
    cmd::LEReadAdvertisingChannelTxPowerRP tx;
    if (!Send(cmd::LEReadAdvertisingChannelTxPower{}, tx)) txPwrLv_ = tx.TransmitPowerLevel;
    (void)Send(cmd::LESetEventMask{.LEEventMask = 0x1F});
    (void)Send(cmd::SetEventMask{.EventMask = 0x3DBFF807FFFBFFFF});
    (void)Send(cmd::WriteLEHostSupport{.LESupportedHost = 1, .SimultaneousLEHost = 0});
    return Error();
}

void HCI::setAllowedCommands(std::size_t n) {
    n = std::min(n, kMaxCredits);
    while (chCmdBufs_.size() < n)
        if (chCmdBufs_.trySend(std::vector<uint8_t>(kCmdBufSize)) != base::SendResult::Ok) break;
}

base::Error HCI::Send(cmd::CommandRef c) { return Send(base::Context::background(), c); }

base::Error HCI::Send(cmd::CommandRef c, cmd::ReplyRef r) { return Send(base::Context::background(), c, r); }

base::Error HCI::Send(const base::Context& ctx, cmd::CommandRef c) {
    auto rep = exchange(ctx, c);
    if (!rep) return rep.error();
    if (!rep->empty() && (*rep)[0] != 0) return ErrCommand((*rep)[0]);
    return {};
}

base::Error HCI::Send(const base::Context& ctx, cmd::CommandRef c, cmd::ReplyRef r) {
    auto rep = exchange(ctx, c);
    if (!rep) return rep.error();
    if (!rep->empty() && (*rep)[0] != 0) return ErrCommand((*rep)[0]);
    return r.Unmarshal(*rep);
}

// The command lock for the whole exchange; waiting for it counts against
// the caller's context like the reply does.
base::Result<std::vector<uint8_t>> HCI::exchange(const base::Context& ctx, cmd::CommandRef c) {
    std::optional<int> token;
    switch (base::select({base::recvCase(cmdToken_, token), base::eventCase(ctx.done()), base::eventCase(done_)})) {
        case 1:
            return ctx.err().is(base::ErrDeadline()) ? ErrNoResponse() : ctx.err();
        case 2:
            return endCause();
    }
    struct Unlock {
        HCI& h;
        ~Unlock() { h.Unlock(); }
    } unlock{*this};
    return send(ctx, c);
}

base::Result<std::vector<uint8_t>> HCI::send(const base::Context& ctx, cmd::CommandRef c) {
    if (base::Error err = Error()) return err;
    std::shared_ptr<socket::Socket> p = socket();
    if (!p) return base::Error("hci: not started");
    const uint16_t op = c.OpCode();
    auto forget = [&] {
        std::lock_guard lk(muSent_);
        sent_.erase(op);
    };
    // The reader has ended: nothing will answer.
    auto ended = [&]() -> base::Error {
        forget();
        base::out("_");
        return endCause();
    };
    // The caller's time ran out: the controller did not answer in it.
    auto late = [&]() -> base::Error {
        forget();
        base::Error e = ctx.err();
        if (e && !e.is(base::ErrDeadline())) return e;
        stats_->cmdTimeouts.fetch_add(1, std::memory_order_relaxed);
        stats_->timeoutRun.fetch_add(1, std::memory_order_relaxed);
        return ErrNoResponse();
    };
    const std::optional<base::TimePoint> ctxDeadline = ctx.deadline();

    const int attempts = kAttempts;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        auto pk = std::make_shared<pkt>();
        std::vector<uint8_t> buf;
        if (attempt == 0) {
            std::optional<std::vector<uint8_t>> credit;
            switch (base::select({base::recvCase(chCmdBufs_, credit), base::eventCase(done_), base::eventCase(ctx.done())})) {
                case 1:
                    return ended();
                case 2:
                    return late();
            }
            if (!credit) return ended();
            buf = std::move(*credit);
        }
        buf.assign(kCmdBufSize, 0);

        auto n = cmd::Packet(c, buf);
        if (!n) {
            failAndClose(base::Error("hci: failed to marshal cmd"));
            return Error();
        }
        {
            std::lock_guard lk(muSent_);
            sent_[op] = pk;
        }
        auto w = p->Write(std::span<const uint8_t>(buf.data(), *n));
        if (!w || *w != *n) {
            forget();
            failAndClose(base::Error(!w ? "hci: failed to send cmd" : "hci: failed to send whole cmd pkt to hci socket"));
            return Error();
        }

        std::optional<std::vector<uint8_t>> rep;
        base::TimePoint by = base::Clock::now() + settings_.replyTimeout;
        if (ctxDeadline && *ctxDeadline < by) by = *ctxDeadline;
        int i = base::select({base::recvCase(pk->reply, rep), base::eventCase(done_), base::eventCase(ctx.done())}, by);
        if (i == 0 && rep) {
            forget();
            stats_->timeoutRun.store(0, std::memory_order_relaxed);
            return std::move(*rep);
        }
        if (i == 1) return ended();
        if (i == 2 || ctx.isDone() || (ctxDeadline && base::Clock::now() >= *ctxDeadline)) return late();
        stats_->cmdTimeouts.fetch_add(1, std::memory_order_relaxed);
        stats_->timeoutRun.fetch_add(1, std::memory_order_relaxed);
        int id = ID();
        if (attempt == attempts - 1) {
            forget();
            base::outf("\nhci: no response after {} retries: {}, id: {}", attempts, c.String(), id);
            return ErrNoResponse();
        }
        if (Verbose.load(std::memory_order_relaxed))
            base::outf("\n\thci-retrying({}): {}, id: {}", attempt + 1, c.String(), id);
    }
    return ErrNoResponse();
}

void HCI::startEnd(base::Error cause) {
    if (endStarted_.exchange(true)) return;
    // Not on the caller's thread: it may hold what the end's handlers take.
    // The caller may be in a packet's handling, under pushMu_.
    std::lock_guard lk(endMu_);
    reader_ = base::Thread([this, cause = std::move(cause)] {
        { std::lock_guard made(endMu_); }  // reader_ is set: the engine may end on this thread
        {
            std::lock_guard lk(pushMu_);
            ended_ = true;
        }
        endReader(cause);
    });
}

void HCI::controlIn(std::span<const uint8_t> p) {
    std::lock_guard lk(pushMu_);
    if (ended_) return;
    if (socket::Verbose.load(std::memory_order_relaxed))
        base::outf("Read  called anchor:\t{}-{:02d} {}\n", initBus_->Name(), initId_, base::hexLower(p));
    noteErr(handlePkt(std::make_shared<const std::vector<uint8_t>>(p.begin(), p.end())));
}

void HCI::endReader(const base::Error& rerr) {
    base::Error self;
    {
        std::lock_guard lk(errMu_);
        self = selfClosed_;
    }
    if (!rerr || rerr.is(base::ErrEOF()))
        setErr(base::ErrEOF());
    else
        setErr(base::Error(fmt::format("skt: {}", rerr.text())));
    if (self)
        reportReaderEnd(self);
    else if (!closedByOwner_)
        reportReaderEnd(rerr ? rerr : base::ErrEOF());
    // No event will end the links now.
    endAllConns();
    // Nor will reports come: the handler (which may hold its owner) goes,
    // and the line's reports for this anchor stay queued, as for any reader
    // that stopped, until the queue's room runs out.
    tapReports(false);
    auto last = takeAdvHandler();
    done_.set();
    // `last` may hold the last reference to this engine's owner: it goes
    // after the engine's last use, as the thread's final step.
}

void HCI::noteErr(const base::Error& err) {
    if (!err) return;
    if (IsMalformed(err)) {
        malformed_.fetch_add(1, std::memory_order_relaxed);
        stats_->badPackets.fetch_add(1, std::memory_order_relaxed);
    }
    if (!diag_->allow()) return;
    if (err.text().starts_with("unsupported vendor packet:"))
        logger()->error("skt: {}", err.text());
    else
        base::plogf("skt: {}", err.text());
}

void HCI::reportIn(std::span<const uint8_t> p) {
    // The same handling as the reader's; the advertisements keep the packet.
    noteErr(handlePkt(std::make_shared<const std::vector<uint8_t>>(p.begin(), p.end())));
}

void HCI::reportReaderEnd(const base::Error& cause) {
    const std::string who = initBus_ ? fmt::format("{}-{:02d}", initBus_->Name(), initId_) : fmt::format("anchor {}", initId_);
    base::outf("\n{}: anchor reader ended: {}\n", who, base::escapeControls(cause.text()));
    if (!initBus_) return;
    if (auto q = initBus_->ErrorOut()) {
        const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
        // Never waits: the line's other anchors may need the stream, and
        // the report is on standard output in any case.
        (void)q->trySend(socket::readerEndedLine(ms, initId_, cause.text()));
    }
}

base::Error HCI::handlePkt(const PacketBuf& pkt) {
    evt::Bytes b(*pkt);
    if (b.empty()) return Malformed("empty hci packet");
    evt::Bytes rest = b.subspan(1);
    switch (b[0]) {
        case 0x02:
            return handleACL(pkt, rest);
        case evt::kEventPacket:
            return handleEvt(pkt, rest);
        case cmd::kCommandPacket:
            return base::Error("unmanaged cmd: " + base::hexSpacedUpper(rest));
        case 0x03:
            return base::Error("unsupported sco packet: " + base::hexSpacedUpper(rest));
        case 0xFF:
            return base::Error("unsupported vendor packet: " + base::hexSpacedUpper(rest));
        default:
            return Malformed(fmt::format("invalid packet: 0x{:02X} {}", b[0], base::hexSpacedUpper(rest)));
    }
}

base::Error HCI::run(const std::array<Entry, 256>& table, uint8_t code, const PacketBuf& pkt, evt::Bytes params) {
    const Entry& e = table[code];
    if (params.size() < e.minLen)
        return Malformed(fmt::format("malformed event 0x{:02X}: need {} bytes, have {}", code, e.minLen, params.size()));
    return (this->*e.fn)(pkt, params);
}

base::Error HCI::handleEvt(const PacketBuf& pkt, evt::Bytes event) {
    if (event.size() < 2 || std::size_t(event[1]) + 2 != event.size())
        return Malformed("invalid event packet: " + base::hexSpacedUpper(event));
    const uint8_t code = event[0];
    evt::Bytes params = event.subspan(2);
    // What a handler finds wrong (a scan response whose advertisement was
    // missed, a peer's bad packet) costs that event alone, and the reader
    // logs it; the error state is kept for the anchor's transport.
    if (evth_[code].fn) return run(evth_, code, pkt, params);
    if (code == evt::kVendor) return {};
    return base::Error("unsupported event packet: " + base::hexSpacedUpper(event));
}

base::Error HCI::handleLEMeta(const PacketBuf& pkt, evt::Bytes p) {
    if (!subh_[p[0]].fn) return base::Error("unsupported LE event: " + base::hexSpacedUpper(p));
    return run(subh_, p[0], pkt, p);
}

base::Error HCI::handleCommandComplete(const PacketBuf&, evt::Bytes p) {
    evt::CommandComplete e(p);
    setAllowedCommands(*e.NumHCICommandPackets());
    const uint16_t op = *e.CommandOpcode();
    if (op == 0) return {};
    std::shared_ptr<pkt> pk;
    {
        std::lock_guard lk(muSent_);
        auto it = sent_.find(op);
        if (it == sent_.end()) return base::Error("can't find the cmd for CommandCompleteEP: " + base::hexSpacedUpper(p));
        pk = it->second;
    }
    auto rp = *e.ReturnParameters();
    // Never waits: a reply nobody waits for any more is dropped.
    (void)pk->reply.trySend(std::vector<uint8_t>(rp.begin(), rp.end()));
    return {};
}

base::Error HCI::handleCommandStatus(const PacketBuf&, evt::Bytes p) {
    evt::CommandStatus e(p);
    setAllowedCommands(*e.NumHCICommandPackets());
    const uint16_t op = *e.CommandOpcode();
    std::shared_ptr<pkt> pk;
    {
        std::lock_guard lk(muSent_);
        auto it = sent_.find(op);
        if (it == sent_.end()) return base::Error("can't find the cmd for CommandStatusEP: " + base::hexSpacedUpper(p));
        pk = it->second;
    }
    (void)pk->reply.trySend(std::vector<uint8_t>{*e.Status()});
    return {};
}

base::Error HCI::handleLEConnectionUpdateComplete(const PacketBuf&, evt::Bytes) { return {}; }

}  // namespace ble::hci
