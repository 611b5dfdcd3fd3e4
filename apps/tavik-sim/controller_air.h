// The shared radio of one simulator: virtual nodes advertise on it at their
// own rates, advertising anchors put their events on it, and every scanning
// anchor hears what reaches it. It also knows which anchors advertise now,
// so that another anchor or a node acting as central can connect to one.
// All timers run on one small process-wide Asio pool, not on threads per
// anchor or node.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "controller_setup.h"

namespace sim {

class Controller;
class NodeCentral;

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

// An anchor that advertises now, as an initiator sees it.
struct Advertiser {
    std::weak_ptr<Controller> model;
    const Controller* id = nullptr;
    int bridge = 1, anchor = 0;
    Address addr{};
    uint8_t addrType = 0;  // 0 public, 1 random
    uint8_t type = 0;      // advertising type of LE Set Advertising Parameters
    Address direct{};      // the addressed initiator of types 1 and 4

    // Whether this initiator may connect: undirected connectable, or directed at it.
    bool admits(const Address& initiator) const { return type == 0 || ((type == 1 || type == 4) && direct == initiator); }
};

class Air : public std::enable_shared_from_this<Air> {
public:
    // One air per controller setup (every connection and every bridge of a
    // simulator shares it). The nodes that act as centrals start with it.
    static std::shared_ptr<Air> of(const std::shared_ptr<const ControllerSetup>& setup);
    explicit Air(std::shared_ptr<const ControllerSetup> setup);
    ~Air();

    // A scanning anchor starts or stops listening.
    void listen(const std::shared_ptr<Controller>& c);
    void unlisten(const Controller* c);
    // An anchor's own advertising event; every other listener may hear it.
    void broadcast(const AirFrame& f);

    // An anchor's advertising starts or changes, or it ends. A start wakes
    // every watcher.
    void advertising(const Advertiser& a);
    void notAdvertising(const Controller* c);
    // The first advertiser that `match` accepts.
    std::optional<Advertiser> findAdvertiser(const std::function<bool(const Advertiser&)>& match);
    // `f` runs on the pool after every advertising start, until unwatched.
    int watch(std::function<void()> f);
    void unwatch(int id);

    // The nodes that act as centrals, in scenario order.
    std::vector<std::shared_ptr<NodeCentral>> centrals();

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
    std::vector<Advertiser> advertisers_;
    std::map<int, std::function<void()>> watchers_;
    int nextWatch_ = 0;
    std::vector<std::shared_ptr<NodeCentral>> centrals_;  // set once by of()
    std::vector<NodeState> nodes_;
    asio::steady_timer timer_;
    bool running_ = false;
    std::mt19937 rng_;
};

}  // namespace sim
