#include "server/scan/adv.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>

#include "base/batch.h"
#include "ble/hci/socket/bus.h"
#include "server/state/scanfeed.h"
#include "server/scan/scanrecord.h"

namespace server {
namespace {

using Values = ble::AdvValues;
using Parts = RecordParts;

void buildRecord(std::string& out, int64_t timenow, std::string_view line, int anchor, const Values& v,
                 Parts* parts) {
    appendInt(out, timenow);
    appendRecordTail(out, line, anchor, v, parts);
}

template <class S>
void assignText(std::optional<std::string>& dst, S&& src) {
    if (dst)
        dst->assign(src);
    else
        dst.emplace(src);
}

// What a sighting tells the node; the texts view the record or its values.
struct Sighting {
    std::string_view addr, name;
    int rssi = 0;
    bool connectable = false;
};

Sighting sightingOf(const Values& v) { return {v.Addr, v.LocalName, v.RSSI, v.Connectable}; }

// The anchors that hear the node, and the bound: the node unheard for
// longest is forgotten (never the one just heard, which is the latest).
void trackNode(Server& s, const std::string& key, std::string_view line, int anchor, int rssi, int64_t timenow) {
    thread_local std::string longID;
    longID.clear();
    appendAnchorID(longID, line, anchor);
    s.nodeAnchors.heard(key, longID, rssi, timenow);
    while (auto old = s.nodeAnchors.overBound()) {
        s.Nodes.erase(*old);
        s.nodeAnchors.forget(*old);
        s.nodesForgotten.fetch_add(1, std::memory_order_relaxed);
    }
    s.nodesKept.store(s.Nodes.size(), std::memory_order_relaxed);
}

void updateNode(Server& s, int64_t timenow, std::string_view line, int anchor, const Sighting& v,
                std::string_view mfgHex, std::string_view services, std::string_view serviceData) {
    // The key's buffer is kept: a lookup allocates nothing.
    thread_local std::string key;
    key.assign(v.addr);
    auto it = s.Nodes.find(key);
    if (it == s.Nodes.end()) {
        auto n = std::make_shared<Node>();
        n->MAC = key;
        n->Name = std::string(v.name);
        it = s.Nodes.emplace(key, std::move(n)).first;
    } else if (!it->second) {
        it->second = std::make_shared<Node>();
        it->second->MAC = key;
        it->second->Name = std::string(v.name);
    }
    Node& n = *it->second;

    // Same text as anchorShortID, without a formatting pass per report.
    std::string shortID;
    shortID.reserve(line.size() + 4);
    shortID.append(line);
    shortID.push_back('-');
    appendInt(shortID, anchor);
    AnchorData seen{shortID, v.rssi, timenow};
    if (!n.AnchorList) {
        n.AnchorList.emplace(5, seen);
    } else if (n.AnchorList->empty()) {
        // Only a list stored from elsewhere can be short; keep it at five.
        n.AnchorList->assign(5, seen);
    } else {
        auto& list = *n.AnchorList;
        if (list.size() < 5) list.resize(5, seen);
        list[sightingToReplace(list, timenow)] = seen;
    }
    n.LastAnchor = std::move(shortID);
    n.LastTime = timenow;
    assignText(n.ManufactorData, mfgHex);
    assignText(n.Services, services);
    assignText(n.ServiceData, serviceData);
    n.Connectable = v.connectable;
    if (!v.name.empty()) assignText(n.Name, v.name);
    trackNode(s, key, line, anchor, v.rssi, timenow);
}

Values valuesOf(const ble::Advertisement& a) {
    Values v;
    a.Values(v);
    return v;
}

std::string_view cut(const std::string& s, std::size_t b, std::size_t e) { return std::string_view(s).substr(b, e - b); }

}  // namespace

void appendScanRecord(std::string& out, int64_t timenow, std::string_view line, int anchor,
                      const ble::Advertisement& a) {
    buildRecord(out, timenow, line, anchor, valuesOf(a), nullptr);
}

std::string scanRecord(int64_t timenow, std::string_view line, int anchor, const ble::Advertisement& a) {
    std::string s;
    appendScanRecord(s, timenow, line, anchor, a);
    return s;
}

bool writeLog(LineChan& out, int64_t timenow, const ble::Advertisement& a, std::string_view line, int anchor) {
    return out.send(scanRecord(timenow, line, anchor, a));
}

void writeNode(Server& s, int64_t timenow, const ble::Advertisement& a, std::string_view line, int anchor) {
    Values v = valuesOf(a);
    std::string rec;
    Parts p;
    buildRecord(rec, timenow, line, anchor, v, &p);
    updateNode(s, timenow, line, anchor, sightingOf(v), cut(rec, p.mfgBegin, p.mfgEnd),
               cut(rec, p.svcBegin, p.svcEnd), cut(rec, p.sdBegin, p.sdEnd));
}

std::size_t sightingToReplace(const std::vector<AnchorData>& list, int64_t timenow) {
    std::size_t cand = 0;
    int64_t ref = timenow;
    for (std::size_t i = 0; i < list.size() && i < 5; ++i) {
        // A sighting without a time counts as older than any.
        int64_t t = list[i].Timestamp.value_or(std::numeric_limits<int64_t>::min());
        if (t < ref) {
            cand = i;
            ref = t;
        }
    }
    return cand;
}

Scanner::Scanner(std::shared_ptr<Server> svr, Clock clock, std::shared_ptr<LineChan> out)
    : svr_(std::move(svr)), clock_(std::move(clock)), out_(std::move(out)) {}

void Scanner::advHandler(const ble::Advertisement& a, std::string_view line, int anchor) {
    // Everything but the time is read and formatted before the lock, which
    // serialises every anchor of every line. Each handler thread keeps its
    // buffers between reports.
    thread_local Values v;
    thread_local std::string tail;
    a.Values(v);
    tail.clear();
    Parts p;
    appendRecordTail(tail, line, anchor, v, &p);
    std::lock_guard lk(svr_->advMutex);
    timenow_ = clock_();
    // One record built once serves both the stream and the node. The node is
    // updated before the possibly waiting send; nobody can read it before the
    // lock is released, so this is the same as queueing first.
    std::string rec;
    rec.reserve(20 + tail.size());
    appendInt(rec, timenow_);
    p.shift(rec.size());
    rec.append(tail);
    updateNode(*svr_, timenow_, line, anchor, sightingOf(v), cut(rec, p.mfgBegin, p.mfgEnd),
               cut(rec, p.svcBegin, p.svcEnd), cut(rec, p.sdBegin, p.sdEnd));
    // Subscribers see records in the stream's order: offered under the same lock.
    if (auto& feed = svr_->scanFeed; !feed.empty()) {
        feed.publish(ScanEvent{timenow_, line, anchor, v});
        feed.endRound();
    }
    out_->send(std::move(rec));
}

// One record held until its batch ends: everything but the time. Its texts
// lie in the list's shared buffers. A batch is one read of a line, at most
// 10000 bytes: it holds at most 1000 records, some 350 of a typical size.
struct Scanner::Held {
    std::shared_ptr<ble::hci::socket::AnchorBus> bus;
    int anchor = 0;
    std::size_t tailBegin = 0, tailEnd = 0;  // in HeldList::tails; `p` counts in it too
    std::size_t nameBegin = 0, nameEnd = 0;  // in HeldList::names
    Parts p;
    int rssi = 0;
    bool connectable = false;
    bool hasValues = false;  // values[i] is filled: the feed's subscribers get the record
};

namespace {
// Per thread, and reused: the buffers keep their capacity.
struct HeldList {
    Scanner* owner = nullptr;
    std::shared_ptr<Scanner> keep;  // the owner lives until its records are out
    std::vector<Scanner::Held> items;
    std::vector<ble::AdvValues> values;  // by item, only where hasValues
    std::string tails, names;
    std::size_t n = 0;
    bool feedWants = false;  // asked at the batch's first record
    unsigned smallRun = 0;   // batches in a row far smaller than the buffers
    ble::RawAdv raw;
};
thread_local HeldList held;

// A burst (a reader far behind) grows the buffers to a thousand records;
// once batches have stayed under an eighth of that for a while (about a
// second under load), the room goes back, so that every line's reader does
// not keep a burst's worth for good. Giving it back at the first small
// batch made batches that vary in size allocate every record's values and
// the texts anew, again and again.
void trimHeld(std::size_t n) {
    constexpr std::size_t kKeep = 64;
    constexpr unsigned kSmallRun = 1024;
    const bool items = held.items.size() > kKeep && n < held.items.size() / 8;
    const bool texts = held.tails.capacity() > kKeep * 128 && held.tails.size() < held.tails.capacity() / 8;
    held.smallRun = items || texts ? held.smallRun + 1 : 0;
    if (held.smallRun < kSmallRun) return;
    held.smallRun = 0;
    if (items) {
        held.items.resize(std::max(n, kKeep));
        held.items.shrink_to_fit();
        // As many values as items stay, with their buffers.
        if (held.values.size() > held.items.size()) held.values.resize(held.items.size());
        held.values.shrink_to_fit();
    }
    for (std::string* b : {&held.tails, &held.names})
        if (b->capacity() > kKeep * 128 && b->size() < b->capacity() / 8) {
            b->clear();
            b->shrink_to_fit();
        }
}
}  // namespace

void Scanner::advHandler(const std::shared_ptr<ble::Advertisement>& a,
                         const std::shared_ptr<ble::hci::socket::AnchorBus>& bus, int anchor) {
    if (!a) return;
    base::Batch* batch = bus ? base::Batch::current() : nullptr;
    if (!batch) {
        advHandler(*a, bus ? std::string_view(bus->Name()) : std::string_view(), anchor);
        if (bus) bus->Stats(anchor).records.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Another scanner's records of this batch go first: order is kept.
    if (held.owner && held.owner != this) held.owner->flushHeld();
    if (!held.owner) held.keep = weak_from_this().lock();
    held.owner = this;
    if (held.n == 0) held.feedWants = svr_->scanFeed.wanted();
    if (held.n == held.items.size()) held.items.emplace_back();
    const std::size_t i = held.n++;
    Held& h = held.items[i];
    h.tailBegin = held.tails.size();
    h.nameBegin = held.names.size();
    // The raw data walked once, straight into the record, unless a subscriber wants the values.
    h.hasValues = held.feedWants || !a->Raw(held.raw);
    if (h.hasValues) {
        if (held.values.size() <= i) held.values.resize(i + 1);
        Values& v = held.values[i];
        a->Values(v);
        appendRecordTail(held.tails, bus->Name(), anchor, v, &h.p);
        held.names.append(v.LocalName);
        h.rssi = v.RSSI;
        h.connectable = v.Connectable;
    } else {
        appendRecordTail(held.tails, bus->Name(), anchor, held.raw, h.p);
        held.names.append(reinterpret_cast<const char*>(h.p.name.data()), h.p.name.size());
        h.p.name = {};
        h.rssi = held.raw.rssi;
        h.connectable = held.raw.connectable;
    }
    h.tailEnd = held.tails.size();
    h.nameEnd = held.names.size();
    h.bus = bus;
    h.anchor = anchor;
    batch->defer(&Scanner::flushHeldOf, this);
}

void Scanner::flushHeld() {
    if (held.owner != this || held.n == 0) return;
    std::string recs;
    recs.reserve(held.tails.size() + 20 * held.n);
    {
        std::lock_guard lk(svr_->advMutex);
        timenow_ = clock_();
        auto& feed = svr_->scanFeed;
        for (std::size_t i = 0; i < held.n; ++i) {
            Held& h = held.items[i];
            const std::string_view line = h.bus->Name();
            appendInt(recs, timenow_);
            const std::size_t off = recs.size();
            recs.append(held.tails, h.tailBegin, h.tailEnd - h.tailBegin);
            // A part's place in the record: its place in the tails, moved to where this tail now lies.
            auto part = [&](std::size_t b, std::size_t e) {
                return cut(recs, off + b - h.tailBegin, off + e - h.tailBegin);
            };
            const Parts& p = h.p;
            const Sighting seen{part(p.addrBegin, p.addrEnd),
                                std::string_view(held.names).substr(h.nameBegin, h.nameEnd - h.nameBegin), h.rssi,
                                h.connectable};
            updateNode(*svr_, timenow_, line, h.anchor, seen, part(p.mfgBegin, p.mfgEnd),
                       part(p.svcBegin, p.svcEnd), part(p.sdBegin, p.sdEnd));
            if (h.hasValues && !feed.empty()) feed.publish(ScanEvent{timenow_, line, h.anchor, held.values[i]});
        }
        if (!feed.empty()) feed.endRound();
        out_->send(std::move(recs));
    }
    for (std::size_t i = 0; i < held.n; ++i) {
        Held& h = held.items[i];
        h.bus->Stats(h.anchor).records.fetch_add(1, std::memory_order_relaxed);
        h.bus.reset();
    }
    trimHeld(held.n);
    held.n = 0;
    held.tails.clear();
    held.names.clear();
    held.owner = nullptr;
    auto keep = std::move(held.keep);  // may be the last reference: released when the list is consistent
}

ble::AdvHandler Scanner::bind(std::shared_ptr<Scanner> sc) {
    return [sc = std::move(sc)](const std::shared_ptr<ble::Advertisement>& a,
                                const std::shared_ptr<ble::hci::socket::AnchorBus>& bus,
                                int anchor) { sc->advHandler(a, bus, anchor); };
}

std::shared_ptr<Scanner> scannerOf(const std::shared_ptr<Server>& svr) {
    // A live scanner keeps its server alive, so a hit is always the same server.
    static std::mutex mu;
    static std::map<const Server*, std::weak_ptr<Scanner>> scanners;
    std::lock_guard lk(mu);
    auto& w = scanners[svr.get()];
    if (auto sc = w.lock()) return sc;
    auto sc = std::make_shared<Scanner>(svr);
    w = sc;
    return sc;
}

ble::AdvHandler makeAdvHandler(const std::shared_ptr<Server>& svr) { return Scanner::bind(scannerOf(svr)); }

}  // namespace server
