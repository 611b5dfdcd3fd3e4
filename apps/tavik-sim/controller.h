// The "controller" anchor model: an LE controller behind one channel. It
// answers the host's commands with Command Complete or Command Status,
// keeps the advertising and scanning state, reports what it hears on the
// shared air while scanning, makes links to virtual nodes and to other
// anchors (as central or peripheral), and misbehaves as the scenario's fault
// knobs say.
#pragma once

#include <asio.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <span>

#include "acl.h"
#include "anchor.h"
#include "att.h"
#include "controller_air.h"
#include "controller_events.h"
#include "controller_setup.h"
#include "knobs.h"
#include "peer_link.h"

namespace sim {

// A central's offer of a link to an advertising anchor.
struct LinkOffer {
    Address initiator{};        // the central's address as the peripheral reports it
    uint8_t initiatorType = 0;  // 0 public, 1 random
    Address target{};           // the address the central connects to, as advertised
    uint8_t targetType = 0;
    uint16_t interval = 0, latency = 0, timeout = 0;
    int8_t rssi = -60;
};

class Controller : public std::enable_shared_from_this<Controller>, public PeerEnd {
public:
    Controller(AnchorContext ctx, std::shared_ptr<const ControllerSetup> setup);
    ~Controller() override;

    // One packet from the host.
    void onHci(std::span<const uint8_t> packet);
    // The connection ended: no more events, timers wind down.
    void stop();
    // Forgets the gateway's settings, as an HCI Reset does, unasked.
    void reboot();
    // Advertising events that reached this anchor.
    void hear(std::span<const AirFrame> frames);

    int anchor() const { return ctx_.anchor; }
    int bridge() const;
    Address publicAddress() const;

    // A central connects while this anchor advertises connectable to it: the
    // host learns of the link as peripheral and advertising stops. Runs on
    // the link's strand; empty when the anchor does not take it.
    std::optional<PeerLink::End> acceptLink(const std::shared_ptr<PeerLink>& link, const LinkOffer& offer);

    // PeerEnd: what comes across a link to another anchor or a node central.
    void peerFrame(uint16_t handle, uint64_t gen, const Bytes& frame) override;
    void peerTook(uint16_t handle, uint64_t gen) override;
    void peerUpdate(uint16_t handle, uint64_t gen, uint16_t interval, uint16_t latency, uint16_t timeout) override;
    void peerGone(uint16_t handle, uint64_t gen, uint8_t reason) override;

private:
    struct AdvParams {
        uint16_t min = 0x0800, max = 0x0800;
        uint8_t type = 0, ownType = 0, directType = 0;
        Address direct{};
        uint8_t channels = 7, filter = 0;
    };
    struct ScanParams {
        uint8_t type = 0;  // passive after reset
        uint16_t interval = 0x0010, window = 0x0010;
        uint8_t ownType = 0, filter = 0;
    };

    // A reply and the events that follow it.
    struct Reply {
        Reply(Bytes e = {}, std::vector<Bytes> a = {}) : event(std::move(e)), after(std::move(a)) {}
        Bytes event;
        std::vector<Bytes> after;
    };
    Reply handleLocked(uint16_t op, std::span<const uint8_t> p);
    Bytes complete(uint16_t op, Bytes ret) const;
    Bytes status(uint16_t op, uint8_t st) const;  // the opcode's own reply form with a failing status
    void resetLocked();
    bool sendLocked(const Bytes& b);
    Address ownAddressLocked() const;

    void scanOnLocked(bool filterDup);
    void scanOffLocked();
    void advOnLocked();
    void advOffLocked();
    void advEventLocked(uint64_t gen);
    void advertise(uint64_t gen);
    void floodStartLocked();
    void floodStep(uint64_t gen);
    void floodTick(uint64_t gen);
    void floodPauseLocked(uint64_t gen);
    bool floodSendLocked(uint64_t count);  // false when nothing went out
    void sendReportsLocked(std::vector<Report>& reports);
    bool seenLocked(const Report& r);

    // ---- LE links (controller_links.cpp) ----
    struct Link {
        uint16_t handle = 0;
        int node = -1;     // index in the setup's nodes; -1: a peer across `wire`
        uint8_t role = 0;  // 0 central, 1 peripheral
        Address peer{};
        int8_t rssi = -60;
        uint64_t gen = 0;
        uint16_t interval = 0, latency = 0, timeout = 0;
        Reassembler rx;
        std::optional<AttServer> att;  // the node's server
        std::shared_ptr<PeerLink> wire;
        PeerLink::Side side = PeerLink::kCentral;
        int reads = 0;
        int writes = 0;  // write, prepare and execute requests, for faults.disconnect_on_write
        bool awaitingConfirm = false;
        std::map<uint16_t, std::unique_ptr<asio::steady_timer>> notifiers;  // by value handle
    };
    struct Attempt {
        uint64_t gen = 0;
        int node = -1;  // the node it connects to; -1: an advertising anchor, or nobody yet
        Address peer{};
        uint8_t peerType = 0, ownType = 0;
        bool anchors = true;     // an advertising anchor may answer (not with the accept list)
        bool due = false;        // the connect timer runs
        bool committed = false;  // offered to an anchor, whose answer is on its way
        uint16_t handle = 0;     // kept for the link while committed
        uint16_t interval = 0, latency = 0, timeout = 0;
    };
    Reply createConnectionLocked(std::span<const uint8_t> p);
    Reply cancelConnectionLocked();
    Reply disconnectLocked(std::span<const uint8_t> p);
    Reply connectionUpdateLocked(std::span<const uint8_t> p);
    void connectionDue(uint64_t gen);
    std::optional<Advertiser> advertiserForLocked(const Attempt& at);
    bool armIfAdvertisingLocked();  // the attempt's anchor advertises: connect after connect_ms
    void advertiserAppeared();
    void offerLocked(const Advertiser& to);
    bool linkMade(uint16_t handle, uint64_t gen, bool taken, const std::shared_ptr<PeerLink>& wire,
                  const LinkOffer& offer);
    uint16_t newHandleLocked();
    Address addressOfTypeLocked(uint8_t ownType) const;
    Advertiser advertiserLocked();
    void onAclLocked(std::span<const uint8_t> p);
    void onFrameLocked(Link& l, std::span<const uint8_t> frame);
    void onAttLocked(Link& l, std::span<const uint8_t> pdu);
    void onSignalingLocked(Link& l, std::span<const uint8_t> payload);
    void onSmpLocked(Link& l, std::span<const uint8_t> payload);
    void sendFrameLocked(const Link& l, uint16_t cid, std::span<const uint8_t> payload);
    void sendL2capLocked(uint16_t handle, std::span<const uint8_t> frame);
    void endLinkLocked(uint16_t handle);  // forgets it; the caller sends any event
    void endWireLocked(Link& l, uint8_t reason);  // tells the peer, if any
    void armNotifiersLocked(Link& l);
    void notifyDue(uint16_t handle, uint64_t gen, uint16_t valueHandle);
    void armCompletionLocked();
    void completionDue();
    void resetLinksLocked();
    std::string linkName(const Link& l) const;
    NodeFaults faultsOfNode(int node) const;  // the scenario's and the control port's
    std::size_t aclLength() const;  // announced data bytes per packet
    int aclCount() const;           // announced packets

    const AnchorContext ctx_;
    const std::shared_ptr<const ControllerSetup> setup_;
    const AnchorFaults& faults_;
    const Buffers buffers_;
    const std::shared_ptr<Knobs> knobs_;  // faults switched at run time
    std::shared_ptr<Air> air_;

    std::mutex mu_;  // the state below; held while an event is written
    bool stopped_ = false;
    int commands_ = 0;
    AdvParams advParams_;
    ScanParams scanParams_;
    Bytes advData_, scanResp_;
    std::optional<Address> random_;
    bool scanning_ = false, filterDup_ = false, advertising_ = false;
    std::set<uint64_t> seen_;
    uint64_t advGen_ = 0, floodGen_ = 0;
    uint32_t floodSeq_ = 0;
    uint64_t floodSent_ = 0;
    std::chrono::steady_clock::time_point floodStart_;
    asio::steady_timer advTimer_, floodTimer_;
    std::optional<Attempt> attempt_;
    std::map<uint16_t, std::unique_ptr<Link>> links_;
    uint16_t nextHandle_ = 0x0040;
    uint64_t linkGen_ = 0;
    int watch_ = 0;  // the air's watcher for waiting attempts; 0: none
    BufferAccount acl_;
    bool completionArmed_ = false;
    asio::steady_timer connectTimer_, completionTimer_;
    std::mt19937 rng_;
    unsigned badVariant_ = 0;
};

// The model object the bridge holds; the controller itself may outlive it
// by a timer callback.
class ControllerModel : public AnchorModel {
public:
    ControllerModel(const AnchorContext& ctx, std::shared_ptr<const ControllerSetup> setup)
        : c_(std::make_shared<Controller>(ctx, std::move(setup))) {}
    ~ControllerModel() override { c_->stop(); }
    void onHci(std::span<const uint8_t> packet) override { c_->onHci(packet); }
    void onDisconnect() override { c_->stop(); }
    void onReboot() override { c_->reboot(); }

private:
    std::shared_ptr<Controller> c_;
};

}  // namespace sim
