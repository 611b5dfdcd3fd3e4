#include "ble/hci/socket/socket.h"

#include <cstring>

#include "base/log.h"
#include "base/select.h"
#include "base/text.h"

namespace ble::hci::socket {

std::atomic<bool> Verbose{false};

Socket::Socket(int id, std::shared_ptr<AnchorBus> bus) : fd_(id), bus_(std::move(bus)) {}

std::unique_ptr<Socket> NewSocket(int id, std::shared_ptr<AnchorBus> bus) {
    return std::make_unique<Socket>(id, std::move(bus));
}

base::Result<std::size_t> Socket::Read(std::span<uint8_t> p) {
    std::lock_guard lk(rmu_);
    if (closed_.isSet()) return base::ErrEOF();
    auto q = bus_->PayloadGet(channel());
    if (!q) return base::Error(fmt::format("no payload queue for anchor {} on line {}", fd_, bus_->Name()));
    std::optional<Payload> pl = q->tryRecv();
    if (!pl) {
        // Cases are tried in order: a reply or data packet before a report.
        // Reports that the line's scan worker takes are not ours to wait for.
        int i = q->hasSink() ? base::select({base::eventCase(closed_), base::recvCase(q->control(), pl)})
                             : base::select({base::eventCase(closed_), base::recvCase(q->control(), pl),
                                             base::recvCase(q->reports(), pl)});
        if (i == 0) return base::ErrEOF();
        // The queue is closed only when the bus replaced or dropped its
        // connection: an end of stream the engine did not ask for.
        if (!pl) return base::Error::wrap("line connection closed", base::ErrEOF());
    }
    if (Verbose.load(std::memory_order_relaxed))
        base::outf("Read  called anchor:\t{} {}\n", base::anchorLongID(bus_->Name(), fd_), base::hexLower(*pl));
    std::size_t n = std::min(p.size(), pl->size());
    if (n) std::memcpy(p.data(), pl->data(), n);
    return n;
}

base::Result<std::size_t> Socket::Write(std::span<const uint8_t> p) {
    std::lock_guard lk(wmu_);
    auto q = bus_->FramePut();
    if (!q) return base::Error(fmt::format("line {} is not connected", bus_->Name()));
    const uint8_t ch = channel(), typ = kTypHci;
    // Taken before it goes, so that its reply never comes ahead of it in a trace.
    bus_->CaptureOf(fd_).record(CaptureDir::Sent, p, false);
    if (!q->send(ryx::RyxData::make({&ch, 1}, {&typ, 1}, p))) return base::ErrClosed();
    if (Verbose.load(std::memory_order_relaxed))
        base::outf("Write called anchor:\t{} {}\n", base::anchorLongID(bus_->Name(), fd_), base::hexLower(p));
    return p.size();
}

base::Error Socket::Close() {
    closed_.set();
    static constexpr uint8_t kReadBdAddr[] = {0x01, 0x09, 0x10, 0x00};
    (void)Write(kReadBdAddr);
    return {};
}

}  // namespace ble::hci::socket
