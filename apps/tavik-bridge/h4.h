// The H4 (UART) transport of HCI: every packet is its indicator byte and the
// packet itself, whose header gives its length. A controller's byte stream is
// cut into packets here; bytes that start no plausible packet are skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace bridge {

using View = std::span<const uint8_t>;

inline constexpr uint8_t kH4Command = 0x01, kH4Acl = 0x02, kH4Sco = 0x03, kH4Event = 0x04, kH4Iso = 0x05;
// The largest ACL (or ISO) data length taken from a controller; a header
// announcing more is taken for garbage. Controllers' buffers stay far below.
inline constexpr std::size_t kMaxDataLength = 4096;

// Cuts a controller's byte stream into H4 packets, in any pieces.
class H4Cutter {
public:
    using PacketFn = std::function<void(View packet)>;  // indicator byte first; valid during the call

    // Hands every complete packet to `onPacket`; returns the bytes skipped in this chunk.
    std::size_t feed(View chunk, const PacketFn& onPacket);
    // Forgets a partly received packet (the device was opened again).
    void reset() { held_.clear(); }
    std::size_t held() const { return held_.size(); }

private:
    std::vector<uint8_t> held_;
};

// The length of the whole packet at the front of `b` (indicator included),
// 0 when more bytes are needed to tell, -1 when `b` cannot start a packet
// from a controller (events, ACL, SCO and ISO data).
long h4Length(View b);

// Why a packet from the gateway may not go to a controller, empty when it
// may: a command, ACL, SCO or ISO data packet whose header gives its length.
std::string checkHostPacket(View p);

// An LE advertising report (legacy, direct or extended): what may be dropped
// when the gateway falls behind.
bool isAdvertisingReport(View p);

}  // namespace bridge
