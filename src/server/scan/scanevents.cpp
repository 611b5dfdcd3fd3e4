#include "server/scan/scanevents.h"

#include <fmt/format.h>
#include <malloc.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio.hpp>
#include <cctype>
#include <charconv>
#include <deque>
#include <thread>
#include <unordered_map>

#include "base/log.h"
#include "base/query.h"
#include "base/text.h"
#include "server/state/server.h"

namespace server {
namespace {

using tcp = restinio::asio_ns::ip::tcp;

using base::lower;

std::optional<int64_t> integer(std::string_view s) {
    int64_t v = 0;
    if (s.starts_with('+')) s.remove_prefix(1);
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// A MAC text or the start of one: up to six pairs of hex digits joined by colons.
bool macPrefix(std::string_view m) {
    if (m.empty() || m.size() > 17) return false;
    for (std::size_t i = 0; i < m.size(); ++i) {
        const bool colon = i % 3 == 2;
        if (colon ? m[i] != ':' : !std::isxdigit(static_cast<unsigned char>(m[i]))) return false;
    }
    return true;
}

// "line1-3" or "line1-03" as "line1-03"; nullopt when it names no anchor number.
std::optional<std::string> anchorID(std::string_view id) {
    auto dash = id.rfind('-');
    if (dash == std::string_view::npos || dash == 0) return std::nullopt;
    auto n = integer(id.substr(dash + 1));
    if (!n || *n < 1 || *n > kMaxAnchors || id[dash + 1] == '+') return std::nullopt;
    return anchorLongID(lower(id.substr(0, dash)), static_cast<int>(*n));
}

void splitList(std::string_view v, std::vector<std::string_view>& out) {
    while (true) {
        auto comma = v.find(',');
        out.push_back(v.substr(0, comma));
        if (comma == std::string_view::npos) return;
        v.remove_prefix(comma + 1);
    }
}

constexpr int64_t kMaxInterval = 24LL * 3600 * 1000;

}  // namespace

base::Result<ScanFilter> ScanFilter::parse(std::string_view query) {
    ScanFilter f;
    std::vector<std::string_view> macs, anchors;
    std::vector<std::string> values;  // decoded texts the lists point into
    values.reserve(std::count(query.begin(), query.end(), '&') + 1);
    bool sawName = false, sawRssi = false, sawInterval = false, sawPolicy = false, sawHeartbeat = false;
    for (base::QueryWalk q(query); auto piece = q.next();) {
        if (piece->empty()) continue;
        using Traits = restinio::utils::relaxed_unescape_traits;
        auto key = restinio::utils::try_unescape_percent_encoding<Traits>(piece->key);
        if (!key) return base::Error(fmt::format("query: bad escape in {}", base::debugQuote(piece->key)));
        auto val = restinio::utils::try_unescape_percent_encoding<Traits>(piece->value);
        if (!val) return base::Error(fmt::format("parameter {}: bad escape in the value", *key));
        const std::string& v = values.emplace_back(std::move(*val));
        auto once = [&](bool& seen) -> base::Error {
            if (seen) return base::Error(fmt::format("parameter {}: given twice", *key));
            seen = true;
            return {};
        };
        if (*key == "mac") {
            splitList(v, macs);
        } else if (*key == "anchor") {
            splitList(v, anchors);
        } else if (*key == "name") {
            if (auto err = once(sawName)) return err;
            f.name = lower(v);
        } else if (*key == "rssi") {
            if (auto err = once(sawRssi)) return err;
            auto n = integer(v);
            if (!n || *n < -127 || *n > 127)
                return base::Error(fmt::format(
                    "parameter rssi: {} is not a whole number of dBm from -127 to 127", base::debugQuote(v)));
            f.minRssi = static_cast<int>(*n);
        } else if (*key == "interval") {
            if (auto err = once(sawInterval)) return err;
            auto n = integer(v);
            if (!n || *n < 0 || *n > kMaxInterval)
                return base::Error(fmt::format("parameter interval: {} is not a number of ms from 0 to {}",
                                               base::debugQuote(v), kMaxInterval));
            f.intervalMs = *n;
        } else if (*key == "policy") {
            if (auto err = once(sawPolicy)) return err;
            if (v == "every")
                f.policy.kind = Policy::Every;
            else if (v == "changed")
                f.policy.kind = Policy::Changed;
            else if (v == "interval")
                f.policy.kind = Policy::Interval;
            else
                return base::Error(
                    fmt::format("parameter policy: {} is not every, changed or interval", base::debugQuote(v)));
        } else if (*key == "heartbeat") {
            if (auto err = once(sawHeartbeat)) return err;
            auto n = integer(v);
            if (!n || *n < 1 || *n > kMaxInterval / 1000)
                return base::Error(fmt::format("parameter heartbeat: {} is not a number of seconds from 1 to {}",
                                               base::debugQuote(v), kMaxInterval / 1000));
            f.policy.heartbeatMs = *n * 1000;
        } else if (*key != "pretty" && *key != "access_token") {
            return base::Error(fmt::format(
                "parameter {} is not known; filters are mac, name, anchor, rssi, interval, policy, heartbeat",
                base::debugQuote(*key)));
        }
    }
    if (!sawPolicy && f.intervalMs > 0) f.policy.kind = Policy::Interval;
    if (sawHeartbeat && f.policy.kind != Policy::Changed)
        return base::Error("parameter heartbeat: only with policy=changed");
    if (sawPolicy && f.policy.kind == Policy::Interval && f.intervalMs <= 0)
        return base::Error("parameter policy: interval needs an interval above 0 ms");
    if (sawPolicy && f.policy.kind != Policy::Interval && f.intervalMs > 0)
        return base::Error("parameter interval: only with policy=interval");
    f.policy.intervalMs = f.intervalMs;
    for (std::string_view m : macs) {
        if (!macPrefix(m))
            return base::Error(fmt::format("parameter mac: {} is not a MAC address or the start of one",
                                           base::debugQuote(m)));
        f.macs.push_back(lower(m));
    }
    for (std::string_view a : anchors) {
        auto id = anchorID(a);
        if (!id)
            return base::Error(fmt::format("parameter anchor: {} is not an anchor identifier like line1-03",
                                           base::debugQuote(a)));
        f.anchors.push_back(std::move(*id));
    }
    return f;
}

namespace {
template <class Heard>
bool passesAny(const ScanFilter& f, std::string_view anchorID, const Heard& heardBy, std::string_view mac,
               std::string_view name, int rssi) {
    if (f.minRssi && rssi < *f.minRssi) return false;
    if (!f.anchors.empty()) {
        auto listed = [&](std::string_view id) {
            return std::find(f.anchors.begin(), f.anchors.end(), id) != f.anchors.end();
        };
        // An observation passes when any of its anchors is listed.
        if (heardBy.empty() ? !listed(anchorID) : std::none_of(heardBy.begin(), heardBy.end(), listed)) return false;
    }
    if (!f.macs.empty() &&
        std::none_of(f.macs.begin(), f.macs.end(), [&](const std::string& m) { return mac.starts_with(m); }))
        return false;
    if (!f.name.empty()) {
        // f.name is lower case already.
        auto hit = std::search(name.begin(), name.end(), f.name.begin(), f.name.end(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == b;
        });
        if (hit == name.end()) return false;
    }
    return true;
}
}  // namespace

bool passes(const ScanFilter& f, std::string_view anchorID, const std::vector<std::string>& heardBy,
            std::string_view mac, std::string_view name, int rssi) {
    return passesAny(f, anchorID, heardBy, mac, name, rssi);
}

bool passes(const ScanFilter& f, std::string_view anchorID, std::span<const std::string_view> heardBy,
            std::string_view mac, std::string_view name, int rssi) {
    return passesAny(f, anchorID, heardBy, mac, name, rssi);
}

bool passes(const ScanFilter& f, const ScanItem& item) {
    return passes(f, item.anchorID, item.heardBy, item.mac, item.nameLower, item.rssi);
}

IntervalGate::IntervalGate(int64_t intervalMs, std::size_t capacity)
    : intervalMs_(intervalMs), capacity_(std::max<std::size_t>(capacity, 1)) {}

bool IntervalGate::pass(std::string_view mac, int64_t time) {
    // What was sent an interval ago or more is of no use: those come first.
    while (!order_.empty() && time - order_.front().time >= intervalMs_) {
        index_.erase(order_.front().mac);
        order_.pop_front();
    }
    if (auto it = index_.find(mac); it != index_.end()) {
        Sent& s = *it->second;
        // A clock that stepped back starts the interval again.
        if (time >= s.time && time - s.time < intervalMs_) return false;
        s.time = time;
        order_.splice(order_.end(), order_, it->second);
        return true;
    }
    if (index_.size() >= capacity_) {
        index_.erase(order_.front().mac);
        order_.pop_front();
    }
    order_.push_back({std::string(mac), time});
    index_.emplace(order_.back().mac, std::prev(order_.end()));
    return true;
}

// Text on its way to clients, shared by every client it goes to; the hub
// counts its bytes once while it lives.
class ScanEventHub::Text {
public:
    Text(std::shared_ptr<std::atomic<std::size_t>> held, std::string text)
        : held_(std::move(held)), text_(std::move(text)) {
        if (held_) held_->fetch_add(text_.size(), std::memory_order_relaxed);
    }
    ~Text() {
        if (held_) held_->fetch_sub(text_.size(), std::memory_order_relaxed);
    }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    const std::string& str() const { return text_; }

private:
    std::shared_ptr<std::atomic<std::size_t>> held_;
    const std::string text_;
};

// The records of one round, their texts back to back in a few buffers that
// are reused round after round: no allocation per record once warm.
struct ScanEventHub::Round {
    struct Entry {
        int64_t time = 0;
        int rssi = 0;
        uint64_t digest = 0;
        uint32_t anchor = 0, mac = 0, name = 0, keysEnd = 0;  // in keys: anchor, mac, name back to back
        uint32_t heard = 0, heardEnd = 0;                      // in heard
        uint32_t text = 0, textEnd = 0;                        // in text
    };
    std::string keys, text;
    std::vector<Entry> entries;
    std::vector<std::pair<uint32_t, uint32_t>> heard;  // an observation's anchors, in keys
    std::vector<std::string_view> heardViews;          // the same as views, made by the fan-out task

    void clear() {
        keys.clear(), text.clear(), entries.clear(), heard.clear(), heardViews.clear();
    }
    // A burst's room is not kept for good.
    void trim() {
        constexpr std::size_t kKeep = 1 << 20;
        if (text.capacity() > kKeep) text = {}, keys = {}, entries = {}, heard = {}, heardViews = {};
    }
    std::size_t bytes() const { return text.size(); }
    std::string_view key(uint32_t b, uint32_t e) const { return std::string_view(keys).substr(b, e - b); }
    ScanItemRef ref(const Entry& e) const {
        return {e.time, key(e.anchor, e.mac), key(e.mac, e.name), key(e.name, e.keysEnd), e.rssi, e.digest};
    }
    std::span<const std::string_view> heardOf(const Entry& e) const {
        return std::span<const std::string_view>(heardViews).subspan(e.heard, e.heardEnd - e.heard);
    }
    std::string_view textOf(const Entry& e) const {
        return std::string_view(text).substr(e.text, e.textEnd - e.text);
    }
};

// One HTTP client: its stream, and the filter and interval state the
// fan-out task keeps for it.
struct ScanEventHub::Client {
    Client(ScanEventHub& hub, ScanFilter f) : filter(std::move(f)), gate{filter.policy, hub.limits_.intervalMacs} {}

    std::shared_ptr<StreamClient> stream;

    // Fan-out task only.
    const ScanFilter filter;
    PolicyGate gate;

    static constexpr int kSendBuffer = 128 * 1024;

    // Whether the record goes to this client; keeps the interval's state.
    bool wants(const ScanItemRef& r, std::span<const std::string_view> heardBy) {
        if (!passes(filter, r.anchorID, heardBy, r.mac, r.nameLower, r.rssi)) return false;
        return gate.pass(r.mac, r.time, r.digest);
    }
};

struct ScanEventHub::Scratch {
    std::vector<std::pair<const Round*, const Round::Entry*>> picked;
    std::vector<std::shared_ptr<Client>> now;
};

ScanEventHub::ScanEventHub(ScanEventLimits limits)
    : limits_(limits), staged_(std::make_unique<Round>()), scratch_(std::make_unique<Scratch>()) {
    if (!limits_.inlineFanout) fanoutTask_ = base::Thread("scan-http", [this] { fanout(); });
}

ScanEventHub::~ScanEventHub() {
    {
        std::lock_guard lk(qmu_);
        closed_ = true;
    }
    qcv_.notify_all();
    if (fanoutTask_.joinable()) fanoutTask_.join();
    std::list<std::shared_ptr<Client>> left;
    {
        std::lock_guard lk(mu_);
        left.swap(clients_);
    }
    for (auto& c : left) c->stream->close();
}

void ScanEventHub::offer(const ScanEvent& e) noexcept {
    if (clientCount_.load(std::memory_order_relaxed) == 0) return;
    Round& r = *staged_;
    const std::size_t keys = r.keys.size(), text = r.text.size();
    try {
        Round::Entry en;
        en.time = e.time;
        en.rssi = e.values.RSSI;
        en.digest = dataDigest(e);
        en.anchor = static_cast<uint32_t>(keys);
        appendAnchorID(r.keys, e.line, e.anchor);
        en.mac = static_cast<uint32_t>(r.keys.size());
        r.keys.append(e.values.Addr);
        en.name = static_cast<uint32_t>(r.keys.size());
        for (char c : e.values.LocalName) r.keys.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        en.keysEnd = static_cast<uint32_t>(r.keys.size());
        en.heard = en.heardEnd = static_cast<uint32_t>(r.heard.size());
        en.text = static_cast<uint32_t>(text);
        r.text.append("data: ");
        appendScanJson(r.text, e);
        r.text.append("\n\n");
        en.textEnd = static_cast<uint32_t>(r.text.size());
        r.entries.push_back(en);
    } catch (const std::exception&) {
        r.keys.resize(keys);
        r.text.resize(text);
        queueDropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // A producer that never ends its round still gets its records out.
    if (r.entries.size() >= 1024) endRound();
}

void ScanEventHub::stage(const ScanItemRef& ref, std::span<const std::string_view> heardBy,
                         std::string_view text) noexcept {
    if (clientCount_.load(std::memory_order_relaxed) == 0) return;
    Round& r = *staged_;
    const std::size_t keys = r.keys.size(), texts = r.text.size(), heard = r.heard.size();
    try {
        Round::Entry en;
        en.time = ref.time;
        en.rssi = ref.rssi;
        en.digest = ref.digest;
        auto put = [&](std::string_view v) {
            const auto at = static_cast<uint32_t>(r.keys.size());
            r.keys.append(v);
            return at;
        };
        en.anchor = put(ref.anchorID);
        en.mac = put(ref.mac);
        en.name = put(ref.nameLower);
        en.keysEnd = static_cast<uint32_t>(r.keys.size());
        en.heard = static_cast<uint32_t>(r.heard.size());
        for (std::string_view h : heardBy) {
            const uint32_t at = put(h);
            r.heard.emplace_back(at, static_cast<uint32_t>(r.keys.size()));
        }
        en.heardEnd = static_cast<uint32_t>(r.heard.size());
        en.text = static_cast<uint32_t>(r.text.size());
        r.text.append(text);
        en.textEnd = static_cast<uint32_t>(r.text.size());
        r.entries.push_back(en);
    } catch (const std::exception&) {
        r.keys.resize(keys);
        r.text.resize(texts);
        r.heard.resize(heard);
        queueDropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (r.entries.size() >= 1024) endRound();
}

void ScanEventHub::endRound() noexcept {
    if (staged_->entries.empty()) return;
    const std::size_t n = staged_->entries.size();
    if (limits_.inlineFanout) {
        deliver(std::span<const std::unique_ptr<Round>>(&staged_, 1));
        staged_->clear();
        staged_->trim();
        giveBack();
        return;
    }
    std::unique_ptr<Round> next;
    {
        std::lock_guard lk(qmu_);
        if (readyRecords_ + n > std::max<std::size_t>(limits_.queue, 1)) {
            // The fan-out task is that far behind: this round is dropped.
            queueDropped_.fetch_add(n, std::memory_order_relaxed);
            staged_->clear();
            return;
        }
        if (!spare_.empty()) {
            next = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    if (!next) {
        try {
            next = std::make_unique<Round>();
        } catch (const std::exception&) {
            queueDropped_.fetch_add(n, std::memory_order_relaxed);
            staged_->clear();
            return;
        }
    }
    bool wake = false;
    {
        std::lock_guard lk(qmu_);
        readyRecords_ += n;
        ready_.push_back(std::move(staged_));
        wake = std::exchange(sleeping_, false);
    }
    staged_ = std::move(next);
    if (wake) qcv_.notify_one();
}

void ScanEventHub::attach(HttpTakenConnection conn, ScanFilter filter) {
    auto c = std::make_shared<Client>(*this, std::move(filter));
    StreamClientOptions o;
    o.name = limits_.name;
    o.backlogBytes = limits_.backlogBytes;
    o.heartbeat = limits_.heartbeat;
    o.heartbeatText = kHeartbeat;
    o.sendBuffer = Client::kSendBuffer;
    o.noDelay = true;
    o.resetWhenBehind = true;
    // Its own backlog, or past the clients' total one that is really
    // behind, not one whose write of its last batch is merely under way.
    auto behind = [this](const StreamClient& sc, std::size_t backlog, bool writing) {
        if (!writing) return false;
        const ScanEventLimits& lim = limits_;
        const std::size_t held = held_->load(std::memory_order_relaxed);
        const bool own = backlog > lim.backlogBytes;
        if (!own && (held <= lim.totalBytes || backlog <= static_cast<std::size_t>(Client::kSendBuffer)))
            return false;
        slowDropped_.fetch_add(1, std::memory_order_relaxed);  // before the client count falls
        if (own)
            base::plogf("{}: dropped client {}: {} bytes behind, past the backlog limit of {} bytes", lim.name,
                        sc.addr(), backlog, lim.backlogBytes);
        else
            base::plogf("{}: dropped client {}: {} bytes behind while the clients' backlogs hold {} "
                        "bytes, past their limit of {} bytes",
                        lim.name, sc.addr(), backlog, held, lim.totalBytes);
        return true;
    };
    c->stream = StreamClient::make(
        std::move(conn), std::move(o), [this, raw = c.get()](const StreamClient&, StreamGone) { forget(raw); }, std::move(behind));
    // Started before the client is listed: its head goes out before any record.
    c->stream->start();
    std::lock_guard lk(mu_);
    clients_.push_back(std::move(c));
    clientCount_.store(clients_.size(), std::memory_order_relaxed);
}

void ScanEventHub::forget(const Client* c) {
    std::shared_ptr<Client> gone;  // released after the lock
    std::lock_guard lk(mu_);
    auto it = std::find_if(clients_.begin(), clients_.end(), [&](const auto& p) { return p.get() == c; });
    if (it == clients_.end()) return;
    gone = std::move(*it);
    clients_.erase(it);
    clientCount_.store(clients_.size(), std::memory_order_relaxed);
}

void ScanEventHub::fanout() {
    // Every round waiting is taken at once: under load this saves a
    // hand-over and a write per record.
    std::vector<std::unique_ptr<Round>> rounds;
    // At most one take per gather period: under load the rounds of that
    // time go out together, one wake-up here and one write per client.
    constexpr auto kGather = std::chrono::milliseconds(1);
    // While rounds keep coming this task looks for them every gather period
    // by itself, so that the producer pays no wake-up per round; only after
    // this many looks in a row found nothing does it sleep until woken.
    constexpr int kIdleLooks = 32;
    int idle = 0;
    auto lastTake = base::Clock::now() - kGather;
    for (;;) {
        std::this_thread::sleep_until(lastTake + kGather);
        for (auto& r : rounds) {
            r->clear();
            r->trim();
        }
        {
            std::unique_lock lk(qmu_);
            // Rounds done with go back for the producer to fill again: a
            // take holds several, and a round made anew grows its buffers anew.
            for (auto& r : rounds)
                if (spare_.size() < kSpareRounds) spare_.push_back(std::move(r));
            rounds.clear();
            if (ready_.empty() && !closed_ && ++idle < kIdleLooks) {
                lastTake = base::Clock::now();
                continue;
            }
            if (ready_.empty() && !closed_) {
                sleeping_ = true;
                const bool got =
                    qcv_.wait_for(lk, kTrimCheck, [&] { return closed_ || !ready_.empty(); });
                sleeping_ = false;
                if (!got) {
                    lk.unlock();
                    giveBack();
                    continue;
                }
            }
            if (closed_) return;
            idle = 0;
            lastTake = base::Clock::now();
            rounds.swap(ready_);
            readyRecords_ = 0;
        }
        deliver(rounds);
        giveBack();
    }
}

void ScanEventHub::deliver(std::span<const std::unique_ptr<Round>> rounds) {
    auto& picked = scratch_->picked;
    auto& now = scratch_->now;
    std::size_t total = 0;
    for (auto& r : rounds) {
        r->heardViews.clear();
        for (const auto& [b, e] : r->heard) r->heardViews.push_back(r->key(b, e));
        total += r->entries.size();
    }
    now.clear();
    {
        std::lock_guard lk(mu_);
        now.assign(clients_.begin(), clients_.end());
    }
    // The clients that take every record share one text of them; a
    // stalled one then costs its place in the text's count, not a copy.
    std::shared_ptr<const Text> all;
    auto textOf = [&]() {
        std::size_t size = 0;
        for (const auto& [r, e] : picked) size += e->textEnd - e->text;
        std::string out;
        out.reserve(size);
        for (const auto& [r, e] : picked) out += r->textOf(*e);
        return std::make_shared<const Text>(held_, std::move(out));
    };
    try {
        for (const auto& c : now) {
            picked.clear();
            for (const auto& r : rounds)
                for (const Round::Entry& e : r->entries)
                    if (c->wants(r->ref(e), r->heardOf(e))) picked.emplace_back(r.get(), &e);
            if (picked.empty()) continue;
            std::shared_ptr<const Text> b;
            if (picked.size() == total) {
                if (!all) all = textOf();
                b = all;
            } else {
                b = textOf();
            }
            eventsSent_.fetch_add(picked.size(), std::memory_order_relaxed);
            // The client's piece is the text's string, the text held while it waits.
            c->stream->send(StreamClient::Piece(b, &b->str()));
        }
    } catch (const std::exception&) {
        queueDropped_.fetch_add(total, std::memory_order_relaxed);
    }
    // A client dropped meanwhile goes, with its place under the connection cap, now rather than at the next record.
    now.clear();
}

void ScanEventHub::giveBack() {
    const std::size_t held = held_->load(std::memory_order_relaxed);
    peak_ = std::max(peak_, held);
    // Backlogs that grew large and then went leave their pages with the
    // allocator, which keeps them for the arena that made them.
    if (peak_ < kTrimAfter || held > peak_ / 4) return;
    auto t = base::Clock::now();
    if (t - lastTrim_ < kTrimCheck) return;
    lastTrim_ = t;
    peak_ = held;
    ::malloc_trim(0);
    trims_.fetch_add(1, std::memory_order_relaxed);
}

namespace {
std::atomic<ScanEventHub*> processHub{nullptr};
}

ScanEventHub& scanEvents(const ScanEventLimits& limits, ScanFeed& feed) {
    static ScanEventHub* hub = [&] {
        // Never freed: it serves until the process ends, on the HTTP threads' sockets.
        auto* h = new ScanEventHub(limits);
        feed.add(std::shared_ptr<ScanSink>(h, [](ScanSink*) {}));
        processHub.store(h);
        return h;
    }();
    return *hub;
}

const ScanEventHub* scanEventsIfStarted() { return processHub.load(); }

void registerScanEvents(HttpServer& http, const ScanEventLimits& limits, ScanFeed& feed) {
    ScanEventHub* hub = &scanEvents(limits, feed);
    http.route(restinio::http_method_get(), "/scan", [hub](const HttpRequest& req, const RouteParams&) {
        auto filter = ScanFilter::parse(req.header().query());
        if (!filter) return HttpReply::message(400, filter.error().text(), wantsPretty(req));
        HttpReply r;
        r.contentType = kEventStreamContentType;
        r.takeover = [hub, f = std::move(*filter)](HttpTakenConnection conn) mutable {
            hub->attach(std::move(conn), std::move(f));
        };
        return r;
    });
}

}  // namespace server
