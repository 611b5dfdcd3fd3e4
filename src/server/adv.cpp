#include "server/adv.h"

#include <charconv>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>

#include "base/batch.h"
#include "ble/hci/socket/bus.h"
#include "server/scanfeed.h"

namespace server {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The values of one advertisement, read once: the accessors reparse the
// advertising data on every call.
using Values = ble::AdvValues;

// Where the texts that the node also keeps lie in the record.
struct Parts {
    std::size_t mfgBegin = 0, mfgEnd = 0;
    std::size_t svcBegin = 0, svcEnd = 0;
    std::size_t sdBegin = 0, sdEnd = 0;  // starts at the comma before field 8
};

void putInt(std::string& out, int64_t v, std::size_t width = 0) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    auto n = static_cast<std::size_t>(r.ptr - buf);
    if (n < width) out.append(width - n, ' ');
    out.append(buf, n);
}

void putHex(std::string& out, std::span<const uint8_t> b) {
    for (uint8_t c : b) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
}

// The UUID text: stored bytes reversed, lower-case hex.
void putUUID(std::string& out, const ble::UUID& u) {
    auto b = u.Bytes();
    for (std::size_t i = b.size(); i-- > 0;) {
        out.push_back(kHex[b[i] >> 4]);
        out.push_back(kHex[b[i] & 15]);
    }
}

// Hex of one hex digit's character code: '0'..'9' -> 30..39, 'a'..'f' -> 61..66.
void putDigitCode(std::string& out, unsigned d) {
    if (d < 10) {
        out.push_back('3');
        out.push_back(static_cast<char>('0' + d));
    } else {
        out.push_back('6');
        out.push_back(static_cast<char>('1' + (d - 10)));
    }
}

// The UUID text written as the hex codes of its characters.
void putUUIDChars(std::string& out, const ble::UUID& u) {
    auto b = u.Bytes();
    for (std::size_t i = b.size(); i-- > 0;) {
        putDigitCode(out, b[i] >> 4);
        putDigitCode(out, b[i] & 15);
    }
}

void putUUIDList(std::string& out, const std::vector<ble::UUID>& l, void (*put)(std::string&, const ble::UUID&)) {
    out.push_back('[');
    for (std::size_t i = 0; i < l.size(); ++i) {
        if (i) out.push_back(' ');
        put(out, l[i]);
    }
    out.push_back(']');
}

std::size_t listSize(const std::vector<ble::UUID>& l, std::size_t perByte) {
    std::size_t n = 2;
    for (const auto& u : l) n += perByte * u.Len() + 1;
    return n;
}

// The record from the comma after the time on; `parts` relative to `out`.
void buildTail(std::string& out, std::string_view line, int anchor, const Values& v, Parts* parts) {
    std::size_t need = 64 + line.size() + v.Addr.size() + v.LocalName.size() + 2 * v.ManufacturerData.size() +
                       listSize(v.Services, 2) + listSize(v.SolicitedService, 4) + listSize(v.OverflowService, 4) + 2;
    for (const auto& sd : v.ServiceData) need += 4 * sd.UUID.Len() + 2 * sd.Data.size() + 4;
    out.reserve(out.size() + need);

    out.push_back(',');
    out.append(line);
    out.push_back('-');
    if (anchor >= 0 && anchor < 10) out.push_back('0');
    putInt(out, anchor);
    out.push_back(',');
    out.append(v.Addr);
    out.push_back(',');
    putInt(out, v.RSSI, 3);
    out.append(v.Connectable ? ",C," : ",N,");

    Parts p;
    p.mfgBegin = out.size();
    putHex(out, v.ManufacturerData);
    p.mfgEnd = out.size();
    out.push_back(',');

    p.svcBegin = out.size();
    putUUIDList(out, v.Services, putUUID);
    p.svcEnd = out.size();

    p.sdBegin = out.size();
    out.append(",[");
    for (std::size_t i = 0; i < v.ServiceData.size(); ++i) {
        if (i) out.push_back(' ');
        out.push_back('{');
        putUUIDChars(out, v.ServiceData[i].UUID);
        out.push_back(' ');
        putHex(out, v.ServiceData[i].Data);
        out.push_back('}');
    }
    out.push_back(']');
    p.sdEnd = out.size();

    out.push_back(',');
    putUUIDList(out, v.SolicitedService, putUUIDChars);
    out.push_back(',');
    putUUIDList(out, v.OverflowService, putUUIDChars);
    out.push_back(',');
    putInt(out, v.TxPowerLevel);
    out.push_back(',');
    // A line feed in a name would end the record early and make the rest of
    // the name read as a record of its own; carriage returns likewise for
    // readers that trim them.
    for (char c : v.LocalName) out.push_back(c == '\n' || c == '\r' ? ' ' : c);
    out.push_back('\n');
    if (parts) *parts = p;
}

void buildRecord(std::string& out, int64_t timenow, std::string_view line, int anchor, const Values& v,
                 Parts* parts) {
    putInt(out, timenow);
    buildTail(out, line, anchor, v, parts);
}

template <class S>
void assignText(std::optional<std::string>& dst, S&& src) {
    if (dst)
        dst->assign(src);
    else
        dst.emplace(src);
}

void updateNode(Server& s, int64_t timenow, std::string_view line, int anchor, const Values& v,
                std::string_view mfgHex, std::string_view services, std::string_view serviceData) {
    auto& slot = s.Nodes[v.Addr];
    if (!slot) {
        slot = std::make_shared<Node>();
        slot->MAC = v.Addr;
        slot->Name = v.LocalName;
    }
    Node& n = *slot;

    // Same text as anchorShortID, without a formatting pass per report.
    std::string shortID;
    shortID.reserve(line.size() + 4);
    shortID.append(line);
    shortID.push_back('-');
    putInt(shortID, anchor);
    AnchorData seen{shortID, v.RSSI, timenow};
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
    n.Connectable = v.Connectable;
    if (!v.LocalName.empty()) assignText(n.Name, v.LocalName);
}

Values valuesOf(const ble::Advertisement& a) {
    Values v;
    a.Values(v);
    return v;
}

std::string_view cut(const std::string& s, std::size_t b, std::size_t e) { return std::string_view(s).substr(b, e - b); }

}  // namespace

int64_t nowMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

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
    updateNode(s, timenow, line, anchor, v, cut(rec, p.mfgBegin, p.mfgEnd), cut(rec, p.svcBegin, p.svcEnd),
               cut(rec, p.sdBegin, p.sdEnd));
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
    buildTail(tail, line, anchor, v, &p);
    std::lock_guard lk(svr_->advMutex);
    timenow_ = clock_();
    // One record built once serves both the stream and the node. The node is
    // updated before the possibly waiting send; nobody can read it before the
    // lock is released, so this is the same as queueing first.
    std::string rec;
    rec.reserve(20 + tail.size());
    putInt(rec, timenow_);
    const std::size_t off = rec.size();
    rec.append(tail);
    p.mfgBegin += off, p.mfgEnd += off, p.svcBegin += off, p.svcEnd += off, p.sdBegin += off, p.sdEnd += off;
    updateNode(*svr_, timenow_, line, anchor, v, cut(rec, p.mfgBegin, p.mfgEnd), cut(rec, p.svcBegin, p.svcEnd),
               cut(rec, p.sdBegin, p.sdEnd));
    // Subscribers see records in the stream's order: offered under the same lock.
    if (auto& feed = scanFeed(); !feed.empty()) feed.publish(ScanEvent{timenow_, line, anchor, v});
    out_->send(std::move(rec));
}

// One record held until its batch ends: everything but the time.
struct Scanner::Held {
    std::shared_ptr<ble::hci::socket::AnchorBus> bus;
    int anchor = 0;
    Values v;
    std::string tail;
    Parts p;
};

namespace {
// Per thread, and reused: a record's buffers keep their capacity.
struct HeldList {
    Scanner* owner = nullptr;
    std::shared_ptr<Scanner> keep;  // the owner lives until its records are out
    std::vector<Scanner::Held> items;
    std::size_t n = 0;
};
thread_local HeldList held;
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
    if (held.n == held.items.size()) held.items.emplace_back();
    Held& h = held.items[held.n++];
    a->Values(h.v);
    h.tail.clear();
    buildTail(h.tail, bus->Name(), anchor, h.v, &h.p);
    h.bus = bus;
    h.anchor = anchor;
    batch->defer(&Scanner::flushHeldOf, this);
}

void Scanner::flushHeld() {
    if (held.owner != this || held.n == 0) return;
    std::size_t need = 0;
    for (std::size_t i = 0; i < held.n; ++i) need += 20 + held.items[i].tail.size();
    std::string recs;
    recs.reserve(need);
    {
        std::lock_guard lk(svr_->advMutex);
        timenow_ = clock_();
        auto& feed = scanFeed();
        for (std::size_t i = 0; i < held.n; ++i) {
            Held& h = held.items[i];
            const std::string_view line = h.bus->Name();
            putInt(recs, timenow_);
            const std::size_t off = recs.size();
            recs.append(h.tail);
            const Parts& p = h.p;
            updateNode(*svr_, timenow_, line, h.anchor, h.v, cut(recs, off + p.mfgBegin, off + p.mfgEnd),
                       cut(recs, off + p.svcBegin, off + p.svcEnd), cut(recs, off + p.sdBegin, off + p.sdEnd));
            if (!feed.empty()) feed.publish(ScanEvent{timenow_, line, h.anchor, h.v});
        }
        out_->send(std::move(recs));
    }
    for (std::size_t i = 0; i < held.n; ++i) {
        Held& h = held.items[i];
        h.bus->Stats(h.anchor).records.fetch_add(1, std::memory_order_relaxed);
        h.bus.reset();
    }
    held.n = 0;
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
