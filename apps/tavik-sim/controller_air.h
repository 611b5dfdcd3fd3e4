// The shared radio of one simulator: virtual nodes advertise on it at their
// own rates, advertising anchors put their events on it, and every scanning
// anchor hears what reaches it. All timers run on one small process-wide
// Asio pool, not on threads per anchor or node.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "controller_setup.h"

namespace sim {

class Controller;

// The process-wide timer pool: two threads, started on first use.
asio::io_context& simIo();

// One advertising event on the air.
struct AirFrame {
    uint8_t eventType = 0;  // as reported: 0, 1, 2 or 3
    uint8_t addrType = 0;
    Address addr{};
    Bytes adv, scanResponse;
    int rssi = -60;                     // before the listener's own offset
    int node = -1;                      // index of the node, or -1 for an anchor
    int anchor = 0;                     // the advertising anchor, or 0 for a node
    const std::vector<int>* heardBy = nullptr;  // anchors that hear it; null: all
    std::optional<Address> directTo;    // directed advertising: only this scanner
    const Controller* from = nullptr;   // the advertising anchor's model, which does not hear itself
};

class Air : public std::enable_shared_from_this<Air> {
public:
    // One air per controller setup (every connection of a simulator shares it).
    static std::shared_ptr<Air> of(const std::shared_ptr<const ControllerSetup>& setup);
    explicit Air(std::shared_ptr<const ControllerSetup> setup);

    // A scanning anchor starts or stops listening.
    void listen(const std::shared_ptr<Controller>& c);
    void unlisten(const Controller* c);
    // An anchor's own advertising event; every other listener may hear it.
    void broadcast(const AirFrame& f);

    // The node's RSSI offset at an anchor: a fixed "distance" per pair.
    static int offset(int node, int anchor);

private:
    struct NodeState {
        double rssi = 0;   // wandering part, within +- spread
        float value = 0;   // sensor reading
        std::chrono::steady_clock::time_point due;
    };
    void startLocked();
    void armLocked();
    void tick();
    std::vector<std::shared_ptr<Controller>> listenersCopy();

    std::shared_ptr<const ControllerSetup> setup_;
    std::mutex mu_;
    std::vector<std::weak_ptr<Controller>> listeners_;
    std::vector<NodeState> nodes_;
    asio::steady_timer timer_;
    bool running_ = false;
    std::mt19937 rng_;
};

}  // namespace sim
