// One LE connection of an anchor: a pipe of whole ATT PDUs over ACL data,
// fragmented to the controller's buffer size on the way out (one pool
// buffer per packet in flight) and reassembled on the way in.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "base/ratelimit.h"
#include "ble/addr.h"
#include "ble/conn.h"
#include "ble/hci/adv.h"
#include "ble/hci/buffer.h"

namespace ble::hci {

class HCI;

inline constexpr uint16_t kCidAtt = 0x0004, kCidSignaling = 0x0005, kCidSmp = 0x0006;
inline constexpr uint8_t kRoleCentral = 0, kRolePeripheral = 1;
inline constexpr int kDefaultMTU = 23;
inline constexpr int kSigRxMTU = 515;
// Complete ATT frames waiting for the connection's reader.
inline constexpr std::size_t kInPduCap = 16;
// Bytes kept of a frame on a channel other than ATT: what signaling and the
// security manager look at; the rest of a longer frame is counted, not kept.
inline constexpr std::size_t kOtherFrameKeep = 4 + kSigRxMTU;

// "input channel closed", "received empty packet" and the rest are wrapped
// around these.
const base::Error& ErrShortBuffer();  // "short buffer"
const base::Error& ErrShortWrite();   // "short write"
const base::Error& ErrUnexpectedEOF();  // "unexpected EOF"

// A complete L2CAP frame: its payload, sharing the packet it arrived in when
// it fitted one fragment.
struct Frame {
    uint16_t cid = 0;
    PacketBuf buf;
    std::size_t off = 0, len = 0;
    std::size_t claimed = 0;  // the length field (more than len when cut short)
    std::span<const uint8_t> payload() const { return {buf->data() + off, len}; }
};

class Conn final : public ble::Conn {
public:
    struct Params {
        uint16_t handle = 0;
        uint8_t role = kRoleCentral;
        uint8_t peerType = 0;
        HwAddr peer;   // printed order
        HwAddr local;  // printed order
    };
    Conn(std::weak_ptr<HCI> h, const Params& p, std::shared_ptr<Pool> pool,
         std::shared_ptr<base::RateLimit> diag = nullptr);
    ~Conn() override;

    // ble::Conn
    base::Error Close() override;
    base::Context Context() const override;
    base::Event& Disconnected() override { return chDone_; }
    AddrPtr LocalAddr() const override;
    base::Result<std::size_t> Read(std::span<uint8_t> b) override;
    int ReadRSSI() override;
    AddrPtr RemoteAddr() const override;
    int RxMTU() const override { return rxMTU_.load(); }
    void SetContext(base::Context ctx) override;
    void SetRxMTU(int mtu) override;
    void SetTxMTU(int mtu) override { txMTU_.store(mtu); }
    int TxMTU() const override { return txMTU_.load(); }
    base::Result<std::size_t> Write(std::span<const uint8_t> b) override;
    base::Result<std::size_t> WriteBy(std::span<const uint8_t> b, base::TimePoint deadline) override;
    // The anchor's budget for over-the-air diagnostics.
    std::shared_ptr<base::RateLimit> Diag() const override { return diag_; }

    const Params& params() const { return p_; }
    uint16_t Handle() const { return p_.handle; }
    uint8_t Role() const { return p_.role; }
    int RxMPS() const { return rxMPS_.load(); }
    // Set once the link is gone, whatever the role (Disconnected fires for
    // central links only).
    base::Event& Ended() { return ended_; }
    std::size_t Outstanding() const { return tx_.outstanding(); }

    // Sends one L2CAP frame (header included) as ACL packets; the count of
    // frame bytes written. A frame that finds no pool buffer (or the frame
    // lock) by `deadline` fails with base::ErrDeadline and ends the link: its
    // buffers come back only with its end when the controller keeps them.
    base::Result<std::size_t> writePDU(std::span<const uint8_t> frame,
                                       std::optional<base::TimePoint> deadline = std::nullopt);

    // Reader side. Takes one ACL packet (its 4-byte header included) and
    // returns the frame it completes, if any; a frame that cannot be
    // reassembled ends the connection's input.
    std::optional<Frame> reassemble(const PacketBuf& pkt, std::span<const uint8_t> acl);
    // Queues a complete ATT frame for Read without waiting: a connection
    // whose reader does not keep up loses its input rather than stall the
    // anchor.
    void deliver(Frame f);
    // The link has ended: reads fail once the queued frames are read,
    // writers stop waiting, buffers return to the pool.
    void end();
    // Number Of Completed Packets for this link.
    void completed(std::size_t n) { tx_.Put(n); }

private:
    void failInput(const base::Error& e);
    base::Result<std::size_t> write(std::span<const uint8_t> sdu, std::optional<base::TimePoint> deadline);

    const std::weak_ptr<HCI> hci_;
    const Params p_;
    const std::shared_ptr<base::RateLimit> diag_;
    std::atomic<int> rxMTU_{kDefaultMTU}, txMTU_{kDefaultMTU}, rxMPS_{kDefaultMTU};
    mutable std::mutex ctxMu_;
    base::Context ctx_;
    base::Chan<Frame> inPDU_{kInPduCap};
    base::Event chDone_, ended_;
    std::atomic<bool> ending_{false};
    Client tx_;
    // Reassembly, reader only.
    std::vector<uint8_t> part_;
    std::size_t partWant_ = 0, partClaimed_ = 0;
    uint16_t partCid_ = 0;
    bool collecting_ = false, inputFailed_ = false;
};

}  // namespace ble::hci
