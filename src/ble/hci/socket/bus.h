// AnchorBus: one line, i.e. one TCP connection or connected UDP socket to a
// serial bridge with up to 20 anchors behind it. Runs the ryx writer task and
// a reader task that sorts incoming frames as it decodes them: HCI payloads
// (type 0x15) go to the anchor's payload queue, anchor texts (0x7F) and
// anything else become lines on the error stream.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/ratelimit.h"
#include "ryx/ryx.h"

namespace ble::hci::socket {

using Payload = std::vector<uint8_t>;
using PayloadChan = base::Chan<Payload>;
using ErrChan = base::Chan<std::string>;
// Payload queues by channel byte; unused channels hold null.
using PayloadMap = std::array<std::shared_ptr<PayloadChan>, 256>;

inline constexpr std::size_t kPayloadCap = 200;
inline constexpr uint8_t kTypHci = ryx::kTypHci;
inline constexpr uint8_t kTypError = ryx::kTypError;

// Anchor N owns channel byte 5*N + 1.
inline constexpr uint8_t channelOf(int anchor) { return static_cast<uint8_t>(5 * anchor + 1); }

class AnchorBus {
public:
    AnchorBus(std::string name, std::string url, int anchors);
    // Shuts the connection down and waits (briefly) for the tasks to end.
    ~AnchorBus();
    AnchorBus(const AnchorBus&) = delete;
    AnchorBus& operator=(const AnchorBus&) = delete;

    const std::string& Name() const { return name_; }
    const std::string& Url() const { return url_; }
    int Anchors() const { return anchors_; }

    // Opens the connection ("host:port"; UDP when `udp`) and starts the
    // tasks. Error lines go to `errChan`, waiting while it is full. Calling it
    // again on a bus that is not connected opens a new connection with new
    // queues; the old queues are closed.
    base::Error AnchorBusInit(bool udp, std::shared_ptr<ErrChan> errChan);

    // True from a successful AnchorBusInit until the bridge closes the connection.
    bool Connected() const;

    // The payload queue of the anchor on channel byte `ch`; null when there is
    // none (channel of no anchor, or the bus was never connected).
    std::shared_ptr<PayloadChan> PayloadGet(uint8_t ch) const;
    // The writer task's queue (capacity 10); null before AnchorBusInit.
    std::shared_ptr<ryx::FrameChan> FramePut() const;
    // The error-stream queue of the current connection; null before AnchorBusInit.
    std::shared_ptr<ErrChan> ErrorOut() const;

    // The line's budget for diagnostics about bad input (bad frames,
    // unexpected frames, packets its anchors reject): a garbage bridge costs
    // a few lines a second, not the gateway's output.
    const std::shared_ptr<base::RateLimit>& Diag() const { return diag_; }

    struct Link;

private:
    std::shared_ptr<Link> link() const;

    const std::string name_;
    const std::string url_;
    const int anchors_;
    const std::shared_ptr<base::RateLimit> diag_;
    mutable std::mutex mu_;
    std::shared_ptr<Link> link_;
};

std::shared_ptr<AnchorBus> NewAnchorBus(std::string name, std::string url, int anchors);

// Sorts one incoming frame (the reader task's step): HCI payloads to their
// queue (dropped when the channel has none or the queue is full), everything
// else as a line on `errChan`. Lines about unexpected frames pass through
// `diag` when one is given.
void dispatchFrame(const ryx::RyxView& f, const PayloadMap& queues, ErrChan& errChan,
                   base::RateLimit* diag = nullptr);

// The error-stream lines, with the time in milliseconds since the epoch.
// Control bytes of an anchor's text are escaped, so one message is one line.
std::string anchorSaysLine(int64_t ms, uint8_t ch, std::span<const uint8_t> text);
// An anchor whose reader ended by itself (not closed by its owner).
std::string readerEndedLine(int64_t ms, int anchor, std::string_view cause);
std::string unexpectedLine(int64_t ms, std::span<const uint8_t> ch, std::span<const uint8_t> typ,
                           std::span<const uint8_t> payload);

}  // namespace ble::hci::socket
