// Capture: one anchor's HCI packets, both ways, kept in a bounded ring in
// memory as btsnoop records (HCI UART datalink), for download as a file and
// for live traces that get each record as it is taken.
//
// Off by default; while off, record() is one relaxed load. While on, a packet
// is copied under the capture's own lock, taken with try_lock: when a reader
// (a download, a live client joining) holds it, the packet is dropped and
// counted instead of holding up the line. Stopping frees the ring.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ble::hci::socket {

// Whose packet: the host's (sent to the anchor) or the anchor's.
enum class CaptureDir : uint8_t { Sent = 0, Received = 1 };

inline constexpr uint32_t kBtsnoopDatalinkH4 = 1002;
// Microseconds from 0000-01-01 00:00 (the format's epoch) to the Unix epoch.
inline constexpr int64_t kBtsnoopEpochOffsetUs = 0x00E03AB44A676000LL;
inline constexpr std::size_t kBtsnoopHeaderSize = 16;
inline constexpr std::size_t kBtsnoopRecordHead = 24;

// The 16-byte file header.
std::string btsnoopHeader();
// Appends one record: `h4` is the packet with its H4 type byte first.
void appendBtsnoopRecord(std::string& out, CaptureDir dir, std::span<const uint8_t> h4, int64_t unixMicros,
                         uint32_t drops);

// The same packets as a pcap stream (link type 201: H4 behind a 4-byte
// direction word), the form a packet tool reads from a pipe: its 24-byte
// header, and btsnoop records (whole ones, as a Capture hands them over)
// turned into pcap records.
inline constexpr uint32_t kPcapLinkH4WithPhdr = 201;
std::string pcapHeader();
std::string pcapFromBtsnoop(std::string_view records);

inline constexpr std::size_t kCaptureDefaultSize = 1 << 20;
inline constexpr std::size_t kCaptureMinSize = 4096;
inline constexpr std::size_t kCaptureMaxSize = 64u << 20;

struct CaptureOptions {
    bool adv = false;                         // advertising reports too
    std::size_t size = kCaptureDefaultSize;   // ring bytes
};

struct CaptureStatus {
    bool on = false;
    bool adv = false;
    std::size_t size = 0;       // ring capacity
    std::size_t used = 0;       // bytes of records held
    uint64_t packets = 0;       // records taken since start
    uint64_t held = 0;          // records in the ring now
    uint64_t overwritten = 0;   // oldest records pushed out by newer ones
    uint64_t busyDrops = 0;     // packets dropped while a reader held the ring
    uint64_t liveClients = 0;
};

class Capture {
public:
    // Receives btsnoop bytes (records; the first call also the header and
    // the ring's records at the time of joining). Called with the capture's
    // lock held: it must not wait.
    using Listener = std::function<void(std::shared_ptr<const std::string>)>;

    Capture() = default;
    // Ends the live listeners, as stop.
    ~Capture() { stop(); }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // The name in process-log lines ("line1-01").
    void setName(std::string name);

    bool on() const { return on_.load(std::memory_order_relaxed); }
    // Starts (or restarts, with an empty ring) capturing.
    void start(CaptureOptions o);
    // Stops, frees the ring and ends the live listeners (each is called with null).
    void stop();

    // The line's taps. `adv`: the packet is an advertising report.
    void record(CaptureDir dir, std::span<const uint8_t> h4, bool adv) {
        if (on()) take(dir, h4, adv);
    }

    // The ring as a btsnoop file; empty when off.
    std::string snapshot();
    CaptureStatus status();

    // Adds a live listener; it is first handed the file so far. 0 when off.
    uint64_t listen(Listener l);
    void unlisten(uint64_t id);

    // For tests: the clock of the records (Unix microseconds).
    void setClock(std::function<int64_t()> c) { clock_ = std::move(c); }

private:
    void take(CaptureDir dir, std::span<const uint8_t> h4, bool adv);
    void put(const std::string& rec);
    void ringTo(std::string& out) const;
    void dropOldest();
    int64_t now() const;

    std::atomic<bool> on_{false};
    std::atomic<bool> adv_{false};
    std::mutex mu_;
    std::string name_;
    std::function<int64_t()> clock_;
    // The ring: records from tail_ on, used_ bytes, wrapping at ring_.size().
    std::vector<uint8_t> ring_;
    std::size_t tail_ = 0, used_ = 0;
    uint64_t packets_ = 0, held_ = 0, overwritten_ = 0;
    std::atomic<uint64_t> busyDrops_{0};
    bool wrapped_ = false;
    std::string scratch_;
    uint64_t nextListener_ = 1;
    std::map<uint64_t, Listener> listeners_;
};

}  // namespace ble::hci::socket
