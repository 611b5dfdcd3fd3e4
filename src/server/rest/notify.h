// GET /Anchor/{AnchorID}/Notify/{MAC}/{Handle}: the notifications or
// indications of one characteristic of a connected node as server-sent
// events, and on MQTT when publishing is on.
//
// The clients of one characteristic share one subscription: the first one
// writes its configuration descriptor, the last one to leave clears it. The
// descriptor is written under the anchor's command lock, never under the
// gateway lock; a value reaching the gateway is formatted once and queued to
// every client without waiting. When the link ends each client gets an
// `end` event and its stream closes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "server/http/http.h"
#include "server/state/server.h"

namespace server {

class MqttPublisher;

struct NotifyLimits {
    // Bytes a client may fall behind before it is dropped.
    std::size_t backlogBytes = 1 << 20;
    std::chrono::milliseconds heartbeat{15000};
    // A write to a client that has not gone through after this long drops it.
    std::chrono::milliseconds writeDeadline{10000};
};

struct NotifyStats {
    std::atomic<uint64_t> values{0};        // values received on subscribed characteristics
    std::atomic<uint64_t> events{0};        // events queued to clients (a value to two clients: two)
    std::atomic<uint64_t> dropped{0};       // clients dropped for falling behind or stalling
    std::atomic<uint64_t> ended{0};         // clients ended because the link ended
    std::atomic<uint64_t> clients{0};       // clients streaming now
    std::atomic<uint64_t> subscriptions{0}; // characteristics subscribed now
};

// Serves the route on `http`; `mqtt` may be null. The process's statistics
// live until it ends.
void registerNotify(HttpServer& http, std::shared_ptr<Server> s, std::shared_ptr<MqttPublisher> mqtt,
                    NotifyLimits limits = {});
const NotifyStats& notifyStats();

inline constexpr const char* kNotifyEndEvent = "event: end\n";

}  // namespace server
