// An LE link whose two ends are not one model: anchor to anchor, or a
// virtual node acting as central to an anchor. Everything that crosses the
// link runs in order on one strand of the simulator's pool, and no end is
// called while the other's lock is held, so two controllers never wait on
// each other's mutex.
#pragma once

#include <array>
#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace sim {

using Bytes = std::vector<uint8_t>;

// What one end does with what comes across. Each call takes the end's own
// lock only; `handle` and `gen` name the end's link as the end filed it.
class PeerEnd {
public:
    virtual ~PeerEnd() = default;
    // One whole L2CAP frame (length, channel, payload) from the other end.
    virtual void peerFrame(uint16_t handle, uint64_t gen, const Bytes& frame) = 0;
    // The other end has taken the frame this end sent last.
    virtual void peerTook(uint16_t, uint64_t) {}
    // The other end changed the connection parameters.
    virtual void peerUpdate(uint16_t, uint64_t, uint16_t /*interval*/, uint16_t /*latency*/, uint16_t /*timeout*/) {}
    // The other end ended the link with this reason.
    virtual void peerGone(uint16_t handle, uint64_t gen, uint8_t reason) = 0;
};

class PeerLink : public std::enable_shared_from_this<PeerLink> {
public:
    enum Side { kCentral = 0, kPeripheral = 1 };
    struct End {
        std::weak_ptr<PeerEnd> end;
        uint16_t handle = 0;
        uint64_t gen = 0;
    };

    // The central end is known when the link is offered.
    explicit PeerLink(End central);

    // Runs `f` on the link's strand, after everything posted before.
    void run(std::function<void()> f);
    // On the strand only: the peripheral end, once it took the link.
    void setPeripheral(End e) { ends_[kPeripheral] = std::move(e); }

    // Each posts to the strand; nothing crosses once the link ended.
    void send(Side from, Bytes frame);
    // False when the other end is still behind with earlier updates: this
    // one is not passed on (a flood of them costs nothing but themselves).
    bool update(Side from, uint16_t interval, uint16_t latency, uint16_t timeout);
    void end(Side from, uint8_t reason);

private:
    static constexpr int kMaxUpdates = 8;
    std::atomic<int> updates_{0};  // posted and not yet run
    asio::strand<asio::io_context::executor_type> strand_;
    std::array<End, 2> ends_;  // touched on the strand only
    bool ended_ = false;
};

}  // namespace sim
