// One LE connection: its data path (fragmenting out, reassembling in) and
// its end.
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


Conn::Conn(std::weak_ptr<HCI> h, const Params& p, std::shared_ptr<Pool> pool, std::shared_ptr<base::RateLimit> diag)
    : hci_(std::move(h)),
      p_(p),
      diag_(diag ? std::move(diag) : std::make_shared<base::RateLimit>("link")),
      ctx_(base::Context::background()),
      tx_(std::move(pool)) {}

// Does nothing when the link has already ended, since end() acts once.
Conn::~Conn() { end(); }

// Returns a copy made under the lock, so a later SetContext does not affect a caller that already
// has one.
base::Context Conn::Context() const {
    std::lock_guard lk(ctxMu_);
    return ctx_;
}

void Conn::SetContext(base::Context ctx) {
    std::lock_guard lk(ctxMu_);
    ctx_ = std::move(ctx);
}

// Both limits move together; the MPS is the one reassemble compares with the length of an ATT
// frame.
void Conn::SetRxMTU(int mtu) {
    rxMTU_.store(mtu);
    rxMPS_.store(mtu);
}

AddrPtr Conn::LocalAddr() const { return std::make_shared<HwAddr>(p_.local); }
AddrPtr Conn::RemoteAddr() const { return std::make_shared<HwAddr>(p_.peer); }

// Waits for one ATT frame and returns it whole, never joined with the next. A frame too long for b
// has already left the queue by then, so a retry with a larger buffer gets the following frame.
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

// Takes one ACL packet and returns a frame once it is complete. A frame of length 50 whose first
// fragment has 23 data bytes leaves 23 - 4 = 19 bytes of payload and 31 missing; a fragment of 27
// leaves 4, and a last one of 4 completes it. An empty result means either that more is needed or
// that input has failed.
std::optional<Frame> Conn::reassemble(const PacketBuf& pkt, std::span<const uint8_t> acl) {
    if (inputFailed_) return std::nullopt;
    // The boundary flag is in bits 4 and 5 of the second header byte: handle field 0x2040 arrives
    // as 40 20 and gives 2.
    const uint8_t pb = (acl[1] >> 4) & 0x3;
    std::span<const uint8_t> data = acl.subspan(4);
    // ATT frames are kept whole. On other channels at most kOtherFrameKeep bytes are stored, so a
    // large claimed length does not cost that much memory.
    auto keep = [&](std::size_t claimed) { return partCid_ == kCidAtt ? claimed : std::min(claimed, kOtherFrameKeep); };

    if (pb == kFlagContinuing) {
        if (!collecting_) {
            failInput(base::Error::wrap("continuing fragment without a first one", ErrUnexpectedEOF()));
            return std::nullopt;
        }
        // What is stored and what is awaited are counted apart: bytes beyond the limit are dropped
        // but still count towards the end of the frame.
        const std::size_t want = keep(partClaimed_);
        if (part_.size() < want)
            part_.insert(part_.end(), data.begin(), data.begin() + std::ptrdiff_t(std::min(data.size(), want - part_.size())));
        // The minimum stops the unsigned count from wrapping when a fragment brings more than was
        // missing.
        partWant_ -= std::min(partWant_, data.size());
        if (partWant_ > 0) return std::nullopt;
        collecting_ = false;
        // Built before part_ is moved away, because it needs its size. It carries both the stored
        // length and the claimed one, so a handler can see that a frame was cut.
        Frame f{partCid_, nullptr, 0, part_.size(), partClaimed_};
        f.buf = std::make_shared<const std::vector<uint8_t>>(std::move(part_));
        part_ = {};
        return f;
    }

    // A new start while a frame is still open means that the rest of the old one was lost.
    if (collecting_) {
        failInput(base::Error::wrap("first fragment before the last frame was whole", ErrUnexpectedEOF()));
        return std::nullopt;
    }
    // The length and channel must both be in the first fragment; a header split over two fragments
    // is refused.
    if (data.size() < 4) {
        failInput(base::Error::wrap("fragment too short for its L2CAP header", ErrUnexpectedEOF()));
        return std::nullopt;
    }
    const std::size_t L = base::le16(data.data());
    partCid_ = base::le16(data.data() + 2);
    // The limit applies to ATT alone, as frames of other channels are bounded by keep.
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
    // Counts against the claimed length, not the stored one, or a shortened frame would seem
    // complete too early.
    partWant_ = L - data.size();
    const std::size_t want = keep(L);
    // Capped, so that a header claiming up to 65535 bytes cannot reserve that much by itself; the
    // vector grows as data really arrives.
    part_.reserve(std::min(want, std::size_t(kSigRxMTU + 4)));
    part_.assign(data.begin(), data.begin() + std::ptrdiff_t(std::min(data.size(), want)));
    return std::nullopt;
}

// Must not wait for a slow reader, so a full queue fails the input instead of blocking the caller.
// A queue that is already closed drops the frame quietly.
void Conn::deliver(Frame f) {
    if (inputFailed_) return;
    if (inPDU_.trySend(std::move(f)) == base::SendResult::Full)
        failInput(base::Error(fmt::format("{} ATT frames wait unread", kInPduCap)));
}

// May be called from several places; the exchange lets just the first caller through. ending_ is
// set before anything is closed, so a writer woken by tx_.End() finds it already true.
void Conn::end() {
    if (ending_.exchange(true)) return;
    if (p_.role == kRoleCentral) chDone_.set();
    inPDU_.close();
    tx_.End();
    // Last: a waiter on Ended sees every effect of the end.
    ended_.set();
}

}  // namespace ble::hci
