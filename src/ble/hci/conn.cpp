// Connection events. LE links are not carried yet: the engine keeps track of
// the links the controller reports so that their events stay consistent,
// ends every link it is offered, and drops ACL data.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/bytes.h"
#include "base/text.h"
#include "ble/hci/hci.h"

namespace ble::hci {

namespace {
constexpr uint8_t kRoleCentral = 0, kRolePeripheral = 1;
constexpr uint8_t kStatusUnknownConnection = 0x02;
constexpr uint8_t kReasonRemoteUserTerminated = 0x13;
}  // namespace

base::Error HCI::handleACL(const PacketBuf&, evt::Bytes acl) {
    // Header, then exactly the data length it states.
    if (acl.size() < 4 || base::le16(acl.data() + 2) != acl.size() - 4)
        return Malformed("invalid acl packet: " + base::hexSpacedUpper(acl));
    const uint16_t handle = base::le16(acl.data()) & 0x0FFF;
    // No link is served, so no ACL data has a taker.
    if (diag_->allow()) logger()->warn("invalid connection handle on ACL packet handle={}", handle);
    return {};
}

base::Error HCI::handleLEConnectionComplete(const PacketBuf&, evt::Bytes p) {
    evt::LEConnectionComplete e(p);
    if (base::Error err = e.Check()) return Malformed(err.text());
    const uint8_t status = *e.Status(), role = *e.Role();
    const uint16_t handle = *e.ConnectionHandle();
    if (role == kRoleCentral && status == kStatusUnknownConnection) return {};  // a cancelled creation
    if (status == 0) {
        {
            std::lock_guard lk(muConns_);
            conns_[handle] = role;
        }
        // Nobody takes the link: end it, from a task so the reader never
        // waits for a reply.
        spawn([handle](HCI& h) {
            (void)h.Send(cmd::Disconnect{.ConnectionHandle = handle, .Reason = kReasonRemoteUserTerminated});
        });
    }
    if (role == kRolePeripheral) {
        std::function<void(const evt::LEConnectionComplete&)> f;
        {
            std::shared_lock lk(paramsMu_);
            f = connectedHandler_;
        }
        if (f) f(e);
    }
    return {};
}

base::Error HCI::handleDisconnectionComplete(const PacketBuf&, evt::Bytes p) {
    evt::DisconnectionComplete e(p);
    const uint16_t handle = *e.ConnectionHandle();
    uint8_t role;
    {
        std::lock_guard lk(muConns_);
        auto it = conns_.find(handle);
        if (it == conns_.end()) return base::Error(fmt::format("disconnecting an invalid handle {:04X}", handle));
        role = it->second;
        conns_.erase(it);
    }
    std::function<void(const evt::DisconnectionComplete&)> f;
    bool resume;
    {
        std::shared_lock lk(paramsMu_);
        resume = role == kRolePeripheral && params_.advEnable.AdvertisingEnable == 1;
        f = disconnectedHandler_;
    }
    // The controller stopped advertising for the link; resume it.
    if (resume)
        spawn([](HCI& h) {
            auto rec = h.params().advEnable;
            (void)h.Send(rec);
        });
    if (f) f(e);
    return {};
}

base::Error HCI::handleNumberOfCompletedPackets(const PacketBuf&, evt::Bytes p) {
    evt::NumberOfCompletedPackets e(p);
    // Counts for links we do not carry are skipped, so only the shape matters.
    if (base::Error err = e.Check()) return Malformed(err.text());
    return {};
}

base::Error HCI::handleLELTKRequest(const PacketBuf&, evt::Bytes p) {
    evt::LELongTermKeyRequest e(p);
    if (base::Error err = e.Check()) return Malformed(err.text());
    const uint16_t handle = *e.ConnectionHandle();
    spawn([handle](HCI& h) { (void)h.Send(cmd::LELongTermKeyRequestNegativeReply{.ConnectionHandle = handle}); });
    return {};
}

}  // namespace ble::hci
