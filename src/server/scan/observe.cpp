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
namespace {

constexpr char kHex[] = "0123456789abcdef";

void putInt(std::string& out, int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void putHex(std::string& out, std::span<const uint8_t> b) {
    out.push_back('"');
    for (uint8_t c : b) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    out.push_back('"');
}

void putUUID(std::string& out, const ble::UUID& u) {
    auto b = u.Bytes();
    out.push_back('"');
    for (std::size_t i = b.size(); i-- > 0;) {
        out.push_back(kHex[b[i] >> 4]);
        out.push_back(kHex[b[i] & 15]);
    }
    out.push_back('"');
}

}  // namespace

void appendObservationBody(std::string& out, const ble::AdvValues& v) {
    out.append("\"MAC\":\"");
    out.append(v.Addr);
    out.append("\",\"Name\":");
    appendJsonString(out, v.LocalName);
    out.append(v.Connectable ? ",\"Connectable\":true" : ",\"Connectable\":false");
    out.append(",\"ManufactorData\":");
    putHex(out, v.ManufacturerData);
    out.append(",\"Services\":[");
    for (std::size_t i = 0; i < v.Services.size(); ++i) {
        if (i) out.push_back(',');
        putUUID(out, v.Services[i]);
    }
    out.append("],\"ServiceData\":[");
    for (std::size_t i = 0; i < v.ServiceData.size(); ++i) {
        if (i) out.push_back(',');
        out.append("{\"UUID\":");
        putUUID(out, v.ServiceData[i].UUID);
        out.append(",\"Data\":");
        putHex(out, v.ServiceData[i].Data);
        out.push_back('}');
    }
    out.push_back(']');
    decode::AppendDecoded(out, v.ManufacturerData, v.ServiceData, v.Addr);
}

void appendObservationJson(std::string& out, const Observation& o) {
    out.append("{\"Timestamp\":");
    putInt(out, o.time);
    out.push_back(',');
    out.append(o.body);
    out.append(",\"Anchors\":[");
    for (std::size_t i = 0; i < o.anchors.size(); ++i) {
        if (i) out.push_back(',');
        out.append("{\"AnchorID\":\"");
        out.append(o.anchors[i].anchorID);
        out.append("\",\"RSSI\":");
        putInt(out, o.anchors[i].rssi);
        out.append(",\"Time\":");
        putInt(out, o.anchors[i].time);
        out.push_back('}');
    }
    out.append("]}");
}

void ObservationGrouper::close(std::unordered_map<std::string, Group>::iterator it, std::vector<Observation>& done) {
    auto node = groups_.extract(it);
    Observation& o = node.mapped().o;
    // Best first; equally strong ones in the order they were heard.
    std::stable_sort(o.anchors.begin(), o.anchors.end(),
                     [](const ObsAnchor& a, const ObsAnchor& b) { return a.rssi > b.rssi; });
    o.mac = std::move(node.key());
    done.push_back(std::move(o));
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
        // Another advertisement of the node: its last one is complete.
        close(it, done);
    }
    Group g;
    g.due = r.arrived + window_;
    g.seq = ++seq_;
    g.o.time = r.time;
    g.o.digest = r.digest;
    g.o.anchors.reserve(8);
    g.o.anchors.push_back({std::move(r.anchorID), r.rssi, r.time});
    g.o.nameLower = std::move(r.nameLower);
    g.o.body = std::move(r.body);
    dues_.push_back({g.due, r.mac, g.seq});
    groups_.emplace(std::move(r.mac), std::move(g));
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
        auto it = groups_.find(dues_.front().mac);
        // A group that ended early left its entry here.
        if (it != groups_.end() && it->second.seq == dues_.front().seq) close(it, done);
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
        const uint64_t digest = dataDigest(e.values);
        bool wake = false;
        {
            std::lock_guard lk(mu_);
            if (groups_.joins(e.values.Addr, anchorID, e.values.RSSI, e.time, digest, now)) return;
            if (groups_.open() >= s_.queue) {
                dropped_.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            // The first report of an advertisement: its body is made once.
            ObsReport r;
            r.arrived = now;
            r.time = e.time;
            r.mac = e.values.Addr;
            r.anchorID = anchorID;
            r.rssi = e.values.RSSI;
            r.digest = digest;
            r.nameLower = e.values.LocalName;
            for (char& c : r.nameLower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            r.body.reserve(160);
            appendObservationBody(r.body, e.values);
            groups_.add(std::move(r), done_);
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
            groups_.closeDue(std::chrono::steady_clock::now(), done_);
            done.swap(done_);
            due = groups_.nextDue();
        }
        for (const Observation& o : done) deliver_(o);
        if (delivered_ && !done.empty()) delivered_();
        made_.fetch_add(done.size(), std::memory_order_relaxed);
        done.clear();
        // The next tick, or the next window's end when that comes first.
        auto next = std::chrono::steady_clock::now() + s_.tick;
        if (due && *due < next) next = *due;
        std::this_thread::sleep_until(next);
    }
}

}  // namespace server
