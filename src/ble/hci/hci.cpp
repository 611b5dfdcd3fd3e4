#include "ble/hci/hci.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstring>

#include "base/log.h"
#include "base/select.h"
#include "base/text.h"
#include "base/wallclock.h"
#include "ble/hci/cmd/err_command.h"
#include "ble/hci/socket/socket.h"

namespace ble::hci {

std::atomic<bool> Verbose{false};
void (*HealthReport)(const std::string& text) = nullptr;

std::shared_ptr<spdlog::logger> logger() {
    static const std::shared_ptr<spdlog::logger> l = base::logger("hci");
    return l;
}

// The sentinel is bound to a function-local static, so it is set up on first use and does not
// depend on the order in which source files initialise their globals.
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

// The kind of error lives in the code's domain, not in the text, so the wording may change freely;
// noteErr counts a packet as bad by that domain alone.
base::Error Malformed(std::string text) { return base::Error(std::move(text), base::ErrorCode{kMalformedDomain, 1}); }

bool IsMalformed(const base::Error& e) { return e.code(kMalformedDomain).has_value(); }

HCI::HCI(Settings s) : settings_(std::move(s)) {
    (void)dialToken_.trySend(1);
}

// Holds the engine weakly, so a sink left on the queue does not keep it alive. Each call locks the
// pointer for its own duration, so the engine cannot be destroyed in the middle of a packet.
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
    } else {
        tapQueue_->dropSink(tap_);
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

// The engine is made inside a shared_ptr because ReportTap needs weak_from_this; Init falls back
// to a reader thread for an engine that has no such owner. Nothing is opened here.
base::Result<std::shared_ptr<HCI>> NewHCI(std::span<const ble::Option> opts, Settings s) {
    auto h = std::make_shared<HCI>(std::move(s));
    if (base::Error err = h->Option(opts)) return base::Error::wrap("can't set options", err);
    return h;
}

// Empty options are skipped. Those applied before a failing one stay in force.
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

// Returns a copy, so callers can send from it without holding paramsMu_ during a slow exchange.
Params HCI::params() const {
    std::shared_lock lk(paramsMu_);
    return params_;
}

std::shared_ptr<Pool> HCI::pool() const {
    std::shared_lock lk(paramsMu_);
    return pool_;
}

std::size_t HCI::Pending() const {
    return cmds_.pending();
}

std::size_t HCI::Links() const { return links_->count.load(std::memory_order_relaxed); }

// Buffers taken from the pool: with 7 in total and 5 available the result is 2. Before Init has
// made the pool it is 0.
std::size_t HCI::AclBuffersInUse() const {
    auto p = pool();
    return p ? p->count() - p->available() : 0;
}

std::array<uint8_t, 6> HCI::Addr() const {
    std::shared_lock lk(paramsMu_);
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
    std::lock_guard lk(errMu_);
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
    air_ = std::make_shared<base::RateLimit>("anchor " + base::anchorLongID(initBus_->Name(), initId_));
    worker_.setName("hci " + base::anchorLongID(initBus_->Name(), initId_));
    {
        std::lock_guard lk(errMu_);
        skt_ = p;
    }
    cmds_.allow(1);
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
        std::unique_lock lk(paramsMu_);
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
        std::unique_lock lk(paramsMu_);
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

void HCI::startEnd(base::Error cause) {
    if (endStarted_.exchange(true)) return;
    // Not on the caller's thread: it may hold what the end's handlers take.
    // The caller may be in a packet's handling, on the line's reader.
    std::lock_guard lk(errMu_);
    reader_ = base::Thread("hci end", [this, cause = std::move(cause)] {
        { std::lock_guard made(errMu_); }  // reader_ is set: the engine may end on this thread
        endReader(cause);
    });
}

void HCI::endReader(const base::Error& rerr) {
    base::Error self;
    {
        std::lock_guard lk(errMu_);
        self = selfClosed_;
    }
    // No error and end of input are both stored as ErrEOF; anything else gets the "skt: " prefix.
    // This happens before done_ fires, so that a released sender finds a cause.
    if (!rerr || rerr.is(base::ErrEOF()))
        setErr(base::ErrEOF());
    else
        setErr(base::Error(fmt::format("skt: {}", rerr.text())));
    // The engine's own reason for closing goes ahead of the read error that the close produced.
    // Without one, an end the owner asked for stays silent.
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

void HCI::reportReaderEnd(const base::Error& cause) {
    const std::string who = initBus_ ? base::anchorLongID(initBus_->Name(), initId_) : fmt::format("anchor {}", initId_);
    base::outf("\n{}: anchor reader ended: {}\n", who, base::escapeControls(cause.text()));
    // Not on the error stream: that carries only what the anchors send.
    if (HealthReport) HealthReport(fmt::format("Anchor: {} reader ended: {}", who, base::escapeControls(cause.text())));
}

}  // namespace ble::hci
