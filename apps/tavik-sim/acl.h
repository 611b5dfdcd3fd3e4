// The controller's side of ACL data: accounting of the host's packets
// against the announced buffers, reassembly of the host's fragments into
// L2CAP basic frames, and fragmentation of the controller's own frames.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim {

using Bytes = std::vector<uint8_t>;

// Packet boundary flags (bits 12-13 of the handle word).
constexpr uint8_t kPbFirstNonFlushable = 0b00;  // host to controller
constexpr uint8_t kPbContinuing = 0b01;
constexpr uint8_t kPbFirstFlushable = 0b10;     // controller to host in LE

// One ACL data packet, indicator byte included.
Bytes aclPacket(uint16_t handle, uint8_t pb, std::span<const uint8_t> data);
// An L2CAP basic frame: length, channel, payload.
Bytes l2capFrame(uint16_t cid, std::span<const uint8_t> payload);
// The frame as ACL packets of at most `maxData` data bytes: the first flagged
// first-flushable, the rest continuing.
std::vector<Bytes> fragment(uint16_t handle, std::span<const uint8_t> frame, std::size_t maxData);

// The host's packets that the controller took and has not yet reported
// sent, against the count it announced.
class BufferAccount {
public:
    explicit BufferAccount(int count = 0) : count_(count) {}
    void reset(int count);
    // False when every announced buffer is in use: the packet is not taken.
    bool take(uint16_t handle);
    int inUse() const { return inUse_; }
    int count() const { return count_; }
    // One taken packet of the handle is not reported sent until released
    // (it waits for a peer to take its frame).
    void hold(uint16_t handle);
    void release(uint16_t handle);
    // Everything taken so far and not held, per handle, now reported sent;
    // empty when none.
    std::vector<std::pair<uint16_t, uint16_t>> complete();
    // A link ended: its packets are freed without a report.
    void drop(uint16_t handle);

private:
    struct Taken {
        int n = 0, held = 0;
    };
    int count_ = 0, inUse_ = 0;
    std::map<uint16_t, Taken> taken_;
};

// The Number Of Completed Packets event for these entries.
Bytes completedPackets(std::span<const std::pair<uint16_t, uint16_t>> entries);

// Command Rejects (not understood) for the requests among the signaling
// commands of one frame; responses and credits need none.
std::vector<Bytes> signalingRejects(std::span<const uint8_t> payload);

// Collects one link's fragments into whole L2CAP frames.
class Reassembler {
public:
    struct Result {
        std::optional<Bytes> frame;  // a whole frame: length, channel, payload
        std::string problem;         // non-empty: what was wrong and dropped
    };
    // The data of one ACL packet with its boundary flag.
    Result feed(uint8_t pb, std::span<const uint8_t> data);
    bool pending() const { return started_; }

private:
    Bytes buf_;
    bool started_ = false;
};

}  // namespace sim
