// Scan records as a Server-Sent Events stream for HTTP clients (GET /scan).
//
// The scan path formats a record once, for every client, and queues it
// without waiting; a fan-out task picks each client's records by its filters
// and hands them to the client's writer on the HTTP threads. A client keeps
// its own bounded backlog and is dropped past it, as the TCP stream clients
// are; a comment line every heartbeat period keeps proxies from closing an
// idle stream.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/thread.h"
#include "server/http/http.h"
#include "server/http/stream.h"
#include "server/scan/policy.h"
#include "server/state/scanfeed.h"

namespace server {

// What a client asked for; every filter given must pass.
struct ScanFilter {
    std::vector<std::string> macs;     // lower-case prefixes of the MAC text; empty: any
    std::string name;                  // lower-case part of the name; empty: any
    std::vector<std::string> anchors;  // "line1-03"; empty: any
    std::optional<int> minRssi;
    int64_t intervalMs = 0;  // at most one record per MAC in this many ms; 0: all
    // Which records of a node go out; interval alone means Policy::Interval.
    PublishPolicy policy;

    // From a request's query string: mac, name, anchor (mac and anchor more
    // than once or comma-separated), rssi, interval, policy (every, changed,
    // interval), heartbeat (seconds, with policy=changed); pretty and
    // access_token are let through. Error: "parameter X: why".
    static base::Result<ScanFilter> parse(std::string_view query);
};

// One record as the fan-out task sees it.
struct ScanItem {
    int64_t time = 0;
    std::string anchorID;   // "line1-03"
    std::string mac;        // lower case, as in the record
    std::string nameLower;  // lower case
    int rssi = 0;
    uint64_t digest = 0;  // dataDigest of the advertisement
    // An observation's anchors ("line1-03"), best first; empty for a scan record.
    std::vector<std::string> heardBy;
    std::shared_ptr<const std::string> event;  // "data: {...}\n\n"
};

// What the filters look at in a record that is not a ScanItem.
struct ScanItemRef {
    int64_t time = 0;
    std::string_view anchorID, mac, nameLower;
    int rssi = 0;
    uint64_t digest = 0;
};

// Whether `item` passes the filters other than the interval.
bool passes(const ScanFilter& f, const ScanItem& item);
// The same for a record not made into an item: `name` in any case;
// `heardBy` an observation's anchors (then `anchorID` is not looked at).
bool passes(const ScanFilter& f, std::string_view anchorID, const std::vector<std::string>& heardBy,
            std::string_view mac, std::string_view name, int rssi);
bool passes(const ScanFilter& f, std::string_view anchorID, std::span<const std::string_view> heardBy,
            std::string_view mac, std::string_view name, int rssi);

// The interval filter: at most one record per MAC in `intervalMs`. It
// remembers at most `capacity` MACs; past that it forgets the one sent
// longest ago (whose next record then goes out at once), so a flood of new
// addresses never keeps a new device out.
class IntervalGate {
public:
    IntervalGate(int64_t intervalMs, std::size_t capacity);
    IntervalGate(const IntervalGate&) = delete;
    IntervalGate& operator=(const IntervalGate&) = delete;

    // Whether the record of `mac` at `time` goes out; if so it counts as sent.
    bool pass(std::string_view mac, int64_t time);
    std::size_t size() const { return index_.size(); }

private:
    struct Sent {
        std::string mac;
        int64_t time;
    };
    const int64_t intervalMs_;
    const std::size_t capacity_;
    std::list<Sent> order_;  // least recently sent first
    std::unordered_map<std::string_view, std::list<Sent>::iterator> index_;  // views order_'s texts
};


struct ScanEventLimits {
    // Bytes a client may fall behind (beyond its socket's buffer) before it is dropped.
    std::size_t backlogBytes = 4 << 20;
    // Bytes the clients' backlogs may hold together, each text counted once
    // however many clients it waits for; past it a client more than its
    // socket's buffer behind is dropped.
    std::size_t totalBytes = 32 << 20;
    // MACs an interval client remembers; past it the one sent longest ago is forgotten.
    std::size_t intervalMacs = 100000;
    std::chrono::milliseconds heartbeat{15000};
    // Records waiting for the fan-out task; past it records are dropped and counted.
    std::size_t queue = 8192;
    // How the process log names the stream.
    std::string name = "http scan stream";
    // The producer fans each round out to the clients itself, at its end,
    // and the hub has no task of its own: for a producer that ends a round
    // at most once a millisecond anyway, which then saves a hand-over and a
    // wake-up per round.
    bool inlineFanout = false;
};

inline constexpr const char* kEventStreamContentType = "text/event-stream; charset=utf-8";
inline constexpr const char* kHeartbeat = ": heartbeat\n\n";

class ScanEventHub final : public ScanSink {
public:
    explicit ScanEventHub(ScanEventLimits limits);
    ~ScanEventHub() override;  // ends the fan-out task and drops the clients
    ScanEventHub(const ScanEventHub&) = delete;
    ScanEventHub& operator=(const ScanEventHub&) = delete;

    // Records are staged as they come and handed to the fan-out task at the
    // round's end, one lock and at most one wake-up a round (with
    // inlineFanout, fanned out there and then). One producer at
    // a time: the feed's (offer) or one thread's (stage).
    void offer(const ScanEvent& e) noexcept override;
    void endRound() noexcept override;
    // Stages a record made elsewhere (an observation, heard by `heardBy`
    // best first) whose whole event text is `text`; endRound hands it on.
    void stage(const ScanItemRef& r, std::span<const std::string_view> heardBy, std::string_view text) noexcept;
    bool wants() const noexcept override { return clientCount_.load(std::memory_order_relaxed) > 0; }

    // Serves the connection the records that pass `filter`, after its head.
    void attach(HttpTakenConnection conn, ScanFilter filter);

    std::size_t clients() const { return clientCount_.load(std::memory_order_relaxed); }
    std::size_t eventsSent() const { return eventsSent_.load(std::memory_order_relaxed); }
    std::size_t slowDropped() const { return slowDropped_.load(std::memory_order_relaxed); }
    std::size_t queueDropped() const { return queueDropped_.load(std::memory_order_relaxed); }
    // Bytes of the texts waiting for clients or being written, each counted once.
    std::size_t heldBytes() const { return held_->load(std::memory_order_relaxed); }
    // Times memory was given back to the system after the backlogs shrank.
    std::size_t trims() const { return trims_.load(std::memory_order_relaxed); }
    const ScanEventLimits& limits() const { return limits_; }

    struct Client;
    class Text;
    struct Round;

private:
    void fanout();
    // Picks each client's records of `rounds` and posts them to it; the
    // fan-out task's, or with inlineFanout the producer's.
    void deliver(std::span<const std::unique_ptr<Round>> rounds);
    void forget(const Client* c);
    // Gives the allocator's free pages back once the backlogs that took them are gone.
    void giveBack();

    // Held bytes past which a fall to a quarter of them gives memory back, at most once per check.
    static constexpr std::size_t kTrimAfter = 8 << 20;
    static constexpr std::chrono::seconds kTrimCheck{1};
    // Emptied rounds kept for the producer, their buffers with them.
    static constexpr std::size_t kSpareRounds = 64;

    ScanEventLimits limits_;
    // The producer's round being staged (no lock: one producer at a time).
    std::unique_ptr<Round> staged_;
    std::mutex qmu_;  // a leaf: guards the rounds below and the fan-out's sleep
    std::condition_variable qcv_;
    std::vector<std::unique_ptr<Round>> ready_, spare_;  // spare: emptied rounds, their buffers kept
    std::size_t readyRecords_ = 0;
    bool closed_ = false, sleeping_ = false;
    std::mutex mu_;  // a leaf: guards clients_
    std::list<std::shared_ptr<Client>> clients_;
    std::atomic<std::size_t> clientCount_{0}, eventsSent_{0}, slowDropped_{0}, queueDropped_{0}, trims_{0};
    // Shared with the texts, which may outlive the hub on the HTTP threads.
    std::shared_ptr<std::atomic<std::size_t>> held_ = std::make_shared<std::atomic<std::size_t>>(0);
    // Fan-out task only.
    std::size_t peak_ = 0;
    struct Scratch;
    std::unique_ptr<Scratch> scratch_;  // deliver's buffers, kept between rounds
    base::TimePoint lastTrim_{};
    base::Thread fanoutTask_;
};

// The process's hub, made and added to `feed` on first use with these
// limits; it serves until the process ends.
ScanEventHub& scanEvents(const ScanEventLimits& limits, ScanFeed& feed);
// The process's hub; null before scanEvents made it.
const ScanEventHub* scanEventsIfStarted();

// GET /scan on `http`, served by the process's hub.
void registerScanEvents(HttpServer& http, const ScanEventLimits& limits, ScanFeed& feed);

}  // namespace server
