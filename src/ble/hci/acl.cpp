// The engine's ACL data path: packets out to the anchor, packets in to
// their link, and the controller's buffers coming back.
#include "ble/hci/hci.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/bytes.h"
#include "base/log.h"
#include "base/text.h"

namespace ble::hci {

base::Error HCI::writeACL(std::span<const uint8_t> pkt) {
    auto p = socket();
    if (!p) return base::ErrClosed();
    auto w = p->Write(pkt);
    if (!w) return w.error();
    if (*w != pkt.size()) return base::Error("hci: failed to send whole acl pkt to hci socket");
    return {};
}

base::Error HCI::handleACL(const PacketBuf& pkt, evt::Bytes acl) {
    // Header, then exactly the data length it states.
    if (acl.size() < 4 || base::le16(acl.data() + 2) != acl.size() - 4)
        return Malformed("invalid acl packet: " + base::hexSpacedUpper(acl));
    const uint16_t handle = base::le16(acl.data()) & 0x0FFF;
    std::shared_ptr<Conn> c = conn(handle);
    if (!c) {
        if (diag_->allow()) logger()->warn("invalid connection handle on ACL packet handle={}", handle);
        return {};
    }
    std::optional<Frame> f = c->reassemble(pkt, acl);
    if (!f) return {};
    switch (f->cid) {
        case kCidAtt:
            c->deliver(std::move(*f));
            break;
        case kCidSignaling:
            postAnswer([c, f = std::move(*f)](HCI& h) { h.handleSignaling(*c, f); });
            break;
        case kCidSmp:
            postAnswer([c, f = std::move(*f)](HCI& h) { h.handleSMP(*c, f); });
            break;
        default:
            if (air_->allow())
                logger()->info("recombine() unrecognized CID={:04X}, [{}]", f->cid, base::hexUpper(f->payload()));
    }
    return {};
}

base::Error HCI::handleNumberOfCompletedPackets(const PacketBuf&, evt::Bytes p) {
    evt::NumberOfCompletedPackets e(p);
    if (base::Error err = e.Check()) return Malformed(err.text());
    const std::size_t n = *e.NumberOfHandles();
    for (std::size_t i = 0; i < n; ++i)
        if (auto c = conn(*e.ConnectionHandle(i) & 0x0FFF)) c->completed(*e.HCNumOfCompletedPackets(i));
    return {};
}

}  // namespace ble::hci
