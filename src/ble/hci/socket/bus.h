// AnchorBus: one line, i.e. one TCP connection or connected UDP socket to a
// serial bridge with up to 20 anchors behind it. Runs the ryx writer task and
// a reader task that sorts incoming frames as it decodes them: HCI payloads
// (type 0x15) go to the anchor's queues, anchor texts (0x7F) and anything
// else become lines on the error stream.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/event.h"
#include "base/error.h"
#include "base/ratelimit.h"
#include "ble/hci/heard.h"
#include "ble/hci/socket/capture.h"
#include "ble/hci/socket/queue.h"
#include "ryx/ryx.h"

namespace ble::hci::socket {

using ErrChan = base::Chan<std::string>;
inline constexpr uint8_t kTypHci = ryx::kTypHci;
inline constexpr uint8_t kTypError = ryx::kTypError;

// Queues by channel byte; unused channels hold null.
using PayloadMap = std::array<std::shared_ptr<AnchorQueue>, 256>;

// Health of one anchor, kept by its line for the life of the gateway
// (across reconnects and recoveries). Relaxed atomics: the scan path takes
// no lock for them, and readers want figures, not a consistent snapshot.
enum class AnchorState : int { Down = 0, SettingUp, Ready, Recovering, Failed };

struct AnchorStats {
    std::atomic<uint64_t> frames{0};        // HCI packets from the anchor
    std::atomic<uint64_t> payloadDrops{0};  // of them, advertising reports dropped: queue full
    std::atomic<uint64_t> stallDrops{0};    // other packets dropped: the anchor's reader stalled
    std::atomic<uint64_t> reports{0};       // advertising reports received
    std::atomic<uint64_t> records{0};       // scan records produced from them
    std::atomic<uint64_t> badPackets{0};    // malformed packets dropped
    std::atomic<uint64_t> cmdTimeouts{0};   // command attempts that got no reply
    std::atomic<uint64_t> jobDrops{0};      // answers to peers' frames dropped: too many waited
    std::atomic<uint32_t> timeoutRun{0};    // of them, in a row (a reply resets it)
    std::atomic<uint64_t> recoveries{0};
    // "boot" texts while the anchor was ready: its controller restarted
    // (reset, or replaced) behind the bridge and has lost its settings.
    std::atomic<uint64_t> lateBoots{0};
    std::atomic<int64_t> lastReport{0};     // steady clock, ns since its epoch; 0: none yet
    std::atomic<AnchorState> state{AnchorState::Down};

    void sawReport(int64_t steadyNs) {
        reports.fetch_add(1, std::memory_order_relaxed);
        lastReport.store(steadyNs, std::memory_order_relaxed);
    }
};

struct LineStats {
    std::atomic<uint64_t> losses{0};      // connection lost or failed
    std::atomic<uint64_t> reconnects{0};  // connected again after a loss
    std::array<AnchorStats, 21> anchors;  // by anchor number; slot 0 unused
    std::array<Capture, 21> captures;     // by anchor number, as anchors
    HeardAddrTypes heard;                 // what the line's anchors heard
    // Anchor numbers of late boots, to wake the line's keeper; a full
    // channel loses only the wake-up, the counts above stay.
    base::Chan<int> booted{64};
};

// Whether the scan path has room for more records, asked by the line's
// reader once per read, at the read's first report for a report sink: while
// it has none, the reports for sinks are dropped and counted like those at a
// full report queue, so the reader never waits for the scan path.
class ScanRoom {
public:
    ScanRoom() = default;
    explicit ScanRoom(std::function<bool()> ask) : ask_(std::move(ask)) {}
    bool open() {
        if (state_ < 0) state_ = !ask_ || ask_() ? 1 : 0;
        return state_ == 1;
    }
    // A new read: ask again at its first report.
    void next() { state_ = -1; }

private:
    std::function<bool()> ask_;
    int state_ = -1;
};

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
    // Set when the current connection has ended (its reader stopped); null
    // when there is none. Its cause is then LostCause().
    std::shared_ptr<base::Event> Lost() const;
    std::string LostCause() const;
    // Ends the current connection and its tasks; its queues are closed, so
    // engines waiting on them return at once.
    void Disconnect();

    // The queues of the anchor on channel byte `ch`; null when there are
    // none (channel of no anchor, or the bus was never connected).
    std::shared_ptr<AnchorQueue> PayloadGet(uint8_t ch) const;
    // The writer task's queue (capacity 10); null before AnchorBusInit.
    std::shared_ptr<ryx::FrameChan> FramePut() const;
    // The error-stream queue of the current connection; null before AnchorBusInit.
    std::shared_ptr<ErrChan> ErrorOut() const;

    // The line's budget for diagnostics about bad input (bad frames,
    // unexpected frames, packets its anchors reject): a garbage bridge costs
    // a few lines a second, not the gateway's output.
    const std::shared_ptr<base::RateLimit>& Diag() const { return diag_; }

    // The stall wait of the anchors' queues from the next AnchorBusInit on.
    void SetStallWait(base::Duration d) { stallWait_ = d; }
    // The scan path's room (see ScanRoom) from the next AnchorBusInit on;
    // none set: always room.
    void SetScanRoom(std::function<bool()> room);

    LineStats& Stats() { return *stats_; }
    // Anchor `n`'s figures; numbers outside 1 to 20 share slot 0.
    AnchorStats& Stats(int n) { return stats_->anchors[n >= 1 && n <= 20 ? std::size_t(n) : 0]; }
    // Anchor `n`'s HCI capture; numbers outside 1 to 20 share slot 0.
    Capture& CaptureOf(int n) { return stats_->captures[n >= 1 && n <= 20 ? std::size_t(n) : 0]; }

    struct Link;

private:
    std::shared_ptr<Link> link() const;
    std::function<bool()> scanRoom() const;

    const std::string name_;
    const std::string url_;
    const int anchors_;
    const std::shared_ptr<base::RateLimit> diag_;
    std::atomic<base::Duration> stallWait_{kStallWait};
    // Shared with the reader task, which may outlive a bus whose error
    // stream stalls.
    const std::shared_ptr<LineStats> stats_ = std::make_shared<LineStats>();
    mutable std::mutex mu_;
    std::shared_ptr<Link> link_;
    std::function<bool()> scanRoom_;
};

std::shared_ptr<AnchorBus> NewAnchorBus(std::string name, std::string url, int anchors);

// Sorts one incoming frame (the reader task's step): HCI payloads to their
// anchor's queues (dropped when the channel has none; see AnchorQueue for
// the rest), advertising reports to the anchor's report sink while `room`
// (when given) is open, everything else as a line on `errChan`. With
// `stats`, an anchor's "boot" text while it is ready is counted as a late boot. Lines about
// unexpected frames, and the process-log lines about an anchor whose reader
// stalls or takes its packets again, pass through `diag` when one is given;
// `line` names the line in the latter. With `stats`, HCI frames on an anchor's
// channel and those dropped are counted for that anchor.
void dispatchFrame(const ryx::RyxView& f, const PayloadMap& queues, ErrChan& errChan,
                   base::RateLimit* diag = nullptr, LineStats* stats = nullptr, std::string_view line = {},
                   ScanRoom* room = nullptr);

// The error-stream lines, with the time in milliseconds since the epoch.
// Control bytes of an anchor's text are escaped, so one message is one line.
std::string anchorSaysLine(int64_t ms, uint8_t ch, std::span<const uint8_t> text);
// An anchor whose reader ended by itself (not closed by its owner).
std::string readerEndedLine(int64_t ms, int anchor, std::string_view cause);
std::string unexpectedLine(int64_t ms, std::span<const uint8_t> ch, std::span<const uint8_t> typ,
                           std::span<const uint8_t> payload);

}  // namespace ble::hci::socket
