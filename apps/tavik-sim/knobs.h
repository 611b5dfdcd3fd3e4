// Faults switched at run time through the control port: one object per
// simulator, shared by every session, read by the bridge and the anchors'
// models on their own threads.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace sim {

// Link faults of one node switched on at run time, on top of the scenario's.
struct LinkKnobs {
    bool attSilent = false, malformed = false, oversize = false, signalOnConnect = false;
    int disconnectOnRead = 0;
};

class Knobs {
public:
    static constexpr int kMaxAnchor = 25;
    using Clock = std::chrono::steady_clock;

    // New gateways are turned away for `d`; zero ends it.
    void refuseFor(std::chrono::milliseconds d);
    bool refusing() const;

    // The anchor delivers no advertising reports until cleared (by an HCI
    // Reset it receives, or by the control port).
    // `hold`: a silence that an HCI Reset does not end.
    void silence(int anchor, bool on, bool hold = false);
    bool silenced(int anchor) const;
    bool silenceHeld(int anchor) const;

    // The anchor answers no command for `d`; zero ends it.
    void deafFor(int anchor, std::chrono::milliseconds d);
    bool deaf(int anchor) const;

    // The anchor's controller sends no Number Of Completed Packets: the
    // buffers of packets sent meanwhile never come back to the host.
    void holdCompletions(int anchor, bool on);
    bool completionsHeld(int anchor) const;

    // A node's link faults by its address text; all off clears them.
    void setLink(const std::string& addr, const LinkKnobs& k);
    LinkKnobs link(const std::string& addr) const;

    // Comma-separated anchor numbers, empty when none.
    std::string silencedList() const;
    std::string deafList() const;

private:
    static int64_t now();
    static int64_t until(std::chrono::milliseconds d);
    static bool valid(int anchor) { return anchor >= 1 && anchor <= kMaxAnchor; }

    // Deadlines in steady-clock nanoseconds; 0: not set.
    std::atomic<int64_t> refuseUntil_{0};
    std::array<std::atomic<bool>, kMaxAnchor + 1> silent_{};
    std::array<std::atomic<bool>, kMaxAnchor + 1> held_{};
    std::array<std::atomic<int64_t>, kMaxAnchor + 1> deafUntil_{};
    std::array<std::atomic<bool>, kMaxAnchor + 1> noCompletions_{};
    mutable std::mutex linkMu_;
    std::map<std::string, LinkKnobs> links_;
};

}  // namespace sim
