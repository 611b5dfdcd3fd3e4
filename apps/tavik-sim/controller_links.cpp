// LE links of the "controller" model: connection set-up and tear-down, the
// ACL data path with its buffer accounting, and the virtual node's side of
// L2CAP (ATT, signaling, security manager) on each link.
#include <algorithm>

#include "base/bytes.h"
#include "base/log.h"
#include "base/text.h"
#include "controller.h"

namespace sim {

namespace {

constexpr uint16_t kCidAtt = 0x0004, kCidSignaling = 0x0005, kCidSmp = 0x0006;
constexpr uint8_t kUnknownConnection = 0x02, kLimitExceeded = 0x09, kAlreadyExists = 0x0B, kDisallowed = 0x0C,
                  kInvalid = 0x12;
constexpr std::size_t kMaxLinks = 32;  // per anchor, as small controllers hold

Bytes disconnectionComplete(uint16_t handle, uint8_t reason) {
    Bytes b{0x04, 0x05, 0x04, 0x00};
    base::ByteWriter(b).u16(handle).u8(reason);
    return b;
}

// Connection parameters within the limits a controller accepts.
bool validConnParams(uint16_t imin, uint16_t imax, uint16_t latency, uint16_t timeout, uint16_t ceMin,
                     uint16_t ceMax) {
    return imin >= 0x0006 && imax <= 0x0C80 && imin <= imax && latency <= 0x01F3 && timeout >= 0x000A &&
           timeout <= 0x0C80 && ceMin <= ceMax &&
           // the supervision timeout outlasts two intervals of latency
           uint32_t(timeout) * 4 > (1u + latency) * imax;
}

}  // namespace

std::size_t Controller::aclLength() const { return setup_->leAclCount ? setup_->leAclLength : setup_->aclLength; }
int Controller::aclCount() const { return setup_->leAclCount ? setup_->leAclCount : setup_->aclCount; }

std::string Controller::linkName(const Link& l) const {
    return fmt::format("anchor {}: link 0x{:04x} to {}", ctx_.anchor, l.handle,
                       addressText(setup_->nodes[static_cast<std::size_t>(l.node)].addr));
}

NodeFaults Controller::faultsOfNode(int node) const {
    const NodeSpec& n = setup_->nodes[static_cast<std::size_t>(node)];
    NodeFaults f = n.faults;
    const LinkKnobs k = knobs_->link(addressText(n.addr));
    f.attSilent |= k.attSilent, f.malformed |= k.malformed, f.oversize |= k.oversize;
    f.signalOnConnect |= k.signalOnConnect;
    if (k.disconnectOnRead) f.disconnectOnRead = k.disconnectOnRead;
    return f;
}

// ---- connection set-up and tear-down ---------------------------------------------

Controller::Reply Controller::createConnectionLocked(std::span<const uint8_t> p) {
    const uint16_t op = 0x200D;
    if (attempt_) return {status(op, kDisallowed)};
    if (links_.size() >= kMaxLinks) return {status(op, kLimitExceeded)};
    base::ByteReader rd(p);
    const uint16_t scanInterval = rd.u16(), scanWindow = rd.u16();
    const uint8_t filter = rd.u8(), peerType = rd.u8();
    Address peer{};
    auto a = rd.bytes(6);
    for (int i = 0; i < 6; ++i) peer[5 - i] = a[i];
    const uint8_t ownType = rd.u8();
    const uint16_t imin = rd.u16(), imax = rd.u16(), latency = rd.u16(), timeout = rd.u16(), ceMin = rd.u16(),
                   ceMax = rd.u16();
    if (scanInterval < 4 || scanInterval > 0x4000 || scanWindow < 4 || scanWindow > scanInterval || filter > 1 ||
        peerType > 3 || ownType > 3 || !validConnParams(imin, imax, latency, timeout, ceMin, ceMax) ||
        ((ownType & 1) && !random_))
        return {status(op, kInvalid)};

    Attempt at{++linkGen_, -1, imax, latency, timeout};
    // With the accept list (filter 1) nobody is on it: the attempt waits.
    for (std::size_t i = 0; filter == 0 && i < setup_->nodes.size(); ++i) {
        const NodeSpec& n = setup_->nodes[i];
        // Types 2 and 3 are the identity forms of public and random.
        if (n.addr != peer || (n.random ? 1 : 0) != (peerType & 1) || !n.connectable) continue;
        if (!n.anchors.empty() && std::find(n.anchors.begin(), n.anchors.end(), ctx_.anchor) == n.anchors.end())
            continue;
        for (auto& [h, l] : links_)
            if (l->node == static_cast<int>(i)) return {status(op, kAlreadyExists)};
        at.node = static_cast<int>(i);
        break;
    }
    attempt_ = at;
    base::outf("anchor {}: connecting to {} ({})\n", ctx_.anchor, addressText(peer),
               at.node < 0 ? "no such node in range, waiting for a cancel" : setup_->nodes[at.node].label);
    if (at.node >= 0) {
        connectTimer_.expires_after(std::chrono::milliseconds(setup_->connectMs));
        connectTimer_.async_wait([w = weak_from_this(), gen = at.gen](const asio::error_code& ec) {
            if (auto self = w.lock(); self && !ec) self->connectionDue(gen);
        });
    }
    return {status(op, 0x00)};
}

Controller::Reply Controller::cancelConnectionLocked() {
    if (!attempt_) return {status(0x200E, kDisallowed)};
    attempt_.reset();
    connectTimer_.cancel();
    Bytes cc(18, 0x00);
    cc[0] = kUnknownConnection;  // the attempt ended by its cancel
    return {complete(0x200E, {0x00}), {leMeta(0x01, cc)}};
}

void Controller::connectionDue(uint64_t gen) {
    std::lock_guard lk(mu_);
    if (stopped_ || !attempt_ || attempt_->gen != gen) return;
    const Attempt at = *attempt_;
    attempt_.reset();
    uint16_t h = nextHandle_;
    while (links_.contains(h)) h = h >= 0x0EFF ? 0x0040 : h + 1;
    nextHandle_ = h >= 0x0EFF ? 0x0040 : h + 1;

    const NodeSpec& n = setup_->nodes[static_cast<std::size_t>(at.node)];
    auto l = std::make_unique<Link>(h, at.node, buildTable(n.gatt ? *n.gatt : defaultGatt(n.deviceName())), n.mtu);
    l->gen = at.gen;
    l->interval = at.interval, l->latency = at.latency, l->timeout = at.timeout;
    Link& link = *l;
    links_[h] = std::move(l);

    Bytes cc;
    base::ByteWriter w(cc);
    // status, handle, role central, peer type (this event knows only public and random)
    w.u8(0x00).u16(h).u8(0x00).u8(n.random ? 0x01 : 0x00);
    for (int i = 5; i >= 0; --i) w.u8(n.addr[i]);
    w.u16(at.interval).u16(at.latency).u16(at.timeout).u8(0x00);
    base::outf("{}: connected\n", linkName(link));
    sendLocked(leMeta(0x01, cc));
    if (faultsOfNode(at.node).signalOnConnect) {
        // Connection Parameter Update Request (identifier 1: 30-50 ms, latency 0, 5 s), then a Pairing Request.
        sendFrameLocked(link, kCidSignaling, Bytes{0x12, 0x01, 0x08, 0x00, 0x18, 0x00, 0x28, 0x00, 0x00, 0x00, 0xF4, 0x01});
        sendFrameLocked(link, kCidSmp, Bytes{0x01, 0x03, 0x00, 0x01, 0x10, 0x07, 0x07});
    }
}

Controller::Reply Controller::disconnectLocked(std::span<const uint8_t> p) {
    const uint16_t h = base::le16(p.data()) & 0x0FFF;
    const uint8_t reason = p[2];
    if (!links_.contains(h)) return {status(0x0406, kUnknownConnection)};
    static const uint8_t allowed[] = {0x05, 0x13, 0x14, 0x15, 0x1A, 0x29, 0x3B};
    if (std::find(std::begin(allowed), std::end(allowed), reason) == std::end(allowed)) return {status(0x0406, kInvalid)};
    base::outf("{}: disconnected by the host, reason 0x{:02x}\n", linkName(*links_[h]), reason);
    endLinkLocked(h);
    return {status(0x0406, 0x00), {disconnectionComplete(h, 0x16)}};  // Connection Terminated By Local Host
}

Controller::Reply Controller::connectionUpdateLocked(std::span<const uint8_t> p) {
    base::ByteReader rd(p);
    const uint16_t h = rd.u16() & 0x0FFF, imin = rd.u16(), imax = rd.u16(), latency = rd.u16(), timeout = rd.u16(),
                   ceMin = rd.u16(), ceMax = rd.u16();
    auto it = links_.find(h);
    if (it == links_.end()) return {status(0x2013, kUnknownConnection)};
    if (!validConnParams(imin, imax, latency, timeout, ceMin, ceMax)) return {status(0x2013, kInvalid)};
    Link& l = *it->second;
    l.interval = imax, l.latency = latency, l.timeout = timeout;
    Bytes e;
    base::ByteWriter(e).u8(0x00).u16(h).u16(imax).u16(latency).u16(timeout);
    return {status(0x2013, 0x00), {leMeta(0x03, e)}};
}

void Controller::endLinkLocked(uint16_t handle) {
    acl_.drop(handle);  // its packets are freed without a report
    links_.erase(handle);
}

void Controller::resetLinksLocked() {
    attempt_.reset();
    connectTimer_.cancel();
    links_.clear();
    acl_.reset(aclCount());
    completionTimer_.cancel();
    completionArmed_ = false;
}

// ---- ACL data ----------------------------------------------------------------------

void Controller::onAclLocked(std::span<const uint8_t> p) {
    if (p.size() < 5) {
        base::outf("anchor {}: acl packet of {} bytes, dropped\n", ctx_.anchor, p.size());
        return;
    }
    const uint16_t word = base::le16(&p[1]), h = word & 0x0FFF, len = base::le16(&p[3]);
    const uint8_t pb = (word >> 12) & 3, bc = word >> 14;
    const auto data = p.subspan(5);
    if (len != data.size()) {
        base::outf("anchor {}: acl length field {} with {} data bytes, dropped\n", ctx_.anchor, len, data.size());
        return;
    }
    auto it = links_.find(h);
    if (it == links_.end()) {
        base::outf("anchor {}: acl data for unknown handle 0x{:04x}, dropped\n", ctx_.anchor, h);
        return;
    }
    if (len > aclLength()) {
        base::outf("anchor {}: acl violation: {} data bytes, more than the announced {}, dropped\n", ctx_.anchor, len,
                   aclLength());
        return;
    }
    if (!acl_.take(h)) {
        base::outf("anchor {}: acl violation: packet with all {} announced buffers in use, dropped\n", ctx_.anchor,
                   acl_.count());
        return;
    }
    armCompletionLocked();
    if (bc != 0 || pb == kPbFirstFlushable) {
        base::outf("anchor {}: acl flags pb {} bc {} not for a host, dropped\n", ctx_.anchor, pb, bc);
        return;
    }
    Link& l = *it->second;
    auto r = l.rx.feed(pb, data);
    if (!r.problem.empty()) base::outf("{}: {}\n", linkName(l), r.problem);
    if (r.frame) onFrameLocked(l, *r.frame);
}

void Controller::armCompletionLocked() {
    if (completionArmed_) return;
    completionArmed_ = true;
    completionTimer_.expires_after(std::chrono::milliseconds(setup_->completeMs));
    completionTimer_.async_wait([w = weak_from_this()](const asio::error_code& ec) {
        if (auto self = w.lock(); self && !ec) self->completionDue();
    });
}

void Controller::completionDue() {
    std::lock_guard lk(mu_);
    if (stopped_ || !completionArmed_) return;
    completionArmed_ = false;
    auto done = acl_.complete();
    if (!done.empty()) sendLocked(completedPackets(done));
}

void Controller::sendFrameLocked(const Link& l, uint16_t cid, std::span<const uint8_t> payload) {
    for (auto& pkt : fragment(l.handle, l2capFrame(cid, payload), aclLength())) sendLocked(pkt);
}

void Controller::onFrameLocked(Link& l, std::span<const uint8_t> frame) {
    const uint16_t cid = base::le16(&frame[2]);
    const auto payload = frame.subspan(4);
    switch (cid) {
    case kCidAtt: return onAttLocked(l, payload);
    case kCidSignaling: return onSignalingLocked(l, payload);
    case kCidSmp: return onSmpLocked(l, payload);
    default:
        base::outf("{}: frame on channel 0x{:04x} dropped\n", linkName(l), cid);
    }
}

// ---- the node's side ---------------------------------------------------------------

void Controller::onAttLocked(Link& l, std::span<const uint8_t> pdu) {
    const NodeFaults f = faultsOfNode(l.node);
    if (pdu.empty()) return;
    if (f.attSilent) {
        base::outf("{}: att silent, {} not answered\n", linkName(l), base::hexSpacedLower(pdu));
        return;
    }
    const uint8_t op = pdu[0];
    if ((op == 0x0A || op == 0x0C) && f.disconnectOnRead && ++l.reads == f.disconnectOnRead) {
        const uint16_t h = l.handle;
        base::outf("{}: node hangs up on read {}\n", linkName(l), l.reads);
        endLinkLocked(h);
        sendLocked(disconnectionComplete(h, 0x13));  // Remote User Terminated Connection
        return;
    }
    if (op == 0x1E) l.awaitingConfirm = false;
    auto rsp = l.att.handle(pdu);
    if (op == 0x12 || op == 0x52) armNotifiersLocked(l);
    if (!rsp) return;
    if (f.malformed && !rsp->empty()) rsp->pop_back();
    if (f.oversize) rsp->resize(std::max<std::size_t>(rsp->size(), l.att.clientMtu() + 10u), 0xEE);
    sendFrameLocked(l, kCidAtt, *rsp);
}

void Controller::onSignalingLocked(Link& l, std::span<const uint8_t> payload) {
    base::outf("{}: signaling {}\n", linkName(l), base::hexSpacedLower(payload));
    base::ByteReader rd(payload);
    while (rd.remaining() >= 4) {
        const uint8_t code = rd.u8(), id = rd.u8();
        const uint16_t len = rd.u16();
        if (rd.remaining() < len) break;
        rd.skip(len);
        // Responses and credits need no answer; the node takes no requests.
        if (code == 0x01 || code == 0x07 || code == 0x13 || code == 0x15 || code == 0x16) continue;
        sendFrameLocked(l, kCidSignaling, Bytes{0x01, id, 0x02, 0x00, 0x00, 0x00});  // not understood
    }
}

void Controller::onSmpLocked(Link& l, std::span<const uint8_t> payload) {
    base::outf("{}: smp {}\n", linkName(l), base::hexSpacedLower(payload));
    if (!payload.empty() && payload[0] == 0x01) sendFrameLocked(l, kCidSmp, Bytes{0x05, 0x05});  // not supported
}

void Controller::armNotifiersLocked(Link& l) {
    auto subs = l.att.subscriptions();
    for (auto it = l.notifiers.begin(); it != l.notifiers.end();) {
        bool on = std::any_of(subs.begin(), subs.end(), [&](auto& s) { return s.valueHandle == it->first; });
        it = on ? std::next(it) : l.notifiers.erase(it);
    }
    for (auto& s : subs) {
        if (l.notifiers.contains(s.valueHandle)) continue;
        auto t = std::make_unique<asio::steady_timer>(simIo());
        t->expires_after(std::chrono::milliseconds(s.intervalMs));
        t->async_wait([w = weak_from_this(), h = l.handle, gen = l.gen, v = s.valueHandle](const asio::error_code& ec) {
            if (auto self = w.lock(); self && !ec) self->notifyDue(h, gen, v);
        });
        l.notifiers[s.valueHandle] = std::move(t);
    }
}

void Controller::notifyDue(uint16_t handle, uint64_t gen, uint16_t valueHandle) {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    auto it = links_.find(handle);
    if (it == links_.end() || it->second->gen != gen) return;
    Link& l = *it->second;
    auto t = l.notifiers.find(valueHandle);
    if (t == l.notifiers.end()) return;
    auto subs = l.att.subscriptions();
    auto s = std::find_if(subs.begin(), subs.end(), [&](auto& x) { return x.valueHandle == valueHandle; });
    if (s == subs.end()) return;
    // An indication waits for the confirmation of the one before.
    if (!s->indicate || !l.awaitingConfirm) {
        l.awaitingConfirm = l.awaitingConfirm || s->indicate;
        sendFrameLocked(l, kCidAtt, l.att.valuePdu(valueHandle, s->indicate));
    }
    t->second->expires_after(std::chrono::milliseconds(s->intervalMs));
    t->second->async_wait([w = weak_from_this(), handle, gen, valueHandle](const asio::error_code& ec) {
        if (auto self = w.lock(); self && !ec) self->notifyDue(handle, gen, valueHandle);
    });
}

}  // namespace sim
