#include "controller_air.h"

#include <algorithm>
#include <map>

#include "base/thread.h"
#include "controller.h"
#include "node_central.h"

namespace sim {

using Clock = std::chrono::steady_clock;

asio::io_context& simIo() {
    // Never destroyed: its threads run until the process ends.
    static asio::io_context* io = [] {
        auto* c = new asio::io_context;
        static auto guard = asio::make_work_guard(*c);
        for (int i = 0; i < 2; ++i) base::spawnDetached("sim timers", [c] { c->run(); });
        return c;
    }();
    return *io;
}

// The map holds weak references, so it does not keep an Air alive by itself. A live Air holds its
// setup, so no other setup can take over the address used as its key. The centrals are added under
// the lock, so another caller cannot get an Air with half its list.
std::shared_ptr<Air> Air::of(const std::shared_ptr<const ControllerSetup>& setup) {
    static std::mutex mu;
    static std::map<const ControllerSetup*, std::weak_ptr<Air>> airs;
    std::shared_ptr<Air> a;
    {
        std::lock_guard lk(mu);
        std::erase_if(airs, [](auto& kv) { return kv.second.expired(); });
        auto& w = airs[setup.get()];
        a = w.lock();
        if (a) return a;
        w = a = std::make_shared<Air>(setup);
        for (std::size_t i = 0; i < setup->nodes.size(); ++i)
            if (setup->nodes[i].central) a->centrals_.push_back(std::make_shared<NodeCentral>(a, setup, static_cast<int>(i)));
    }
    for (auto& c : a->centrals_) c->start();
    return a;
}

Air::~Air() {
    for (auto& c : centrals_) c->stop();
}

// The fixed seed repeats the same series of draws in each run. A node has one sensor value, taken
// from the advertisement first and the scan response second, the same preference tick uses.
Air::Air(std::shared_ptr<const ControllerSetup> setup)
    : setup_(std::move(setup)), nodes_(setup_->nodes.size()), timer_(simIo()), rng_(12345) {
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        auto& s = setup_->nodes[i];
        if (s.adv.sensor) nodes_[i].value = s.adv.sensor->value;
        else if (s.scanResponse.sensor) nodes_[i].value = s.scanResponse.sensor->value;
    }
}

// Hashes the pair to a fixed shift from -10 to 10 dB, so a node keeps its distance to each anchor:
// node 0 is -10 at anchor 0 and +4 at anchor 1.
int Air::offset(int node, int anchor) {
    uint32_t h = static_cast<uint32_t>(node) * 2654435761u ^ static_cast<uint32_t>(anchor) * 40503u;
    h ^= h >> 15;
    return static_cast<int>(h % 21) - 10;
}

// Removing an earlier entry first keeps a controller from hearing a frame twice. running_ prevents
// a second timer chain, and armLocked needs at least one node.
void Air::listen(const std::shared_ptr<Controller>& c) {
    std::lock_guard lk(mu_);
    std::erase_if(listeners_, [&](auto& w) {
        auto l = w.lock();
        return !l || l == c;
    });
    listeners_.push_back(c);
    if (!running_ && !nodes_.empty()) startLocked();
}

// The timer is left alone; the next tick finds the list empty and stops.
void Air::unlisten(const Controller* c) {
    std::lock_guard lk(mu_);
    std::erase_if(listeners_, [&](auto& w) {
        auto l = w.lock();
        return !l || l.get() == c;
    });
}

// The strong references keep the controllers alive while they are called, and the copy lets that
// happen without mu_.
std::vector<std::shared_ptr<Controller>> Air::listenersCopy() {
    std::lock_guard lk(mu_);
    std::vector<std::shared_ptr<Controller>> v;
    for (auto& w : listeners_)
        if (auto l = w.lock()) v.push_back(std::move(l));
    return v;
}

void Air::advertising(const Advertiser& a) {
    std::vector<std::function<void()>> wake;
    {
        std::lock_guard lk(mu_);
        std::erase_if(advertisers_, [&](auto& x) { return x.id == a.id || x.model.expired(); });
        advertisers_.push_back(a);
        // The functions are copied and posted because the advertising controller still holds its
        // own lock. One that is already posted can therefore run after its unwatch.
        for (auto& [_, f] : watchers_) wake.push_back(f);
    }
    for (auto& f : wake) asio::post(simIo(), f);
}

void Air::notAdvertising(const Controller* c) {
    std::lock_guard lk(mu_);
    std::erase_if(advertisers_, [&](auto& x) { return x.id == c || x.model.expired(); });
}

// match runs under mu_ and must not call back into this Air. The result is a copy, and its
// advertiser may have stopped by the time it is used.
std::optional<Advertiser> Air::findAdvertiser(const std::function<bool(const Advertiser&)>& match) {
    std::lock_guard lk(mu_);
    for (auto& a : advertisers_)
        if (!a.model.expired() && match(a)) return a;
    return std::nullopt;
}

int Air::watch(std::function<void()> f) {
    std::lock_guard lk(mu_);
    watchers_[++nextWatch_] = std::move(f);
    return nextWatch_;
}

void Air::unwatch(int id) {
    std::lock_guard lk(mu_);
    watchers_.erase(id);
}

std::vector<std::shared_ptr<NodeCentral>> Air::centrals() { return centrals_; }

// Calls the listeners on the caller's thread and skips the sender, which must not hold its own
// lock here.
void Air::broadcast(const AirFrame& f) {
    for (auto& l : listenersCopy())
        if (l.get() != f.from) l->hear(std::span(&f, 1));
}

void Air::startLocked() {
    running_ = true;
    auto now = Clock::now();
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        auto iv = setup_->nodes[i].intervalMs;
        // Fresh random times within one interval spread the nodes out. Times kept from before a
        // rest would all be past due and fire together.
        nodes_[i].due = now + std::chrono::microseconds(
                                  static_cast<int64_t>(std::uniform_real_distribution<double>(0, iv)(rng_) * 1000));
    }
    armLocked();
}

void Air::armLocked() {
    auto next = std::min_element(nodes_.begin(), nodes_.end(), [](auto& a, auto& b) { return a.due < b.due; });
    timer_.expires_at(next->due);
    timer_.async_wait([w = weak_from_this()](const asio::error_code& ec) {
        if (ec) return;
        if (auto self = w.lock()) self->tick();
    });
}

void Air::tick() {
    std::vector<AirFrame> frames;
    {
        std::lock_guard lk(mu_);
        std::erase_if(listeners_, [](auto& w) { return w.expired(); });
        if (listeners_.empty()) {
            running_ = false;  // nobody scans: the nodes rest
            return;
        }
        // Everything due within the next 2 ms goes out now, so events that
        // fall together are reported together.
        auto now = Clock::now(), horizon = now + std::chrono::milliseconds(2);
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
            auto& st = nodes_[i];
            // An event up to 2 ms early still counts its next time from its own due time, so the
            // pace does not drift. After a stall, now is the floor, so missed events are dropped.
            // A 100 ms node comes again 90 to 120 ms later.
            if (st.due > horizon) continue;
            const NodeSpec& n = setup_->nodes[i];
            // Next event: the interval with 10 % jitter and the 0-10 ms advertising delay.
            double iv = n.intervalMs * std::uniform_real_distribution<double>(0.9, 1.1)(rng_) +
                        std::uniform_real_distribution<double>(0, 10)(rng_);
            st.due = std::max(st.due + std::chrono::microseconds(static_cast<int64_t>(iv * 1000)), now);
            st.rssi = std::clamp(st.rssi + std::uniform_real_distribution<double>(-1.5, 1.5)(rng_),
                                 -double(n.spread), double(n.spread));
            const Sensor* sensor = n.adv.sensor ? &*n.adv.sensor : n.scanResponse.sensor ? &*n.scanResponse.sensor
                                                                                           : nullptr;
            if (sensor) st.value += std::uniform_real_distribution<float>(-sensor->step, sensor->step)(rng_);
            AirFrame f;
            f.eventType = eventType(n);
            f.addrType = n.random ? 1 : 0;
            f.addr = n.addr;
            // Sizes were checked when the scenario was read.
            if (auto b = buildAd(n.adv, st.value)) f.adv = std::move(*b);
            if (auto b = buildAd(n.scanResponse, st.value)) f.scanResponse = std::move(*b);
            f.rssi = n.rssi + static_cast<int>(std::lround(st.rssi));
            f.node = static_cast<int>(i);
            f.heardBy = n.anchors.empty() ? nullptr : &n.anchors;
            frames.push_back(std::move(f));
        }
        // Armed before delivery, so the next due time is set even if a host is slow to read its
        // reports.
        armLocked();
    }
    if (frames.empty()) return;
    for (auto& l : listenersCopy()) l->hear(frames);
}

}  // namespace sim
