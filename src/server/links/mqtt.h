// Scan records published to an MQTT broker: a scan-feed subscriber with a
// bounded queue, and one thread that owns the broker client, follows the
// stored settings and reconnects with back-off.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/thread.h"
#include "base/waiter.h"
#include "server/links/mqtt_link.h"
#include "server/scan/policy.h"
#include "server/state/records.h"
#include "server/scan/scanevents.h"
#include "server/state/scanfeed.h"
#include "server/state/unitstates.h"

namespace server {

// The host of a broker URL: "mqtt://host/", "tcp://host" and "mqtts://host"
// name the same broker as "host".
std::string brokerHost(std::string_view url);
// Whether the connection to the broker is TLS: the link says so, or the url
// is "mqtts://" or "ssl://", or the port is TLS's own (8883).
bool brokerTls(std::string_view url, int port, const MqttLink& link);

struct MqttOptions {
    std::size_t queueCapacity = 16384;  // records waiting for the broker
    // Records handed to the client and not yet written (QoS 0) or
    // acknowledged (QoS 1, 2): bounds the client's own buffers.
    int maxInflight = 256;
    base::Duration retryMin = std::chrono::milliseconds(500);
    base::Duration retryMax = std::chrono::seconds(10);
    base::Duration connectTimeout = std::chrono::seconds(10);
    int keepalive = 30;  // seconds
    // How long a polite goodbye may wait for the broker to acknowledge its
    // last messages (the units lost, the gateway offline).
    base::Duration goodbyeTimeout = std::chrono::seconds(1);
    // Where state changes are reported; the process log when empty.
    std::function<void(std::string_view)> log;
    // The scan feed it subscribes to while publishing is enabled; null: none.
    // It must outlive the publisher's stop().
    ScanFeed* scanFeed = nullptr;
    // Which records go out (filters and policy as GET /scan takes them),
    // for the per-anchor topics and the node topics alike.
    ScanFilter filter;
    // Observations on <topic>/node/<mac>; off by default, so that a
    // subscriber to <topic>/# sees only what it always saw.
    bool observations = false;
    // Nodes a policy remembers; past it the one sent longest ago is forgotten.
    std::size_t policyMacs = 100000;
    // Session, TLS, availability and retained state, from the file.
    MqttLink link;
    // Lines' and anchors' states, published retained on
    // <topic>/<gateway>/<line or anchor>/status; null: none. It must outlive
    // the publisher's stop().
    UnitStates* units = nullptr;
};

struct Observation;

struct MqttStats {
    std::atomic<uint64_t> published{0};  // written (QoS 0) or acknowledged by the broker
    std::atomic<uint64_t> dropped{0};    // queue full, or lost with the connection or the settings
    std::atomic<bool> connected{false};
};

// Made with std::make_shared: it subscribes itself to the scan feed.
class MqttPublisher : public ScanSink, public std::enable_shared_from_this<MqttPublisher> {
public:
    explicit MqttPublisher(MqttOptions o = {});
    ~MqttPublisher() override;  // stops, joins
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    // New settings, taken up by the publisher's thread at once. Never waits
    // on the broker: safe under the gateway lock.
    void apply(const Mqtt& m);
    // Queues the record while publishing is enabled; drops and counts it
    // when the queue is full.
    void offer(const ScanEvent& e) noexcept override;
    bool wants() const noexcept override { return accepting_.load(std::memory_order_relaxed); }
    // Queues an observation on node/<mac> while publishing is enabled; called
    // from one thread at a time (the observer's).
    void offerObservation(const Observation& o) noexcept;
    bool wantsObservations() const noexcept { return (opt_.observations || opt_.link.discovery) && wants(); }
    // Queues a characteristic's value on <mac>/notify/<handle> while
    // publishing is enabled; `json` is the payload. Never waits.
    void offerNotification(std::string_view mac, int handle, std::string_view json) noexcept;
    // Says goodbye to the broker (waiting goodbyeTimeout at most) and ends the thread.
    void stop();

    const MqttStats& stats() const { return stats_; }
    std::size_t queued() const { return queue_.size(); }

    struct Item {
        std::string text;  // "<anchor id>/<mac>" then the JSON payload
        uint32_t split = 0;
        bool retain = false;
        bool absolute = false;  // the topic is whole, not under the settings' topic
    };

private:
    struct Session;
    void run();
    void wake() noexcept;
    void log(std::string_view text) const;

    bool queue(Item it) noexcept;
    // Discovery for the node of `o` when it is new (or newly decoded); the
    // observer's thread only.
    void discover(const Observation& o);
    // The nodes unheard for expireafter seconds, forgotten, at most `room`
    // of them; their config topics are appended to `out`. The publisher's
    // thread, on its own timer: nodes expire even when none is heard.
    void expire(int64_t nowMs, std::size_t room, std::vector<std::string>& out);
    // Forgets the nodes announced under other settings; annMu_ held.
    void announcedFor();

    struct Announced {
        int64_t heard = 0;  // ms, the last observation's
        bool decoded = false;
        std::vector<std::string> topics;
    };
    std::mutex annMu_;  // a leaf but for mu_ after it: guards the two below
    std::unordered_map<std::string, Announced> announced_;
    uint64_t announcedFor_ = 0;  // the settings generation they were sent under
    std::atomic<uint64_t> generationSeen_{0};
    // The gateway's figures, counted as the scan path offers records.
    std::atomic<uint64_t> recordsSeen_{0};
    std::atomic<int64_t> lastRecordMs_{0};  // ms since the Unix epoch; 0: none yet
    std::atomic<bool> unitsChanged_{false};
    int unitWatch_ = 0;

    MqttOptions opt_;
    MqttStats stats_;
    PolicyGate recordGate_{opt_.filter.policy, opt_.policyMacs};  // offer's, one at a time under the feed
    PolicyGate nodeGate_{opt_.filter.policy, opt_.policyMacs};    // offerObservation's
    base::Chan<Item> queue_;
    std::atomic<bool> accepting_{false};
    std::atomic<bool> wakePending_{false};
    int wakeFd_ = -1;

    std::mutex mu_;  // a leaf: guards the fields below
    Mqtt settings_;
    uint64_t generation_ = 0;
    bool stopping_ = false;
    bool subscribed_ = false;

    base::Thread thread_;
};

}  // namespace server
