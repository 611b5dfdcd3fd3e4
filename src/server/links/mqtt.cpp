#include "server/links/mqtt.h"

#include <fmt/format.h>
#include <mosquitto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <climits>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <set>
#include <unordered_set>
#include <utility>

#include "base/log.h"
#include "base/wallclock.h"
#include "server/links/mqtt_discovery.h"
#include "server/scan/observe.h"

namespace server {

namespace {

using Clock = std::chrono::steady_clock;

void libInit() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string reasonOf(int rc, int err) {
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(err);
    return mosquitto_strerror(rc);
}

}  // namespace

std::string gatewayTopicName(const std::string& name) {
    std::string n = name;
    if (n.empty()) {
        char host[HOST_NAME_MAX + 1] = {};
        if (::gethostname(host, sizeof host - 1) == 0) n = host;
        if (n.empty()) n = "gateway";
    }
    for (char& c : n)
        if (c == '/' || c == '+' || c == '#') c = '_';
    return n;
}

bool brokerTls(std::string_view url, int port, const MqttLink& link) {
    return link.tls || url.substr(0, 8) == "mqtts://" || url.substr(0, 6) == "ssl://" || port == 8883;
}

std::string brokerHost(std::string_view url) {
    for (std::string_view scheme : {"mqtt://", "tcp://", "mqtts://", "ssl://"})
        if (url.substr(0, scheme.size()) == scheme) url.remove_prefix(scheme.size());
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

// The publisher thread's own state; the client's callbacks run on that
// thread, inside the loop calls, and only set what is handled after them.
struct MqttPublisher::Session {
    enum class St { Idle, Waiting, Connecting, Connected };

    // What the publisher says of itself (states, figures, discovery and its
    // removals): sent before the queued records, QoS 1, never dropped for
    // a full queue. It holds at most about kCtrlRoom messages.
    struct Ctrl {
        std::string topic, payload;
        bool retain = true;
    };
    static constexpr std::size_t kCtrlRoom = 4096;

    MqttPublisher& p;
    St st = St::Idle;
    Mqtt cur;
    std::string host, where, prefix, gw, statusTopic, statsTopic, clientId;
    std::deque<Ctrl> ctrl;
    std::unordered_set<int> ctrlMids;  // handed to the client, not yet acknowledged
    std::unordered_set<int> goodbyeMids;
    uint64_t unitSeq = 0;              // the last unit change taken
    std::set<std::string> unitsKnown;  // units whose discovery config went out on this connection
    Clock::time_point statsAt{}, sweepAt{};
    uint64_t statsRecords = 0;
    int64_t statsMs = 0, sinceMs = 0;  // the last figures' time; when publishing started
    bool tls = false;
    int qos = 0;
    int statusMid = -1;       // the last status message, not a record
    std::string clientError;  // the client's last error line (a TLS handshake's reason)
    mosquitto* m = nullptr;
    Clock::time_point retryAt{}, connectBy{};
    base::Duration backoff{};
    int inflight = 0;
    // Reports: one when the broker is lost or cannot be reached, one when it
    // is back; one for refused credentials, however often they are refused.
    bool everUp = false, downLogged = false, refusedLogged = false;
    // Set by the callbacks.
    int connack = -1;
    bool lost = false;

    explicit Session(MqttPublisher& pub) : p(pub) {}
    ~Session() { close(false); }

    void take(const Mqtt& s) {
        const bool wasOn = st != St::Idle;
        close(true);
        // Records queued for the old broker go to the new one; with
        // publishing off they are not sent at all.
        if (!s.Enabled) dropQueued();
        cur = s;
        host = brokerHost(s.Url);
        where = fmt::format("{}:{}", host, s.Port);
        prefix = s.Topic;
        if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');
        const MqttLink& l = p.opt_.link;
        gw = gatewayTopicName(l.gateway);
        statusTopic = prefix + gw + "/status";
        statsTopic = prefix + gw + "/stats";
        ctrl.clear();
        sinceMs = base::unixMillis();
        clientId = l.clientId.empty() ? "tavik-" + gw : l.clientId;
        tls = brokerTls(s.Url, s.Port, l);
        if (s.Enabled && tls && !l.verifyName)
            p.log(fmt::format("MQTT: not checking that the certificate of the broker at {} names {}", where, host));
        qos = std::clamp(s.Qos, 0, 2);
        everUp = downLogged = refusedLogged = false;
        backoff = p.opt_.retryMin;
        if (s.Enabled) {
            st = St::Waiting;
            retryAt = Clock::now();
        } else {
            st = St::Idle;
            if (wasOn) p.log("MQTT: publishing stopped");
        }
    }

    void dropQueued() {
        p.wakePending_.store(false, std::memory_order_release);
        while (p.queue_.tryRecv()) p.stats_.dropped.fetch_add(1, std::memory_order_relaxed);
    }

    // Ends the client; with `polite`, tells the broker first.
    void close(bool polite) {
        if (!m) return;
        if (polite && st == St::Connected) {
            goodbyeMids.clear();
            auto say = [&](const std::string& topic, std::string_view text) {
                int mid = 0;
                if (mosquitto_publish(m, &mid, topic.c_str(), static_cast<int>(text.size()), text.data(), 1, true) ==
                    MOSQ_ERR_SUCCESS)
                    goodbyeMids.insert(mid);
            };
            // Nothing is known of the lines once the gateway is gone.
            if (p.opt_.units) {
                uint64_t latest = 0;
                for (const UnitChange& c : p.opt_.units->since(0, latest)) say(unitTopic(c), "lost");
            }
            // A goodbye cancels the last will: say "offline" ourselves.
            say(statusTopic, "offline");
            awaitGoodbye();
            if (m) {
                mosquitto_disconnect(m);
                (void)mosquitto_loop_write(m, 1);  // a socket that cannot take it now loses it
            }
        }
        mosquitto_destroy(m);
        m = nullptr;
        p.stats_.dropped.fetch_add(static_cast<uint64_t>(std::max(inflight, 0)), std::memory_order_relaxed);
        inflight = 0;
        ctrlMids.clear();
        p.stats_.connected.store(false, std::memory_order_relaxed);
        connack = -1;
        lost = false;
    }

    // Waits, for a moment at most, until the broker has acknowledged the
    // goodbye's messages. The client closes its socket as soon as its
    // DISCONNECT is written, and a socket closed with unread input (those
    // acknowledgements) is reset: the broker then loses what it had not
    // read yet, the goodbye with it, and publishes the last will instead.
    void awaitGoodbye() {
        const auto until = Clock::now() + p.opt_.goodbyeTimeout;
        while (!goodbyeMids.empty() && m) {
            const int fd = mosquitto_socket(m);
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
            if (fd < 0 || ms <= 0) return;
            pollfd pf{fd, short(POLLIN | (mosquitto_want_write(m) ? POLLOUT : 0)), 0};
            const int n = ::poll(&pf, 1, static_cast<int>(ms));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            if ((pf.revents & POLLOUT) && mosquitto_loop_write(m, 1) != MOSQ_ERR_SUCCESS) return;
            if ((pf.revents & (POLLIN | POLLERR | POLLHUP)) && mosquitto_loop_read(m, 1) != MOSQ_ERR_SUCCESS) return;
        }
    }

    void connect() {
        libInit();
        m = mosquitto_new(clientId.c_str(), p.opt_.link.cleanSession, this);
        if (!m) return fail("out of memory");
        // Records and values go out as they come, not held for the broker's acknowledgement.
        (void)mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_log_callback_set(m, [](mosquitto*, void* s, int level, const char* text) {
            if (level & MOSQ_LOG_ERR) static_cast<Session*>(s)->clientError = text;
        });
        mosquitto_connect_callback_set(m, [](mosquitto*, void* s, int rc) { static_cast<Session*>(s)->connack = rc; });
        mosquitto_disconnect_callback_set(m, [](mosquitto*, void* s, int) { static_cast<Session*>(s)->lost = true; });
        mosquitto_publish_callback_set(m, [](mosquitto*, void* s, int mid) {
            auto* ss = static_cast<Session*>(s);
            if (mid == ss->statusMid || (!ss->goodbyeMids.empty() && ss->goodbyeMids.erase(mid))) return;
            --ss->inflight;
            if (!ss->ctrlMids.empty() && ss->ctrlMids.erase(mid)) return;
            ss->p.stats_.published.fetch_add(1, std::memory_order_relaxed);
        });
        mosquitto_max_inflight_messages_set(m, static_cast<unsigned>(p.opt_.maxInflight));
        if (!cur.User.empty())
            mosquitto_username_pw_set(m, cur.User.c_str(), cur.Passwd.empty() ? nullptr : cur.Passwd.c_str());
        // Subscribers learn from the broker that the gateway is gone.
        (void)mosquitto_will_set(m, statusTopic.c_str(), 7, "offline", 1, true);
        if (tls) {
            if (auto err = setupTls(); !err.empty()) return fail(err);
        }
        clientError.clear();
        errno = 0;
        int rc = mosquitto_connect_async(m, host.c_str(), cur.Port, p.opt_.keepalive);
        if (rc != MOSQ_ERR_SUCCESS) return fail(why(rc, errno));
        st = St::Connecting;
        connectBy = Clock::now() + p.opt_.connectTimeout;
    }

    // A failed call's reason; a TLS failure with the client's own line on it
    // (which names the certificate problem).
    std::string why(int rc, int err) const {
        std::string r = reasonOf(rc, err);
        if (rc == MOSQ_ERR_TLS && !clientError.empty()) r += " (" + clientError + ")";
        return r;
    }

    // The reason is empty when TLS is set up.
    std::string setupTls() {
        const MqttLink& l = p.opt_.link;
        for (const std::string* f : {&l.caFile, &l.certFile, &l.keyFile})
            if (!f->empty() && ::access(f->c_str(), R_OK) != 0)
                return fmt::format("can't read {}: {}", *f, std::strerror(errno));
        if (l.certFile.empty() != l.keyFile.empty()) return "a client certificate needs its key (certfile and keyfile)";
        const char* caFile = l.caFile.empty() ? nullptr : l.caFile.c_str();
        const char* caPath = l.caPath.empty() ? nullptr : l.caPath.c_str();
        if (!caFile && !caPath) {
            (void)mosquitto_int_option(m, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
            caPath = "/etc/ssl/certs";
        }
        int rc = mosquitto_tls_set(m, caFile, caPath, l.certFile.empty() ? nullptr : l.certFile.c_str(),
                                   l.keyFile.empty() ? nullptr : l.keyFile.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) return fmt::format("TLS settings: {}", mosquitto_strerror(rc));
        (void)mosquitto_tls_insecure_set(m, !l.verifyName);
        return {};
    }

    void fail(std::string_view reason) {
        const bool wasUp = st == St::Connected;
        close(false);
        if (!downLogged) {
            if (wasUp)
                p.log(fmt::format("MQTT: lost the broker at {}: {}", where, reason));
            else
                p.log(fmt::format("MQTT: can't connect to the broker at {}: {}; retrying", where, reason));
            downLogged = true;
        }
        st = St::Waiting;
        retryAt = Clock::now() + backoff;
        backoff = std::min(backoff * 2, p.opt_.retryMax);
    }

    // What the callbacks reported during the last loop call.
    void settle() {
        if (connack >= 0) {
            const int rc = connack;
            connack = -1;
            if (rc == 0) {
                st = St::Connected;
                statusMid = -1;
                (void)mosquitto_publish(m, &statusMid, statusTopic.c_str(), 6, "online", 1, true);
                p.stats_.connected.store(true, std::memory_order_relaxed);
                announce();
                backoff = p.opt_.retryMin;
                if (!everUp)
                    p.log(fmt::format("MQTT: publishing to the broker at {}", where));
                else if (downLogged)
                    p.log(fmt::format("MQTT: the broker at {} is back", where));
                everUp = true;
                downLogged = refusedLogged = false;
            } else if (rc == 4 || rc == 5) {  // bad user name or password; not authorised
                if (!refusedLogged)
                    p.log(fmt::format("MQTT: the broker at {} refused the credentials of user \"{}\": {}", where,
                                      cur.User, mosquitto_connack_string(rc)));
                refusedLogged = downLogged = true;
                fail("refused");
            } else {
                fail(mosquitto_connack_string(rc));
            }
        }
        if (lost && m) fail("connection lost");
    }

    std::string unitTopic(const UnitChange& c) const { return prefix + gw + "/" + unitName(c) + "/status"; }

    static std::string unitName(const UnitChange& c) {
        std::string n;
        if (c.anchor == 0)
            n = c.line;
        else
            appendAnchorID(n, c.line, c.anchor);
        for (char& ch : n)
            if (ch == '/' || ch == '+' || ch == '#') ch = '_';
        return n;
    }

    GatewayDiscovery gatewayDiscovery() const {
        GatewayDiscovery g;
        g.prefix = p.opt_.link.discoveryPrefix;
        g.gateway = gw;
        g.statsTopic = statsTopic;
        g.availabilityTopic = statusTopic;
        return g;
    }

    // Once connected: every unit's state (a broker may have lost what it
    // kept), the gateway's own discovery, its first figures soon.
    void announce() {
        unitSeq = 0;
        unitsKnown.clear();
        p.unitsChanged_.store(true, std::memory_order_relaxed);
        // A broker that never reads sees many connects: what waits from the
        // last ones is not added to again.
        if (p.opt_.link.discovery && ctrl.size() < kCtrlRoom)
            for (auto& [topic, payload] : gatewayConfigs(gatewayDiscovery()))
                ctrl.push_back({std::move(topic), std::move(payload)});
        const auto now = Clock::now();
        statsAt = now + std::min<base::Duration>(std::chrono::seconds(std::max(p.opt_.link.statsInterval, 0)),
                                                 std::chrono::seconds(2));
        statsRecords = p.recordsSeen_.load(std::memory_order_relaxed);
        statsMs = base::unixMillis();
        sweepAt = now;
    }

    // The unit changes since the last look, as messages.
    void takeUnits() {
        // Asked once per record handed on: a plain load first.
        if (!p.opt_.units || !p.unitsChanged_.load(std::memory_order_relaxed) || ctrl.size() >= kCtrlRoom) return;
        if (!p.unitsChanged_.exchange(false, std::memory_order_acq_rel)) return;
        uint64_t latest = 0;
        for (const UnitChange& c : p.opt_.units->since(unitSeq, latest)) {
            const std::string name = unitName(c), topic = unitTopic(c);
            if (p.opt_.link.discovery && unitsKnown.insert(name).second) {
                auto [t, payload] = unitConfig(gatewayDiscovery(), name, topic);
                ctrl.push_back({std::move(t), std::move(payload)});
            }
            ctrl.push_back({topic, std::string(unitStateText(c.state))});
        }
        unitSeq = latest;
    }

    // Figures and expiry, on the publisher's own clock.
    void tick(Clock::time_point now) {
        if (st != St::Connected) return;
        const MqttLink& l = p.opt_.link;
        if (l.statsInterval > 0 && now >= statsAt && ctrl.size() < kCtrlRoom) {
            statsAt = now + std::chrono::seconds(l.statsInterval);
            const int64_t ms = base::unixMillis();
            const uint64_t n = p.recordsSeen_.load(std::memory_order_relaxed);
            const int64_t last = p.lastRecordMs_.load(std::memory_order_relaxed);
            const double rate = ms > statsMs ? double(n - statsRecords) * 1000.0 / double(ms - statsMs) : 0.0;
            // Without a record yet, the age counts from when publishing began.
            const double age = double(std::max<int64_t>(ms - (last ? last : sinceMs), 0)) / 1000.0;
            ctrl.push_back({statsTopic,
                            fmt::format("{{\"Timestamp\":{},\"Records\":{},\"RecordsPerSecond\":{:.1f},"
                                        "\"LastReportAge\":{:.1f}}}",
                                        ms, n, rate, age)});
            statsRecords = n;
            statsMs = ms;
        }
        if (l.discovery && now >= sweepAt && ctrl.size() < kCtrlRoom) {
            sweepAt = now + std::chrono::seconds(1);
            std::vector<std::string> gone;
            p.expire(base::unixMillis(), kCtrlRoom - ctrl.size(), gone);
            for (auto& t : gone) ctrl.push_back({std::move(t), ""});
        }
    }

    // Hands what the publisher says of itself, then queued records, to the
    // client until both are empty or the client holds its share; a wake-up
    // is wanted only in the first case.
    void publish() {
        std::string topic;
        p.wakePending_.store(false, std::memory_order_release);
        while (st == St::Connected) {
            if (inflight >= p.opt_.maxInflight) {
                p.wakePending_.store(true, std::memory_order_release);  // the socket wakes us
                return;
            }
            if (ctrl.empty()) takeUnits();
            if (!ctrl.empty()) {
                Ctrl& c = ctrl.front();
                int mid = 0;
                int rc = mosquitto_publish(m, &mid, c.topic.c_str(), static_cast<int>(c.payload.size()),
                                           c.payload.data(), 1, c.retain);
                if (rc != MOSQ_ERR_SUCCESS) {
                    // Kept for the next connection.
                    if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO)
                        return fail(reasonOf(rc, errno));
                    ctrl.pop_front();  // too large or malformed: never sent
                    continue;
                }
                ++inflight;
                ctrlMids.insert(mid);
                ctrl.pop_front();
                settle();
                continue;
            }
            auto it = p.queue_.tryRecv();
            if (!it) return;
            if (it->absolute)
                topic.clear();
            else
                topic.assign(prefix);
            topic.append(it->text, 0, it->split);
            const std::string_view payload = std::string_view(it->text).substr(it->split);
            ++inflight;  // the callback may run inside the call
            int rc = mosquitto_publish(m, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                                       qos, it->retain);
            if (rc != MOSQ_ERR_SUCCESS) {
                --inflight;
                p.stats_.dropped.fetch_add(1, std::memory_order_relaxed);
                if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO)
                    return fail(reasonOf(rc, errno));
            }
            settle();
        }
    }
};

MqttPublisher::MqttPublisher(MqttOptions o) : opt_(std::move(o)), queue_(std::max<std::size_t>(opt_.queueCapacity, 1)) {
    opt_.maxInflight = std::max(opt_.maxInflight, 1);
    if (opt_.link.discovery) opt_.observations = true;  // the discovered sensors read them
    opt_.retryMin = std::max<base::Duration>(opt_.retryMin, std::chrono::milliseconds(1));
    opt_.retryMax = std::max(opt_.retryMax, opt_.retryMin);
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (opt_.units)
        unitWatch_ = opt_.units->watch([this] {
            unitsChanged_.store(true, std::memory_order_release);
            wake();
        });
    thread_ = base::Thread("mqtt", [this] { run(); });
}

MqttPublisher::~MqttPublisher() {
    stop();
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void MqttPublisher::stop() {
    bool unsubscribe = false;
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
        unsubscribe = subscribed_;
        subscribed_ = false;
    }
    accepting_.store(false, std::memory_order_relaxed);
    if (unsubscribe) opt_.scanFeed->remove(this);
    if (unitWatch_) opt_.units->unwatch(std::exchange(unitWatch_, 0));
    wake();
    if (thread_.joinable() && !thread_.isCurrent()) thread_.join();
}

void MqttPublisher::apply(const Mqtt& m) {
    bool subscribe = false, unsubscribe = false;
    {
        std::lock_guard lk(mu_);
        if (stopping_) return;
        settings_ = m;
        ++generation_;
        generationSeen_.store(generation_, std::memory_order_relaxed);
        accepting_.store(m.Enabled, std::memory_order_relaxed);
        if (opt_.scanFeed) {
            subscribe = m.Enabled && !subscribed_;
            unsubscribe = !m.Enabled && subscribed_;
            subscribed_ = m.Enabled;
        }
    }
    // The feed's lock is a leaf and apply() runs under the gateway lock,
    // which the scan path never takes while it offers.
    if (subscribe) opt_.scanFeed->add(shared_from_this());
    if (unsubscribe) opt_.scanFeed->remove(this);
    wake();
}

void MqttPublisher::offer(const ScanEvent& e) noexcept {
    if (!accepting_.load(std::memory_order_relaxed)) return;
    recordsSeen_.fetch_add(1, std::memory_order_relaxed);
    lastRecordMs_.store(e.time, std::memory_order_relaxed);
    try {
        Item it;
        it.text.reserve(384);
        appendAnchorID(it.text, e.line, e.anchor);
        static const std::vector<std::string> none;
        const ScanFilter& f = opt_.filter;
        if (!passes(f, it.text, none, e.values.Addr, e.values.LocalName, e.values.RSSI)) return;
        if (f.policy.kind != Policy::Every && !recordGate_.pass(e.values.Addr, e.time, dataDigest(e.values))) return;
        it.text.push_back('/');
        it.text.append(e.values.Addr);
        it.split = static_cast<uint32_t>(it.text.size());
        appendScanJson(it.text, e);
        queue(std::move(it));
    } catch (...) {  // out of memory: the record is lost, the scan path goes on
        stats_.dropped.fetch_add(1, std::memory_order_relaxed);
    }
}

void MqttPublisher::offerObservation(const Observation& o) noexcept {
    if (!wantsObservations() || o.anchors.empty()) return;
    try {
        thread_local std::vector<std::string> heard;
        heard.clear();
        for (const ObsAnchor& a : o.anchors) heard.push_back(a.anchorID);
        const ScanFilter& f = opt_.filter;
        if (!passes(f, heard.front(), heard, o.mac, o.nameLower, o.anchors.front().rssi)) return;
        if (opt_.link.discovery) discover(o);
        if (!nodeGate_.pass(o.mac, o.time, o.digest)) return;
        Item it;
        it.text.reserve(64 + o.body.size() + 64 * o.anchors.size());
        it.text.append("node/");
        it.text.append(o.mac);
        it.split = static_cast<uint32_t>(it.text.size());
        it.retain = opt_.link.retain;
        appendObservationJson(it.text, o);
        queue(std::move(it));
    } catch (...) {
        stats_.dropped.fetch_add(1, std::memory_order_relaxed);
    }
}

void MqttPublisher::offerNotification(std::string_view mac, int handle, std::string_view json) noexcept {
    if (!accepting_.load(std::memory_order_relaxed)) return;
    try {
        Item it;
        it.text = fmt::format("{}/notify/{}", mac, handle);
        it.split = static_cast<uint32_t>(it.text.size());
        it.text.append(json);
        queue(std::move(it));
    } catch (...) {
        stats_.dropped.fetch_add(1, std::memory_order_relaxed);
    }
}

bool MqttPublisher::queue(Item it) noexcept {
    if (queue_.trySend(std::move(it)) != base::SendResult::Ok) {
        stats_.dropped.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    if (!wakePending_.exchange(true, std::memory_order_acq_rel)) wake();
    return true;
}

void MqttPublisher::announcedFor() {
    // Another broker (or topic) has heard none of it.
    if (uint64_t g = generationSeen_.load(std::memory_order_relaxed); g != announcedFor_) {
        announced_.clear();
        announcedFor_ = g;
    }
}

void MqttPublisher::expire(int64_t nowMs, std::size_t room, std::vector<std::string>& out) {
    std::lock_guard lk(annMu_);
    announcedFor();
    const int64_t before = nowMs - int64_t(opt_.link.expireAfter) * 1000;
    for (auto it = announced_.begin(); it != announced_.end();) {
        if (it->second.heard >= before) {
            ++it;
            continue;
        }
        // Emptied configs make the device vanish; a node left over waits
        // for the next look.
        if (it->second.topics.size() > room) return;
        room -= it->second.topics.size();
        for (auto& t : it->second.topics) out.push_back(std::move(t));
        it = announced_.erase(it);
    }
}

void MqttPublisher::discover(const Observation& o) {
    const MqttLink& l = opt_.link;
    std::lock_guard alk(annMu_);
    announcedFor();
    auto config = [&](const std::string& topic, std::string payload) {
        Item it;
        it.text = topic;
        it.split = static_cast<uint32_t>(it.text.size());
        it.text.append(payload);
        it.retain = it.absolute = true;
        return queue(std::move(it));
    };
    const bool decoded = o.body.find("\"Decoded\":") != std::string::npos;
    // As many nodes as a policy remembers; past that, new ones wait for room.
    if (announced_.size() >= opt_.policyMacs && !announced_.count(o.mac)) return;
    auto [at, fresh] = announced_.try_emplace(o.mac);
    Announced& a = at->second;
    a.heard = std::max(a.heard, o.time);
    if (!fresh && (a.decoded || !decoded)) return;
    DiscoveryContext c;
    {
        std::lock_guard lk(mu_);
        std::string prefix = settings_.Topic;
        if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');
        c.stateTopic = prefix + "node/" + o.mac;
        c.availabilityTopic = prefix + gatewayTopicName(l.gateway) + "/status";
    }
    c.prefix = l.discoveryPrefix;
    bool sent = true;
    a.topics.clear();
    for (auto& [topic, payload] : discoveryConfigs(c, o.mac, o.body)) {
        sent = config(topic, std::move(payload)) && sent;
        a.topics.push_back(std::move(topic));
    }
    a.decoded = decoded;
    if (!sent) announced_.erase(at);  // tried again with the node's next observation
}

void MqttPublisher::wake() noexcept {
    uint64_t one = 1;
    if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
}

void MqttPublisher::log(std::string_view text) const {
    if (opt_.log)
        opt_.log(text);
    else
        base::plog(text);
}

void MqttPublisher::run() {
    Session s(*this);
    uint64_t applied = 0;
    for (;;) {
        {
            std::unique_lock lk(mu_);
            if (stopping_) break;
            if (generation_ != applied) {
                applied = generation_;
                Mqtt next = settings_;
                lk.unlock();
                s.take(next);
            }
        }
        auto now = Clock::now();
        if (s.st == Session::St::Waiting && now >= s.retryAt) s.connect();
        s.tick(now);
        if (s.st == Session::St::Connected) s.publish();

        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {-1, 0, 0}};
        const int sock = s.m ? mosquitto_socket(s.m) : -1;
        if (sock >= 0) fds[1] = {sock, short(POLLIN | (mosquitto_want_write(s.m) ? POLLOUT : 0)), 0};
        // The client wants its housekeeping about once a second.
        auto until = now + std::chrono::seconds(1);
        if (s.st == Session::St::Waiting) until = std::min(until, s.retryAt);
        if (s.st == Session::St::Connecting) until = std::min(until, s.connectBy);
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        int n = ::poll(fds, sock >= 0 ? 2 : 1, static_cast<int>(std::max<int64_t>(ms, 0)));
        if (n < 0 && errno != EINTR) n = 0;

        if (fds[0].revents & POLLIN) {
            // While nothing is taken off the queue the flag stays set, so
            // offers do not wake the thread for each record.
            uint64_t v;
            (void)!::read(wakeFd_, &v, sizeof v);
        }
        if (s.m && sock >= 0 && fds[1].revents) {
            int rc = MOSQ_ERR_SUCCESS;
            if (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) {
                errno = 0;
                rc = mosquitto_loop_read(s.m, 1);
                if (rc == MOSQ_ERR_SUCCESS) s.settle();
            }
            if (rc == MOSQ_ERR_SUCCESS && s.m && (fds[1].revents & POLLOUT)) {
                errno = 0;
                rc = mosquitto_loop_write(s.m, 1);
                if (rc == MOSQ_ERR_SUCCESS) s.settle();
            }
            if (rc != MOSQ_ERR_SUCCESS && s.m) {
                const int err = errno;
                s.settle();  // a refusal comes with the broker closing the socket
                if (s.m) s.fail(s.why(rc, err));
            }
        }
        if (s.m) {
            (void)mosquitto_loop_misc(s.m);
            s.settle();
        }
        if (s.m && s.st == Session::St::Connecting && Clock::now() >= s.connectBy) s.fail("no answer");
    }
    s.close(true);
    s.dropQueued();
}

}  // namespace server
