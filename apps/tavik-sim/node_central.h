// A virtual node acting as central: it waits until its target anchor
// advertises connectable, connects, runs its script of ATT requests and
// expected answers against the anchor's host, and prints each step and the
// result on standard output ("central <label>: step N ok", "... script
// passed"). One per node with `central:`, owned by the air.
#pragma once

#include <asio.hpp>
#include <deque>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <string>

#include "central_script.h"
#include "controller_air.h"
#include "peer_link.h"

namespace sim {

class NodeCentral : public PeerEnd, public std::enable_shared_from_this<NodeCentral> {
public:
    NodeCentral(const std::shared_ptr<Air>& air, std::shared_ptr<const ControllerSetup> setup, int node);

    void start();
    void stop();  // ends a link with reason 0x08, as a node that went away

    struct Status {
        int runs = 0, passed = 0, failed = 0;
        std::string state;  // waiting, connecting, running, connected, done
    };
    Status status() const;
    const NodeSpec& node() const { return setup_->nodes[static_cast<std::size_t>(node_)]; }

    void peerFrame(uint16_t handle, uint64_t gen, const Bytes& frame) override;
    void peerGone(uint16_t handle, uint64_t gen, uint8_t reason) override;

private:
    enum class State { kWaiting, kDue, kConnecting, kRunning, kConnected, kDone, kStopped };

    std::optional<Advertiser> targetLocked();
    void lookLocked();
    void due(uint64_t gen);
    bool linked(uint64_t gen, bool taken, const std::shared_ptr<PeerLink>& wire, const Advertiser& to);
    void runLocked();
    void expectDue(uint64_t gen, std::size_t step);
    void finishLocked(bool passed);
    void nextRunLocked();
    template <class... A>
    void say(fmt::format_string<A...> f, A&&... a);

    const std::weak_ptr<Air> air_;
    const std::shared_ptr<const ControllerSetup> setup_;
    const int node_;
    const CentralSpec& spec_;

    mutable std::mutex mu_;
    State state_ = State::kWaiting;
    uint64_t gen_ = 0;  // one per connection
    std::shared_ptr<PeerLink> wire_;
    std::deque<Bytes> inbox_;  // ATT PDUs from the anchor not yet compared
    std::size_t step_ = 0;
    bool sent_ = false, waiting_ = false;
    asio::steady_timer timer_;
    int watch_ = 0;
    int runs_ = 0, passed_ = 0, failed_ = 0;
};

}  // namespace sim
