#include "server/scan/observe.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <thread>
#include <utility>

#include "base/log.h"
#include "decode/decode.h"
#include "server/state/records_text.h"

namespace server {

void appendObservationBody(std::string& out, const ble::AdvValues& v) {
    out.append("\"MAC\":\"");
    out.append(v.Addr);
    out.append("\",\"Name\":");
    appendJsonString(out, v.LocalName);
    out.append(v.Connectable ? ",\"Connectable\":true" : ",\"Connectable\":false");
    out.append(",\"ManufactorData\":");
    putJsonHex(out, v.ManufacturerData);
    out.append(",\"Services\":[");
    for (std::size_t i = 0; i < v.Services.size(); ++i) {
        if (i) out.push_back(',');
        putJsonUUID(out, v.Services[i]);
    }
    out.append("],\"ServiceData\":[");
    for (std::size_t i = 0; i < v.ServiceData.size(); ++i) {
        if (i) out.push_back(',');
        out.append("{\"UUID\":");
        putJsonUUID(out, v.ServiceData[i].UUID);
        out.append(",\"Data\":");
        putJsonHex(out, v.ServiceData[i].Data);
        out.push_back('}');
    }
    out.push_back(']');
    decode::AppendDecoded(out, v.ManufacturerData, v.ServiceData, v.Addr);
}

void appendObservationJson(std::string& out, const Observation& o) {
    out.append("{\"Timestamp\":");
    putJsonInt(out, o.time);
    out.push_back(',');
    out.append(o.body);
    out.append(",\"Anchors\":[");
    for (std::size_t i = 0; i < o.anchors.size(); ++i) {
        if (i) out.push_back(',');
        out.append("{\"AnchorID\":\"");
        out.append(o.anchors[i].anchorID);
        out.append("\",\"RSSI\":");
        putJsonInt(out, o.anchors[i].rssi);
        out.append(",\"Time\":");
        putJsonInt(out, o.anchors[i].time);
        out.push_back('}');
    }
    out.append("]}");
}

void ObservationGrouper::close(Groups::iterator it, std::vector<Observation>& done) {
    auto node = groups_.extract(it);
    Observation& o = node.mapped().o;
    // Best first; equally strong ones in the order they were heard. An
    // insertion sort: stable, and unlike stable_sort no buffer to allocate
    // for the handful of anchors an observation has.
    auto& as = o.anchors;
    for (std::size_t i = 1; i < as.size(); ++i)
        for (std::size_t k = i; k > 0 && as[k - 1].rssi < as[k].rssi; --k) std::swap(as[k - 1], as[k]);
    o.mac.assign(node.key());
    done.push_back(std::move(o));
    node.mapped().seq = 0;
    spareNodes_.push_back(std::move(node));
}

Observation& ObservationGrouper::start(std::string_view mac, std::string_view anchorID, int rssi, int64_t time,
                                       uint64_t digest, SteadyTime arrived, std::vector<Observation>& done) {
    thread_local std::string key;
    key.assign(mac);
    // Another advertisement of the node: its last one is complete.
    if (auto it = groups_.find(key); it != groups_.end()) close(it, done);
    Groups::node_type node;
    if (!spareNodes_.empty()) {
        node = std::move(spareNodes_.back());
        spareNodes_.pop_back();
        node.key().assign(mac);
    } else {
        // A node made once with an empty group, then kept.
        Groups one;
        one.emplace(std::string(mac), Group{});
        node = one.extract(one.begin());
    }
    Group& g = node.mapped();
    if (!spare_.empty()) {
        g.o = std::move(spare_.back());
        spare_.pop_back();
    }
    g.due = arrived + window_;
    g.seq = ++seq_;
    Observation& o = g.o;
    o.time = time;
    o.digest = digest;
    o.anchors.clear();
    o.anchors.reserve(8);
    o.anchors.push_back({std::string(anchorID), rssi, time});
    o.nameLower.clear();
    o.body.clear();
    auto ins = groups_.insert(std::move(node));
    dues_.push_back({g.due, &*ins.position, g.seq});
    return ins.position->second.o;
}

void ObservationGrouper::add(ObsReport r, std::vector<Observation>& done) {
    auto it = groups_.find(r.mac);
    if (it != groups_.end()) {
        Group& g = it->second;
        const bool again = std::any_of(g.o.anchors.begin(), g.o.anchors.end(),
                                       [&](const ObsAnchor& a) { return a.anchorID == r.anchorID; });
        if (r.arrived < g.due && !again && g.o.digest == r.digest && g.o.body == r.body) {
            g.o.anchors.push_back({std::move(r.anchorID), r.rssi, r.time});
            return;
        }
    }
    Observation& o = start(r.mac, r.anchorID, r.rssi, r.time, r.digest, r.arrived, done);
    o.nameLower = std::move(r.nameLower);
    o.body = std::move(r.body);
}

void ObservationGrouper::recycle(std::vector<Observation>& used) {
    // Spares past what is open now are a burst's: let them go once nothing
    // refers to them (a due entry may still name a spare node).
    const std::size_t keep = 2 * groups_.size() + 64;
    for (Observation& o : used)
        if (spare_.size() < keep) spare_.push_back(std::move(o));
    used.clear();
    if (dues_.empty() && spareNodes_.size() > keep) spareNodes_.resize(keep);
}

bool ObservationGrouper::joins(std::string_view mac, std::string_view anchorID, int rssi, int64_t time,
                               uint64_t digest, SteadyTime arrived) {
    thread_local std::string key;
    key.assign(mac);
    auto it = groups_.find(key);
    if (it == groups_.end()) return false;
    Group& g = it->second;
    if (arrived >= g.due || g.o.digest != digest) return false;
    for (const ObsAnchor& a : g.o.anchors)
        if (a.anchorID == anchorID) return false;
    g.o.anchors.push_back({std::string(anchorID), rssi, time});
    return true;
}

void ObservationGrouper::closeDue(SteadyTime now, std::vector<Observation>& done) {
    while (!dues_.empty() && dues_.front().at <= now) {
        const Due& d = dues_.front();
        // A group that ended early left its entry here; its node is spare
        // (seq 0) or serves a later group (another seq).
        if (d.group->second.seq == d.seq) close(groups_.find(d.group->first), done);
        dues_.pop_front();
    }
}

std::optional<SteadyTime> ObservationGrouper::nextDue() const {
    if (dues_.empty()) return std::nullopt;
    return dues_.front().at;
}

Observer::Observer(ObserveSettings s, std::function<bool()> wanted, std::function<void(const Observation&)> deliver,
                   std::function<void()> delivered)
    : s_(s),
      wanted_(std::move(wanted)),
      deliver_(std::move(deliver)),
      delivered_(std::move(delivered)),
      groups_(s.window) {
    s_.queue = std::max<std::size_t>(s_.queue, 1);
    thread_ = base::Thread("observe", [this] { run(); });
}

Observer::~Observer() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void Observer::offer(const ScanEvent& e) noexcept {
    if (!wanted_()) return;
    try {
        const auto now = std::chrono::steady_clock::now();
        thread_local std::string anchorID;
        anchorID.clear();
        appendAnchorID(anchorID, e.line, e.anchor);
        const uint64_t digest = dataDigest(e);
        bool wake = false;
        {
            std::lock_guard lk(mu_);
            if (groups_.joins(e.values.Addr, anchorID, e.values.RSSI, e.time, digest, now)) return;
            if (groups_.open() >= s_.queue) {
                dropped_.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            // The first report of an advertisement: its body is made once,
            // into the buffers of an observation delivered before.
            Observation& o = groups_.start(e.values.Addr, anchorID, e.values.RSSI, e.time, digest, now, done_);
            for (char c : e.values.LocalName)
                o.nameLower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
            appendObservationBody(o.body, e.values);
            wake = std::exchange(idle_, false);
        }
        if (wake) wake_.notify_one();
    } catch (...) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
    }
}

void Observer::run() {
    std::vector<Observation> done;
    for (;;) {
        std::optional<SteadyTime> due;
        {
            std::unique_lock lk(mu_);
            if (stop_) return;
            if (done_.empty() && groups_.open() == 0) {
                // Nothing open: sleep until a report comes.
                idle_ = true;
                wake_.wait_for(lk, std::chrono::seconds(1), [&] { return stop_ || groups_.open() > 0; });
                idle_ = false;
                if (stop_) return;
            }
            groups_.recycle(done);
            groups_.closeDue(std::chrono::steady_clock::now(), done_);
            done.swap(done_);
            due = groups_.nextDue();
        }
        for (const Observation& o : done) deliver_(o);
        if (delivered_ && !done.empty()) delivered_();
        made_.fetch_add(done.size(), std::memory_order_relaxed);
        // The next window's end, but not before the next tick: with groups
        // ending all the time a wake-up per group would cost more than the
        // groups. A group then ends at most a tick after its window.
        auto next = std::chrono::steady_clock::now() + s_.tick;
        if (due && *due > next) next = *due;
        std::this_thread::sleep_until(next);
    }
}

}  // namespace server
