#include "server/rest/notify.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "base/chan.h"
#include "base/log.h"
#include "base/select.h"
#include "base/text.h"
#include "base/thread.h"
#include "ble/client.h"
#include "ble/gatt.h"
#include "ble/profile.h"
#include "server/http/stream.h"
#include "server/links/mqtt.h"
#include "server/rest/rest.h"
#include "server/rest/rest_routes.h"
#include "server/scan/scanevents.h"

namespace server {
namespace {

NotifyStats stats;

using Key = std::tuple<std::string, int, std::string, uint16_t>;  // line, anchor, lower-case MAC, value handle

// One subscribed characteristic and its clients.
struct Sub {
    Key key;
    std::string mac;
    uint16_t handle = 0;
    std::shared_ptr<ble::Client> client;
    std::shared_ptr<ble::Characteristic> ch;
    std::shared_ptr<base::TimedMutex> cmdMu;  // the anchor's command lock
    bool indicate = false;
    // Under the hub's lock.
    bool on = false;     // the descriptor is written
    bool ended = false;  // the link ended: no new clients
    int holds = 0;       // clients, and answers on their way to becoming clients
    std::vector<std::shared_ptr<StreamClient>> streams;
};

class Hub : public std::enable_shared_from_this<Hub> {
public:
    Hub(std::shared_ptr<Server> s, std::shared_ptr<MqttPublisher> mqtt, NotifyLimits limits)
        : s_(std::move(s)), mqtt_(std::move(mqtt)), limits_(limits) {}
    ~Hub() {
        wake_.close();
        worker_.join();
    }

    void start() {
        worker_ = base::Thread("notify", [this] { run(); });
    }

    HttpReply subscribe(const HttpRequest& req, const std::string& anchorID, const std::string& mac, int32_t handle);

private:
    // A hold on a subscription until the client it was taken for is listed (or never is).
    struct Hold {
        Hold(std::weak_ptr<Hub> h, std::shared_ptr<Sub> s) : hub(std::move(h)), sub(std::move(s)) {}
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        std::weak_ptr<Hub> hub;
        std::shared_ptr<Sub> sub;
        ~Hold() {
            if (auto h = hub.lock()) h->release(sub);
        }
    };

    void release(const std::shared_ptr<Sub>& sub) {
        {
            std::lock_guard lk(mu_);
            if (--sub->holds > 0) return;
            idle_.push_back(sub);
        }
        // The descriptor is cleared by the worker: a stream's strand never waits on the node.
        wake();
    }
    // A wake-up already waiting is enough.
    void wake() { (void)wake_.trySend(true); }

    void attach(const std::shared_ptr<Sub>& sub, HttpTakenConnection conn);
    void deliver(const std::shared_ptr<Sub>& sub, std::span<const uint8_t> value);
    void run();
    void unsubscribe(const std::shared_ptr<Sub>& sub);
    void endLink(const std::shared_ptr<ble::Client>& c);

    std::shared_ptr<Server> s_;
    std::shared_ptr<MqttPublisher> mqtt_;
    const NotifyLimits limits_;
    std::mutex mu_;  // a leaf: guards subs_ and the subscriptions' client state
    std::map<Key, std::shared_ptr<Sub>> subs_;
    std::vector<std::shared_ptr<Sub>> idle_;  // subscriptions whose last client left
    // Wakes the worker: a subscription went idle, or a link got one.
    base::Chan<bool> wake_{1};
    base::Thread worker_;
};

// The longest another command of the same anchor may hold its lock.
base::Duration lockWait(const Server& s) {
    const LineSettings& ls = s.lineSettings;
    return std::max(ls.dialTimeout, ls.attTimeout) + ls.replyTimeout;
}

HttpReply Hub::subscribe(const HttpRequest& req, const std::string& anchorID, const std::string& macText,
                         int32_t handle) {
    base::out("GetAnchorNotify called!\n");
    const bool pretty = wantsPretty(req);
    auto failed = [&](int status, std::string text) {
        Json j = Json::object();
        j["code"] = status;
        j["message"] = std::move(text);
        HttpReply r = HttpReply::json(status, j, pretty);
        r.error = j["message"].get<std::string>();
        return r;
    };
    const std::string mac = base::lower(macText);
    std::shared_ptr<ble::Client> c;
    std::shared_ptr<base::TimedMutex> cmdMu;
    AnchorRef ref;
    {
        std::lock_guard lk(s_->Lock);
        auto r = s_->getAnchor(anchorID);
        if (!r) return failed(400, r.error().text());
        ref = *r;
        auto sl = s_->slot(ref.line, ref.number);
        if (!sl) return failed(400, sl.error().text());
        cmdMu = (*sl)->cmdMu;
        if (auto it = (*sl)->clients.find(mac); it != (*sl)->clients.end()) c = it->second;
    }
    if (!c) return failed(400, "it's not connected");
    if (handle < 1 || handle > 0xFFFF)
        return failed(400, fmt::format("can't subscribe: handle {} out of range", handle));
    std::unique_lock cmd(*cmdMu, std::defer_lock);
    if (!cmd.try_lock_for(lockWait(*s_))) return failed(400, "can't subscribe: anchor busy");
    auto profile = c->DiscoverProfile(false);
    if (!profile) return failed(400, base::Error::wrap("can't subscribe", profile.error()).text());
    std::shared_ptr<ble::Characteristic> ch;
    for (const auto& sv : (*profile)->Services)
        for (const auto& x : sv->Characteristics)
            if (x->ValueHandle == handle) ch = x;
    if (!ch)
        return failed(404, fmt::format("Node: {} has no characteristic with value handle {}", macText, handle));
    if (!(ch->Property & (ble::kCharNotify | ble::kCharIndicate)))
        return failed(400, fmt::format("can't subscribe: characteristic {} neither notifies nor indicates", handle));
    if (req.header().method() == restinio::http_method_head()) {
        // The head alone: nothing is subscribed for it.
        HttpReply r;
        r.contentType = kEventStreamContentType;
        r.headers.emplace_back("Cache-Control", "no-cache");
        return r;
    }

    const Key key{ref.line, ref.number, mac, static_cast<uint16_t>(handle)};
    std::shared_ptr<Sub> sub;
    bool write = false;
    {
        std::lock_guard lk(mu_);
        auto it = subs_.find(key);
        // A subscription of an earlier link to the node is over.
        if (it != subs_.end() && (it->second->client != c || it->second->ended)) {
            subs_.erase(it);
            it = subs_.end();
        }
        if (it == subs_.end()) {
            sub = std::make_shared<Sub>();
            sub->key = key;
            sub->mac = mac;
            sub->handle = static_cast<uint16_t>(handle);
            sub->client = c;
            sub->ch = ch;
            sub->cmdMu = cmdMu;
            sub->indicate = !(ch->Property & ble::kCharNotify);
            subs_.emplace(key, sub);
        } else {
            sub = it->second;
        }
        ++sub->holds;
        write = !sub->on;
    }
    auto hold = std::make_shared<Hold>(weak_from_this(), sub);
    if (write) {
        // Under the command lock alone: the node may take its time.
        base::Error err = c->Subscribe(ch, sub->indicate, [w = std::weak_ptr<Sub>(sub), h = weak_from_this()](
                                                              std::span<const uint8_t> v) {
            auto s = w.lock();
            auto hub = h.lock();
            if (s && hub) hub->deliver(s, v);
        });
        if (err) {
            // Its hold goes with the reply; the worker finds nothing written to clear.
            return failed(400, base::Error::wrap("can't subscribe", err).text());
        }
        std::lock_guard lk(mu_);
        sub->on = true;
        stats.subscriptions.fetch_add(1, std::memory_order_relaxed);
    }
    wake();  // the worker watches this link's end from now
    HttpReply r;
    r.contentType = kEventStreamContentType;
    r.takeover = [w = weak_from_this(), hold](HttpTakenConnection conn) {
        if (auto hub = w.lock()) hub->attach(hold->sub, std::move(conn));
    };
    return r;
}

void Hub::attach(const std::shared_ptr<Sub>& sub, HttpTakenConnection conn) {
    StreamClientOptions o;
    o.name = "http notify stream";
    o.backlogBytes = limits_.backlogBytes;
    o.heartbeat = limits_.heartbeat;
    o.heartbeatText = kHeartbeat;
    o.writeDeadline = limits_.writeDeadline;
    o.noDelay = true;
    o.sendBuffer = 16 * 1024;
    o.resetWhenBehind = true;
    auto behind = [](const StreamClient& c, std::size_t backlog, bool writing) {
        if (!writing || backlog <= c.options().backlogBytes) return false;
        base::plogf("{}: dropped client {}: {} bytes behind, past the backlog limit of {} bytes", c.options().name,
                    c.addr(), backlog, c.options().backlogBytes);
        return true;
    };
    auto gone = [w = weak_from_this(), sub](const StreamClient& c, StreamGone why) {
        if (why == StreamGone::Behind || why == StreamGone::Stalled)
            stats.dropped.fetch_add(1, std::memory_order_relaxed);
        stats.clients.fetch_sub(1, std::memory_order_relaxed);
        auto hub = w.lock();
        if (!hub) return;
        {
            std::lock_guard lk(hub->mu_);
            auto& v = sub->streams;
            v.erase(std::remove_if(v.begin(), v.end(), [&](const auto& p) { return p.get() == &c; }), v.end());
        }
        hub->release(sub);
    };
    auto stream = StreamClient::make(std::move(conn), std::move(o), std::move(gone), std::move(behind));
    stream->start();
    stats.clients.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lk(mu_);
    if (sub->ended) {
        // The link ended between the answer and now.
        stream->send(fmt::format("{}data: {{\"Handle\":{},\"Reason\":\"link ended\"}}\n\n", kNotifyEndEvent, sub->handle));
        stream->end();
    }
    ++sub->holds;  // the stream's, given back when it goes
    sub->streams.push_back(std::move(stream));
}

void Hub::deliver(const std::shared_ptr<Sub>& sub, std::span<const uint8_t> value) {
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    stats.values.fetch_add(1, std::memory_order_relaxed);
    std::string json = fmt::format("{{\"Handle\":{},\"Value\":\"{}\",\"Time\":{}}}", sub->handle,
                                   base::hexLower(value), ms);
    if (mqtt_) mqtt_->offerNotification(sub->mac, sub->handle, json);
    auto piece = std::make_shared<const std::string>(fmt::format("data: {}\n\n", json));
    std::lock_guard lk(mu_);
    for (const auto& s : sub->streams) s->send(piece);
    stats.events.fetch_add(sub->streams.size(), std::memory_order_relaxed);
}

void Hub::run() {
    for (;;) {
        // The links that have subscriptions: each one's end is waited for with the queue.
        std::vector<std::shared_ptr<ble::Client>> links;
        {
            std::lock_guard lk(mu_);
            for (const auto& [k, sub] : subs_)
                if (!sub->ended && std::find(links.begin(), links.end(), sub->client) == links.end())
                    links.push_back(sub->client);
        }
        std::optional<bool> woken;
        std::vector<base::SelectCase> cases{base::recvCase(wake_, woken)};
        for (const auto& c : links) cases.push_back(base::eventCase(c->Disconnected()));
        const int i = base::select(cases, base::Clock::now() + std::chrono::seconds(1));
        if (i == 0 && !woken) return;  // closed
        if (i > 0) endLink(links[static_cast<std::size_t>(i - 1)]);
        std::vector<std::shared_ptr<Sub>> idle;
        {
            std::lock_guard lk(mu_);
            idle.swap(idle_);
        }
        for (const auto& sub : idle) unsubscribe(sub);
    }
}

void Hub::unsubscribe(const std::shared_ptr<Sub>& sub) {
    std::unique_lock cmd(*sub->cmdMu, std::defer_lock);
    if (!cmd.try_lock_for(lockWait(*s_))) {
        // Another command holds the anchor past any deadline: tried again later.
        base::plogf("{}: notifications of handle {}: descriptor not cleared yet: anchor busy", sub->mac, sub->handle);
        std::lock_guard lk(mu_);
        idle_.push_back(sub);
        return;
    }
    {
        std::lock_guard lk(mu_);
        if (sub->holds > 0) return;  // a client came meanwhile
        if (auto it = subs_.find(sub->key); it != subs_.end() && it->second == sub) subs_.erase(it);
        if (!sub->on) return;
        sub->on = false;
    }
    stats.subscriptions.fetch_sub(1, std::memory_order_relaxed);
    if (sub->client->Disconnected().isSet()) return;
    if (base::Error err = sub->client->Unsubscribe(sub->ch, sub->indicate))
        base::plogf("{}: notifications of handle {}: can't clear the descriptor: {}", sub->mac, sub->handle,
                    err.text());
}

void Hub::endLink(const std::shared_ptr<ble::Client>& c) {
    std::vector<std::shared_ptr<Sub>> gone;
    {
        std::lock_guard lk(mu_);
        for (auto it = subs_.begin(); it != subs_.end();) {
            if (it->second->client != c) {
                ++it;
                continue;
            }
            Sub& sub = *it->second;
            sub.ended = true;
            if (sub.on) stats.subscriptions.fetch_sub(1, std::memory_order_relaxed);
            sub.on = false;
            const std::string end =
                fmt::format("{}data: {{\"Handle\":{},\"Reason\":\"link ended\"}}\n\n", kNotifyEndEvent, sub.handle);
            for (const auto& s : sub.streams) {
                s->send(end);
                s->end();
            }
            stats.ended.fetch_add(sub.streams.size(), std::memory_order_relaxed);
            gone.push_back(it->second);
            it = subs_.erase(it);
        }
    }
}

}  // namespace

const NotifyStats& notifyStats() { return stats; }

void registerNotify(HttpServer& http, std::shared_ptr<Server> s, std::shared_ptr<MqttPublisher> mqtt,
                    NotifyLimits limits) {
    auto hub = std::make_shared<Hub>(std::move(s), std::move(mqtt), limits);
    hub->start();
    http.route(restinio::http_method_get(), "/Anchor/:AnchorID([^/]*)/Notify/:MAC([^/]*)/:Handle([^/]*)",
               [hub](const HttpRequest& req, const RouteParams& p) {
                   auto refuse = [&](const base::Error& e) { return HttpReply::message(400, e.text(), wantsPretty(req)); };
                   auto anchorID = bindPathParam("AnchorID", p["AnchorID"]);
                   if (!anchorID) return refuse(anchorID.error());
                   auto mac = bindPathParam("MAC", p["MAC"]);
                   if (!mac) return refuse(mac.error());
                   auto handle = bindInt32PathParam("Handle", p["Handle"]);
                   if (!handle) return refuse(handle.error());
                   // The descriptor write waits on the node: off the request threads.
                   HttpReply r;
                   r.later = [hub, &req, a = std::move(*anchorID), m = std::move(*mac), h = *handle] {
                       return hub->subscribe(req, a, m, h);
                   };
                   return r;
               });
}

}  // namespace server
