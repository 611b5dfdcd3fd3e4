#include "ble/hci/socket/bus.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <asio.hpp>
#include <chrono>
#include <thread>

#include "base/event.h"
#include "base/log.h"
#include "base/text.h"
#include "base/wallclock.h"

namespace ble::hci::socket {

struct AnchorBus::Link {
    asio::io_context io;
    std::unique_ptr<asio::ip::tcp::socket> tcp;
    std::unique_ptr<asio::ip::udp::socket> udp;
    std::atomic<bool> connected{false};
    std::atomic<bool> stopping{false};
    // The reader's own: the last read's size and whether it held reports alone.
    std::size_t lastRead = 0;
    bool reportsOnly = false;
    PayloadMap queues;
    // What others hand the reader to run (the engines' tables are its own).
    const std::shared_ptr<ReaderJobs> jobs = std::make_shared<ReaderJobs>();
    bool boundJobs = false;  // the reader's
    // Whether the scan path takes reports during the current read.
    ScanRoom room;
    std::shared_ptr<ryx::FrameChan> framePut;
    std::shared_ptr<ErrChan> errChan;
    // Fired when the last task let go of the link.
    std::shared_ptr<base::Event> gone = std::make_shared<base::Event>();
    // Fired when the reader ended; the first cause set is kept.
    base::Event lost;
    std::mutex causeMu;
    std::string cause;
    void setCause(std::string c) {
        std::lock_guard lk(causeMu);
        if (cause.empty()) cause = std::move(c);
    }
    std::string causeText() {
        std::lock_guard lk(causeMu);
        return cause;
    }
    ~Link() { gone->set(); }

    int fd() { return tcp ? tcp->native_handle() : udp->native_handle(); }
    // Safe from any thread: wakes a blocked read and fails later writes.
    void shutdownSocket() { ::shutdown(fd(), SHUT_RDWR); }

    // The reader's next read. While nothing comes it waits on the socket and
    // its jobs together, running jobs as they come; the jobs queued when the
    // read returns run before its packets are handled, so a command's book
    // entry, posted before the command was written, is always in place for
    // the reply.
    base::Result<std::size_t> read(std::span<uint8_t> buf) {
        if (!boundJobs) {
            jobs->bind();
            boundJobs = true;
        }
        const int s = fd();
        for (;;) {
            const ssize_t r = ::recv(s, buf.data(), buf.size(), MSG_DONTWAIT);
            if (r > 0 || (r == 0 && udp)) {
                jobs->run();
                return std::size_t(r);
            }
            const int err = r == 0 ? 0 : errno;
            if (r < 0 && err == EINTR) continue;
            if (r < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
                jobs->run();
                pollfd fds[2] = {{s, POLLIN, 0}, {jobs->fd(), POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0 && errno != EINTR)
                    return readError(asio::error_code(errno, asio::system_category()));
                continue;
            }
            return readError(r == 0 ? asio::error_code(asio::error::eof)
                                    : asio::error_code(err, asio::system_category()));
        }
    }
    base::Error readError(const asio::error_code& ec) {
        std::string why = ec == asio::error::eof ? "closed by the bridge" : base::lowerFirst(ec.message());
        setCause(why);
        return base::Error(why);
    }

    // Ends the link's tasks for good (bus destroyed or replaced).
    void stop() {
        stopping = true;
        shutdownSocket();
        framePut->close();
        for (auto& q : queues)
            if (q) q->close();
    }
};

namespace {

// After a short read of reports alone over TCP, the line reader lets the
// bridge's next events gather for this long, so that they come as one read:
// at moderate rates one read, one batch, one stream item and one write
// then serve many reports instead of each event's few (the wake-ups cost
// more than the reports). A read with anything else (a reply may be
// awaited), or a long one (the reader is behind), is followed at once by the
// next. A reply that comes during the pause waits for its end.
constexpr auto kGather = std::chrono::milliseconds(1);
constexpr std::size_t kGatherBelow = 4096;

using base::lowerFirst;

base::Error dialError(std::string_view net, const std::string& url, const std::string& why) {
    return base::Error(fmt::format("dial {} {}: {}", net, url, lowerFirst(why)));
}

// "host:port", host possibly in brackets; an empty host means this machine.
bool splitHostPort(const std::string& url, std::string& host, std::string& port) {
    auto pos = url.rfind(':');
    if (pos == std::string::npos) return false;
    host = url.substr(0, pos);
    port = url.substr(pos + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) host = "127.0.0.1";
    return !port.empty();
}

// A bridge that vanishes without closing (power cut, cable pulled) is noticed
// within about half a minute, so the line can be reconnected.
void keepAlive(int fd) {
    int on = 1, idle = 10, intvl = 5, cnt = 3;
    (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
}

// "boot", as a bridge sends it after opening a controller; a line end is allowed.
bool isBootText(std::span<const uint8_t> p) {
    std::string_view t(reinterpret_cast<const char*>(p.data()), p.size());
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
    return t == "boot";
}

}  // namespace

std::string anchorSaysLine(int64_t ms, uint8_t ch, std::span<const uint8_t> text) {
    return fmt::format("{}: Anchor: {:2d} says: {}\n", ms, ch / 5,
                       base::escapeControls(std::string_view(reinterpret_cast<const char*>(text.data()), text.size())));
}

std::string readerEndedLine(int64_t ms, int anchor, std::string_view cause) {
    return fmt::format("{}: Anchor: {:2d} reader ended: {}\n", ms, anchor, base::escapeControls(cause));
}

std::string unexpectedLine(int64_t ms, std::span<const uint8_t> ch, std::span<const uint8_t> typ,
                           std::span<const uint8_t> payload) {
    return fmt::format("{}: Unexpected ryx-packet: ch: {}, typ: {} payload: {}\n", ms, base::hexLower(ch),
                       base::hexLower(typ), base::hexSpacedLower(payload));
}

namespace {

// Out of the report path, so that it stays as small as it was.
[[gnu::noinline]] void putControl(AnchorQueue& q, ryx::View p, AnchorStats* a, base::RateLimit* diag,
                                  std::string_view line, uint8_t ch) {
    const bool wasStalled = q.stalled();
    if (q.putControl(p) == AnchorQueue::Put::Lost && a)
        a->stallDrops.fetch_add(1, std::memory_order_relaxed);
    if (q.stalled() == wasStalled || (diag && !diag->allow())) return;
    const std::string who = line.empty() ? fmt::format("anchor {}", ch / 5) : base::anchorLongID(line, ch / 5);
    if (wasStalled)
        base::plogf("{}: anchor reader takes its packets again", who);
    else
        base::plogf("{}: anchor reader stalled: its replies and events are dropped until it reads again", who);
}

// Out of the report path too: while no capture runs it costs one load.
[[gnu::noinline]] void captureIn(Capture& c, std::span<const uint8_t> p) {
    c.record(CaptureDir::Received, p, isAdvReport(p));
}

}  // namespace

void dispatchFrame(const ryx::RyxView& f, const PayloadMap& queues, ErrChan& errChan, base::RateLimit* diag,
                   LineStats* stats, std::string_view line, ScanRoom* room) {
    const uint8_t typ = f.Typ[0];
    if (typ == kTypHci) {
        const uint8_t ch = f.Ch[0];
        AnchorStats* a = nullptr;
        if (stats && ch > 1 && (ch - 1) % 5 == 0 && (ch - 1) / 5 <= 20) {
            a = &stats->anchors[(ch - 1) / 5];
            a->frames.fetch_add(1, std::memory_order_relaxed);
            Capture& c = stats->captures[(ch - 1) / 5];
            if (c.on()) [[unlikely]]
                captureIn(c, f.Payload);
        }
        const auto& q = queues[ch];
        if (!q) return;
        // The scan path: one test of a few bytes, then the sink (while the
        // scan path has room) or the queue.
        if (isAdvReport(f.Payload)) {
            const bool noRoom = q->hasSink() && room && !room->open();
            if ((noRoom || q->putReport(f.Payload) == AnchorQueue::Put::Dropped) && a)
                a->payloadDrops.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        putControl(*q, ryx::View(f.Payload), a, diag, line, ch);
    } else if (typ == kTypError) {
        const uint8_t ch = f.Ch[0];
        if (stats && isBootText(f.Payload) && ch > 1 && (ch - 1) % 5 == 0 && (ch - 1) / 5 <= 20) {
            // The boot that opens every connection comes before the anchor is
            // set up; only a later one means its controller started afresh.
            const int n = (ch - 1) / 5;
            AnchorStats& a = stats->anchors[std::size_t(n)];
            if (a.state.load(std::memory_order_relaxed) == AnchorState::Ready) {
                a.lateBoots.fetch_add(1, std::memory_order_relaxed);
                (void)stats->booted.trySend(n);
            }
        }
        errChan.send(anchorSaysLine(base::unixMillis(), ch, f.Payload));
    } else if (!diag || diag->allow()) {
        errChan.send(unexpectedLine(base::unixMillis(), f.Ch, f.Typ, f.Payload));
    }
}

AnchorBus::AnchorBus(std::string name, std::string url, int anchors)
    : name_(std::move(name)),
      url_(std::move(url)),
      anchors_(anchors),
      diag_(std::make_shared<base::RateLimit>("line " + name_)) {
    for (int n = 1; n <= 20; ++n) stats_->captures[std::size_t(n)].setName(fmt::format("{}-{:02d}", name_, n));
}

AnchorBus::~AnchorBus() {
    if (!link_) return;
    link_->stop();
    auto gone = link_->gone;
    link_.reset();
    // The tasks end within moments of the shutdown; waiting keeps them from
    // outliving their owner. Only a stalled error stream can hold the
    // reader longer, and then it is left behind.
    gone->waitFor(std::chrono::seconds(2));
}

std::shared_ptr<AnchorBus> NewAnchorBus(std::string name, std::string url, int anchors) {
    return std::make_shared<AnchorBus>(std::move(name), std::move(url), anchors);
}

void AnchorBus::SetScanRoom(std::function<bool()> room) {
    std::lock_guard lk(mu_);
    scanRoom_ = std::move(room);
}

std::function<bool()> AnchorBus::scanRoom() const {
    std::lock_guard lk(mu_);
    return scanRoom_;
}

std::shared_ptr<AnchorBus::Link> AnchorBus::link() const {
    std::lock_guard lk(mu_);
    return link_;
}

bool AnchorBus::Connected() const {
    auto l = link();
    return l && l->connected;
}

std::shared_ptr<AnchorQueue> AnchorBus::PayloadGet(uint8_t ch) const {
    auto l = link();
    return l ? l->queues[ch] : nullptr;
}

std::shared_ptr<ryx::FrameChan> AnchorBus::FramePut() const {
    auto l = link();
    return l ? l->framePut : nullptr;
}

std::shared_ptr<ErrChan> AnchorBus::ErrorOut() const {
    auto l = link();
    return l ? l->errChan : nullptr;
}

std::shared_ptr<base::Event> AnchorBus::Lost() const {
    auto l = link();
    return l ? std::shared_ptr<base::Event>(l, &l->lost) : nullptr;
}

std::string AnchorBus::LostCause() const {
    auto l = link();
    if (!l) return "not connected";
    return l->lost.isSet() ? l->causeText() : std::string();
}

void AnchorBus::Disconnect() {
    if (auto l = link()) {
        l->setCause("disconnected");
        l->stop();
    }
}

base::Error AnchorBus::AnchorBusInit(bool udp, std::shared_ptr<ErrChan> errChan) {
    ryx::ErrorVerbose = true;
    const std::string_view net = udp ? "udp" : "tcp";
    std::string host, port;
    if (!splitHostPort(url_, host, port)) return dialError(net, url_, "missing port in address");

    auto link = std::make_shared<Link>();
    link->errChan = std::move(errChan);
    asio::error_code ec;
    if (udp) {
        asio::ip::udp::resolver res(link->io);
        auto eps = res.resolve(host, port, ec);
        if (ec) return dialError(net, url_, ec.message());
        link->udp = std::make_unique<asio::ip::udp::socket>(link->io);
        asio::connect(*link->udp, eps, ec);
        if (ec) return dialError(net, url_, ec.message());
        base::outf("udp://{} \n", url_);
    } else {
        asio::ip::tcp::resolver res(link->io);
        auto eps = res.resolve(host, port, ec);
        if (ec) return dialError(net, url_, ec.message());
        link->tcp = std::make_unique<asio::ip::tcp::socket>(link->io);
        asio::connect(*link->tcp, eps, ec);
        if (ec) return dialError(net, url_, ec.message());
        link->tcp->set_option(asio::ip::tcp::no_delay(true), ec);
        keepAlive(link->tcp->native_handle());
        base::outf("tcp://{} \n", url_);
    }

    // The tasks hold the link; it is freed once the last of them ends.
    Link* raw = link.get();
    link->framePut = ryx::PutData(
        [link](ryx::View b) -> base::Error {
            if (link->stopping) return base::ErrClosed();
            asio::error_code ec;
            if (link->tcp)
                asio::write(*link->tcp, asio::buffer(b.data(), b.size()), ec);
            else
                link->udp->send(asio::buffer(b.data(), b.size()), 0, ec);
            if (ec && link->stopping) return base::ErrClosed();
            if (ec) return base::Error(fmt::format("write {}: {}", link->tcp ? "tcp" : "udp", lowerFirst(ec.message())));
            return {};
        },
        // A dead link ends its reader too, so the line shows as not connected.
        [raw](const base::Error& e) {
            raw->setCause(e.text());
            raw->shutdownSocket();
        });
    for (int n = 1; n <= anchors_ && channelOf(n) < link->queues.size(); ++n)
        link->queues[channelOf(n)] = std::make_shared<AnchorQueue>(stallWait_.load(), link->jobs);
    link->room = ScanRoom(scanRoom());

    link->connected = true;
    // The reader task sorts each frame as it is decoded: a separate
    // dispatcher would cost a task switch per frame.
    ryx::ReadFrames(
        [link, raw](std::span<uint8_t> buf) -> base::Result<std::size_t> {
            if (raw->tcp && raw->reportsOnly && raw->lastRead < kGatherBelow) std::this_thread::sleep_for(kGather);
            raw->reportsOnly = true;
            raw->room.next();
            auto n = raw->read(buf);
            if (!n) return n;
            if (raw->stopping) return base::ErrClosed();
            raw->lastRead = *n;
            return n;
        },
        [raw, diag = diag_, stats = stats_, name = name_](const ryx::RyxView& f) {
            if (raw->stopping) return false;
            if (f.Typ[0] != kTypHci || !isAdvReport(f.Payload)) raw->reportsOnly = false;
            dispatchFrame(f, raw->queues, *raw->errChan, diag.get(), stats.get(), name, &raw->room);
            return true;
        },
        [link] {
            // Nobody runs the engines' jobs any more: those queued run now.
            link->jobs->close();
            if (!link->stopping) base::plog("client connection closed!");
            link->connected = false;
            link->setCause("closed");
            link->lost.set();
        },
        diag_);
    std::shared_ptr<Link> old;
    {
        std::lock_guard lk(mu_);
        old = std::exchange(link_, link);
    }
    if (old) old->stop();
    return {};
}

}  // namespace ble::hci::socket
