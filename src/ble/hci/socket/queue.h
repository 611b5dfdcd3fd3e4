// AnchorQueue: one anchor's incoming HCI packets on their way from the line
// reader to the anchor's socket.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/chan.h"
#include "ble/hci/socket/jobs.h"

namespace ble::hci::socket {

using Payload = std::vector<uint8_t>;
using PayloadChan = base::Chan<Payload>;

// Advertising reports waiting per anchor; past this they are dropped.
inline constexpr std::size_t kPayloadCap = 200;
// Every other HCI packet waiting per anchor: command replies, flow control,
// connection events, ACL data. Past this the line reader waits for room.
inline constexpr std::size_t kControlCap = 64;
// How long the line reader waits for room in one anchor's control queue
// before it takes that anchor's reader for stalled.
inline constexpr base::Duration kStallWait = std::chrono::seconds(1);

// An LE Advertising Report event, whole (04 3E len 02 ...): the one HCI
// packet that may be dropped on the way in. A few byte compares, no parsing.
inline bool isAdvReport(std::span<const uint8_t> p) {
    return p.size() >= 4 && p[0] == 0x04 && p[1] == 0x3E && p[3] == 0x02 && std::size_t(p[2]) + 3 == p.size();
}

// Takes an anchor's advertising reports on the line's reader, as they are
// decoded, instead of the anchor's reader: no hand-over between threads, the
// anchor's reports in arrival order. The packet is valid only during the call.
// A sink set to take control packets too gets every other packet the same
// way, in arrival order, and hears of the queue's end: the anchor then needs
// no reader thread of its own. Neither call may wait.
class ReportSink {
public:
    virtual ~ReportSink() = default;
    virtual void onReport(std::span<const uint8_t> pkt) = 0;
    virtual void onControl(std::span<const uint8_t>) {}
    // The queue was closed (its line connection replaced or dropped), on the
    // closing thread. It may come more than once (a queue closed twice, a
    // sink set while it closes).
    virtual void onClosed() {}
};

// One anchor's incoming HCI packets, in two queues with one producer (the
// line reader) and one consumer (the anchor's socket):
//   reports  advertising reports; one that finds it full is dropped.
//   control  everything else; never dropped while the anchor's reader
//            takes packets. One that finds it full waits for room, up to
//            the stall wait; if none comes, the anchor's reader counts as
//            stalled and its control packets are dropped without waiting
//            until one fits again. So a dead reader costs the line one wait,
//            and a burst of reports can neither crowd out nor delay a reply.
// The consumer takes control packets first. Order: each queue keeps arrival
// order, so replies, events and ACL data never overtake one another, nor do
// reports; a control packet may be read before reports that arrived
// earlier (and a report may slip ahead of a control packet that arrives
// while it is being read). Reports pair only with reports, so the engine
// needs no order between the two.
// With a report sink set, the line's reader hands the reports to it as they
// come and the anchor's reader takes only the control packets; with a sink
// that takes control packets, the line's reader hands it those too.
class AnchorQueue {
public:
    explicit AnchorQueue(base::Duration stallWait = kStallWait, std::shared_ptr<ReaderJobs> jobs = nullptr)
        : stallWait_(stallWait), jobs_(std::move(jobs)) {}
    AnchorQueue(const AnchorQueue&) = delete;
    AnchorQueue& operator=(const AnchorQueue&) = delete;

    enum class Put {
        Queued,
        Dropped,  // a report, at a full report queue
        Lost,     // any other packet: the anchor's reader stalled
        Closed,
    };
    // The line reader's side: only one thread puts.
    Put put(Payload p) { return isAdvReport(p) ? putReport(std::move(p)) : putControl(std::move(p)); }
    // The two halves of put, for a caller that has already told them apart.
    Put putReport(Payload&& p) {
        switch (reports_.trySend(std::move(p))) {
            case base::SendResult::Ok: return Put::Queued;
            case base::SendResult::Closed: return Put::Closed;
            default: return Put::Dropped;
        }
    }
    Put putControl(Payload&& p);
    // A control packet as the line's reader decoded it: to a sink that takes
    // them (after any queued before it was set), else queued (a copy).
    Put putControl(std::span<const uint8_t> p) {
        if (sinkControl_.load(std::memory_order_relaxed))
            if (auto s = controlSink()) {
                if (ctlHandOver_.load(std::memory_order_relaxed) && ctlHandOver_.exchange(false))
                    while (auto q = control_.tryRecv()) s->onControl(*q);
                s->onControl(p);
                return Put::Queued;
            }
        return putControl(Payload(p.begin(), p.end()));
    }
    // A report as the line's reader decoded it: to the sink when one is set,
    // else queued for the anchor's reader (a copy).
    Put putReport(std::span<const uint8_t> p) {
        if (hasSink_.load(std::memory_order_relaxed))
            if (auto s = sink()) {
                if (handOver_.load(std::memory_order_relaxed) && handOver_.exchange(false))
                    while (auto q = reports_.tryRecv()) s->onReport(*q);
                s->onReport(p);
                return Put::Queued;
            }
        return putReport(Payload(p.begin(), p.end()));
    }
    // Whether the last wait for room ran out, and no control packet was queued since.
    bool stalled() const { return stalled_.load(std::memory_order_relaxed); }

    // The consumer's side: the next packet, a control packet first; never
    // waits. A packet queued after the hint was cleared sets it again, so
    // none is overlooked; a stale hint costs one look at an empty queue.
    std::optional<Payload> tryRecv() {
        if (controlHint_.load(std::memory_order_relaxed) && controlHint_.exchange(false, std::memory_order_acq_rel))
            if (auto p = control_.tryRecv()) {
                controlHint_.store(true, std::memory_order_relaxed);  // there may be more
                return p;
            }
        if (hasSink_.load(std::memory_order_relaxed)) return std::nullopt;
        return reports_.tryRecv();
    }

    // Hands the reports (and with `control` every other packet) to `s`
    // (null: back to the anchor's reader). Packets already queued go to the
    // new sink ahead of the next of their kind. A control sink set on a
    // closed queue hears of it at once.
    void setSink(std::shared_ptr<ReportSink> s, bool control = false) {
        {
            std::lock_guard lk(sinkMu_);
            sink_ = std::move(s);
            hasSink_.store(sink_ != nullptr, std::memory_order_relaxed);
            sinkControl_.store(sink_ && control, std::memory_order_relaxed);
            if (sink_) handOver_.store(true);
            if (sink_ && control) ctlHandOver_.store(true);
        }
        if (auto c = controlSink(); c && closed()) c->onClosed();
    }
    // Removes `s` if it is still the sink: an owner that is ending never
    // takes away the sink a newer owner set meanwhile.
    void dropSink(const std::shared_ptr<ReportSink>& s) {
        std::lock_guard lk(sinkMu_);
        if (!s || sink_ != s) return;
        sink_ = nullptr;
        hasSink_.store(false, std::memory_order_relaxed);
        sinkControl_.store(false, std::memory_order_relaxed);
    }
    std::shared_ptr<ReportSink> sink() const {
        std::lock_guard lk(sinkMu_);
        return sink_;
    }
    bool hasSink() const { return hasSink_.load(std::memory_order_relaxed); }
    // Whether the sink takes the control packets: no anchor reader reads them.
    bool takesControl() const { return sinkControl_.load(std::memory_order_relaxed); }
    PayloadChan& control() { return control_; }
    PayloadChan& reports() { return reports_; }

    // Packets waiting in both queues.
    std::size_t size() const { return control_.size() + reports_.size(); }
    void close() {
        control_.close();
        reports_.close();
        if (auto c = controlSink()) c->onClosed();
    }
    bool closed() const { return control_.closed(); }

    // Runs `f` on the line's reader, which hands this queue's packets to its
    // sink (see ReaderJobs); false when there is no reader (a queue of no
    // line, or its reader has ended).
    bool post(std::function<void()> f) { return jobs_ && jobs_->post(std::move(f)); }

private:
    std::shared_ptr<ReportSink> controlSink() const {
        std::lock_guard lk(sinkMu_);
        return sinkControl_.load(std::memory_order_relaxed) ? sink_ : nullptr;
    }

    const base::Duration stallWait_;
    const std::shared_ptr<ReaderJobs> jobs_;
    PayloadChan control_{kControlCap};
    PayloadChan reports_{kPayloadCap};
    std::atomic<bool> stalled_{false};  // written by the producer only
    mutable std::mutex sinkMu_;
    std::shared_ptr<ReportSink> sink_;
    std::atomic<bool> hasSink_{false};
    std::atomic<bool> handOver_{false};  // queued reports to go to a new sink first
    std::atomic<bool> sinkControl_{false};  // the sink takes control packets too
    std::atomic<bool> ctlHandOver_{false};  // queued control packets to go to it first
    // Set after every control packet queued, cleared by the consumer just
    // before it looks: reading a report costs no extra lock while no
    // control packet waits.
    std::atomic<bool> controlHint_{false};
};

}  // namespace ble::hci::socket
