// One gateway connection to the simulated bridge: the anchors' models, the
// frames in both directions, and the faults sent on connect.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "anchor.h"
#include "ryx/ryx.h"
#include "scenario.h"

namespace sim {

class Session : public std::enable_shared_from_this<Session> {
public:
    using RawWrite = std::function<bool(std::span<const uint8_t>)>;  // called under the write lock
    using CloseFn = std::function<void()>;

    Session(const Scenario& sc, AnchorFactory factory, RawWrite write, CloseFn close, std::string peer);

    // Creates the models, sends the opening faults and the boot texts.
    void open();
    // Bytes from the gateway, in any pieces.
    void onBytes(std::span<const uint8_t> b);
    // Ends the connection once; later writes are dropped. True for the call
    // that ended it.
    bool close();
    bool closed() const { return closing_; }

    // Anchor `n` restarts: its model forgets its settings, then its boot
    // text goes out. False when the session has ended or has no such anchor.
    bool reboot(int n);

    bool writeFrame(uint8_t ch, uint8_t typ, std::span<const uint8_t> payload);
    bool writeRaw(std::span<const uint8_t> b);
    const std::string& peer() const { return peer_; }

private:
    void onFrame(const ryx::RyxView& f);

    const Scenario sc_;
    AnchorFactory factory_;
    RawWrite write_;
    CloseFn closeFn_;
    const std::string peer_;

    std::atomic<bool> closing_{false};
    std::mutex wmu_;  // one frame at a time on the wire
    bool closed_ = false;
    std::mutex modelMu_;  // models are called one at a time
    std::vector<std::unique_ptr<AnchorModel>> models_;
    ryx::StreamDecoder dec_;
    int received_ = 0;
};

// The byte chunks sent on connect before the boot texts, per the faults.
std::vector<ryx::Bytes> openingFaults(const Scenario& sc);

}  // namespace sim
