// Observations: the reports of one advertisement heard by several anchors
// of the gateway, made one. Reports of the same address with the same data
// within a short window become one observation that lists every anchor
// that heard it with its RSSI and time, best first. The per-anchor records
// stay; observations go to GET /observations and MQTT's <topic>/node/<mac>.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/thread.h"
#include "server/http/http.h"
#include "server/scan/policy.h"
#include "server/scan/scanevents.h"
#include "server/state/scanfeed.h"

namespace server {

class Server;

using SteadyTime = std::chrono::steady_clock::time_point;

// One anchor's report, as the grouping sees it.
struct ObsReport {
    SteadyTime arrived;
    int64_t time = 0;  // ms since the Unix epoch, the record's
    std::string mac;
    std::string anchorID;  // "line1-03"
    int rssi = 0;
    uint64_t digest = 0;
    std::string nameLower;
    // "MAC":...,"Name":...,"Connectable":...,"ManufactorData":...,"Services":[...],"ServiceData":[...]
    // and "Decoded" when there is one: the part every anchor's report shares.
    std::string body;
};

// The body of `v`'s observation (see ObsReport::body).
void appendObservationBody(std::string& out, const ble::AdvValues& v);

struct ObsAnchor {
    std::string anchorID;
    int rssi = 0;
    int64_t time = 0;
};

struct Observation {
    int64_t time = 0;  // the first report's
    std::string mac, nameLower, body;
    uint64_t digest = 0;
    std::vector<ObsAnchor> anchors;  // best RSSI first
};

// {"Timestamp":...,<body>,"Anchors":[{"AnchorID":"line1-03","RSSI":-60,"Time":...},...]}
void appendObservationJson(std::string& out, const Observation& o);

// Groups reports into observations. A group is open for `window` from its
// first report; it ends early when a report of its address brings other data
// or comes from an anchor already in it (the node advertised again).
class ObservationGrouper {
public:
    explicit ObservationGrouper(std::chrono::milliseconds window) : window_(window) {}
    void add(ObsReport r, std::vector<Observation>& done);
    // As add, for a report that did not join (see joins): the new group's
    // observation, its name and body left for the caller to write in place.
    Observation& start(std::string_view mac, std::string_view anchorID, int rssi, int64_t time, uint64_t digest,
                       SteadyTime arrived, std::vector<Observation>& done);
    // Takes back delivered observations, whose buffers the next groups reuse; empties `used`.
    void recycle(std::vector<Observation>& used);
    // Adds the report to its address's open group if it belongs there (same
    // digest, a new anchor, within the window); false when it starts a group
    // of its own, which add() then makes. Saves building a report for all but
    // the first anchor of an advertisement.
    bool joins(std::string_view mac, std::string_view anchorID, int rssi, int64_t time, uint64_t digest,
               SteadyTime arrived);
    // Ends the groups whose window is over at `now`.
    void closeDue(SteadyTime now, std::vector<Observation>& done);
    // When the next group ends; nullopt when none is open.
    std::optional<SteadyTime> nextDue() const;
    std::size_t open() const { return groups_.size(); }

private:
    struct Group {
        SteadyTime due;
        uint64_t seq = 0;  // 0 while the group's node is spare
        Observation o;
    };
    using Groups = std::unordered_map<std::string, Group>;
    void close(Groups::iterator it, std::vector<Observation>& done);

    std::chrono::milliseconds window_;
    uint64_t seq_ = 0;
    Groups groups_;  // by MAC
    // Spare map nodes and observations, kept with their buffers: a steady
    // flow of advertisements allocates nothing per observation.
    std::vector<Groups::node_type> spareNodes_;
    std::vector<Observation> spare_;
    struct Due {
        SteadyTime at;
        const Groups::value_type* group;  // a node stays where it is while spare
        uint64_t seq;
    };
    std::deque<Due> dues_;  // in order of `at`: the window is the same for all
};

struct ObserveSettings {
    std::chrono::milliseconds window{30};
    std::size_t queue = 16384;  // open observations; past it reports are dropped and counted
    // How often the grouping takes the reports while groups are open. The
    // thread fans the observations out to the stream's clients itself, so
    // this is all the delay past the window that it adds: as much as a
    // 1 ms tick and a 1 ms hand-over to a fan-out task did, at half the wake-ups.
    std::chrono::microseconds tick{2000};
};

// The process's observations: a scan-feed subscriber that groups on its own
// thread and hands each observation to `deliver`. Reports are taken only
// while `wanted` says someone listens.
class Observer final : public ScanSink {
public:
    // `delivered`, when set, is called after each round of deliveries: the
    // observations ended at one tick can be handed on together.
    Observer(ObserveSettings s, std::function<bool()> wanted, std::function<void(const Observation&)> deliver,
             std::function<void()> delivered = {});
    ~Observer() override;
    Observer(const Observer&) = delete;
    Observer& operator=(const Observer&) = delete;

    void offer(const ScanEvent& e) noexcept override;
    bool wants() const noexcept override { return wanted_(); }

    uint64_t made() const { return made_.load(std::memory_order_relaxed); }
    uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
    void run();

    ObserveSettings s_;
    std::function<bool()> wanted_;
    std::function<void(const Observation&)> deliver_;
    std::function<void()> delivered_;
    // The grouping itself happens on the scan path, under this lock; the
    // thread takes it every tick while groups are open, to end those whose
    // window is over, and delivers them without it. It is woken only when it
    // had nothing to do (a wake-up per report cost more than the report).
    std::mutex mu_;  // a leaf
    std::condition_variable wake_;
    ObservationGrouper groups_;
    std::vector<Observation> done_;  // ended, to be delivered
    bool idle_ = false, stop_ = false;
    std::atomic<uint64_t> made_{0}, dropped_{0};
    base::Thread thread_;
};

}  // namespace server
