// LE links of the "controller" model: connection set-up and tear-down, the
// ACL data path with its buffer accounting, the virtual node's side of
// L2CAP (ATT, signaling, security manager) on each link to a node, and
// links to other anchors and to nodes acting as centrals across a PeerLink.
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
// Why a peer's link ends when its anchor vanishes (gateway gone, reset), or
// when the central vanished before the link was made.
constexpr uint8_t kSupervisionTimeout = 0x08, kFailedToEstablish = 0x3E;

Bytes disconnectionComplete(uint16_t handle, uint8_t reason) {
    Bytes b{0x04, 0x05, 0x04, 0x00};
    base::ByteWriter(b).u16(handle).u8(reason);
    return b;
}

// Gives 18 bytes after the subevent, the same size cancelConnectionLocked fills for a failed
// attempt. The address is held in printed order, hence the loop that counts down.
Bytes connectionComplete(uint16_t handle, uint8_t role, uint8_t peerType, const Address& peer, uint16_t interval,
                         uint16_t latency, uint16_t timeout) {
    Bytes cc;
    base::ByteWriter w(cc);
    // This event knows only public and random peer types.
    w.u8(0x00).u16(handle).u8(role).u8(peerType & 1);
    for (int i = 5; i >= 0; --i) w.u8(peer[i]);
    w.u16(interval).u16(latency).u16(timeout).u8(0x00);
    return leMeta(0x01, cc);
}

Bytes updateComplete(uint16_t handle, uint16_t interval, uint16_t latency, uint16_t timeout) {
    Bytes e;
    base::ByteWriter(e).u8(0x00).u16(handle).u16(interval).u16(latency).u16(timeout);
    return leMeta(0x03, e);
}

// Connection parameters within the limits a controller accepts.
bool validConnParams(uint16_t imin, uint16_t imax, uint16_t latency, uint16_t timeout, uint16_t ceMin,
                     uint16_t ceMax) {
    // Intervals count 1.25 ms and the timeout 10 ms, so the last test reduces to timeout * 4 > (1
    // + latency) * imax. With imax 3200 (4 s) and latency 0 the timeout must be at least 801, just
    // over 8 s.
    return imin >= 0x0006 && imax <= 0x0C80 && imin <= imax && latency <= 0x01F3 && timeout >= 0x000A &&
           timeout <= 0x0C80 && ceMin <= ceMax &&
           // the supervision timeout outlasts two intervals of latency
           uint32_t(timeout) * 4 > (1u + latency) * imax;
}

}  // namespace

// An LE packet count of zero means the links share the general ACL buffers. Length and count both
// switch on leAclCount, so they describe the same pool.
std::size_t Controller::aclLength() const { return buffers_.leAclCount ? buffers_.leAclLength : buffers_.aclLength; }
int Controller::aclCount() const { return buffers_.leAclCount ? buffers_.leAclCount : buffers_.aclCount; }

std::string Controller::linkName(const Link& l) const {
    return fmt::format("anchor {}: link 0x{:04x} to {}", ctx_.anchor, l.handle, addressText(l.peer));
}

// Merges the scenario's faults with the knobs on every call instead of storing the result in the
// link. A knob can switch a fault on but not clear one the scenario set; a non-zero
// disconnectOnRead replaces the scenario's number, and zero leaves it alone. The node must be a
// valid index, so this is not for links to anchors.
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
    if (links_.size() >= std::size_t(setup_->maxLinksOf(ctx_.anchor))) return {status(op, kLimitExceeded)};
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

    Attempt at;
    at.gen = ++linkGen_;
    at.peer = peer, at.peerType = peerType, at.ownType = ownType;
    at.anchors = filter == 0;
    at.interval = imax, at.latency = latency, at.timeout = timeout;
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
    if (at.node >= 0) {
        base::outf("anchor {}: connecting to {} ({})\n", ctx_.anchor, addressText(peer), setup_->nodes[at.node].label);
        attempt_->due = true;
        connectTimer_.expires_after(std::chrono::milliseconds(setup_->connectMs));
        connectTimer_.async_wait([w = weak_from_this(), gen = at.gen](const asio::error_code& ec) {
            if (auto self = w.lock(); self && !ec) self->connectionDue(gen);
        });
    } else if (auto adv = advertiserForLocked(at)) {
        base::outf("anchor {}: connecting to {} (anchor {} of bridge {})\n", ctx_.anchor, addressText(peer),
                   adv->anchor, adv->bridge);
        armIfAdvertisingLocked();
    } else {
        base::outf("anchor {}: connecting to {} (no such node in range, waiting for a cancel)\n", ctx_.anchor,
                   addressText(peer));
        armIfAdvertisingLocked();  // starts watching the air
    }
    return {status(op, 0x00)};
}

// ---- links to advertising anchors ----------------------------------------------

Address Controller::addressOfTypeLocked(uint8_t ownType) const {
    // Odd types use the random address. If none has been set, the public address stands in.
    return (ownType & 1) && random_ ? *random_ : publicAddress();
}

// Looks for an advertiser other than this anchor whose address and address type match and which
// admits our own address for the attempt. Masking with 1 folds the identity types 2 and 3 onto
// public and random.
std::optional<Advertiser> Controller::advertiserForLocked(const Attempt& at) {
    if (!at.anchors) return std::nullopt;
    const Address me = addressOfTypeLocked(at.ownType);
    return air_->findAdvertiser([&](const Advertiser& a) {
        return a.id != this && a.addr == at.peer && a.addrType == (at.peerType & 1) && a.admits(me);
    });
}

// Starts the connect delay if the wanted anchor advertises now, and otherwise makes sure a watch
// on the air exists. It does nothing for attempts on a node, attempts whose timer runs and
// attempts already offered, so it may be called at any time under the lock. Returns true only when
// it started the timer.
bool Controller::armIfAdvertisingLocked() {
    if (!attempt_ || attempt_->node >= 0 || attempt_->due || attempt_->committed || !attempt_->anchors) return false;
    if (!advertiserForLocked(*attempt_)) {
        // Nobody advertises it now: an anchor that starts advertising looks again.
        if (!watch_)
            watch_ = air_->watch([w = weak_from_this()] {
                if (auto self = w.lock()) self->advertiserAppeared();
            });
        return false;
    }
    attempt_->due = true;
    connectTimer_.expires_after(std::chrono::milliseconds(setup_->connectMs));
    connectTimer_.async_wait([w = weak_from_this(), gen = attempt_->gen](const asio::error_code& ec) {
        if (auto self = w.lock(); self && !ec) self->connectionDue(gen);
    });
    return true;
}

// Runs after any anchor starts advertising, whether or not an attempt is waiting;
// armIfAdvertisingLocked() sorts that out. It takes mu_ itself, so it must not be called with the
// lock held.
void Controller::advertiserAppeared() {
    std::lock_guard lk(mu_);
    if (!stopped_) armIfAdvertisingLocked();
}

uint16_t Controller::newHandleLocked() {
    // A committed attempt has its handle reserved before the link is in links_, so that handle
    // counts as taken too.
    auto taken = [&](uint16_t h) { return links_.contains(h) || (attempt_ && attempt_->committed && attempt_->handle == h); };
    uint16_t h = nextHandle_;
    while (taken(h)) h = h >= 0x0EFF ? 0x0040 : h + 1;
    // Handles run from 0x0040 to 0x0EFF and wrap: after 0x0EFF is given out the search resumes at
    // 0x0040. Moving on each time keeps a freed handle from being reused at once. The search ends
    // because kMaxLinks is far below the size of the range.
    nextHandle_ = h >= 0x0EFF ? 0x0040 : h + 1;
    return h;
}

// Reserves a handle, then lets the wire's strand ask the target. The attempt stays in place,
// committed, until linkMade() turns it into a link or sets it waiting again. Requires a pending
// attempt_.
void Controller::offerLocked(const Advertiser& to) {
    Attempt& at = *attempt_;
    at.committed = true;
    at.handle = newHandleLocked();
    LinkOffer offer;
    offer.initiator = addressOfTypeLocked(at.ownType);
    offer.initiatorType = at.ownType & 1;
    offer.target = to.addr;
    offer.targetType = to.addrType;
    offer.interval = at.interval, offer.latency = at.latency, offer.timeout = at.timeout;
    // The signal falls by 3 dB per step between anchor numbers: anchors 1 and 4 see -45 - 9 = -54.
    // The clamp keeps the value in the range HCI allows.
    offer.rssi = static_cast<int8_t>(std::clamp(-45 - 3 * std::abs(to.anchor - ctx_.anchor), -127, 20));
    auto wire = std::make_shared<PeerLink>(PeerLink::End{weak_from_this(), at.handle, at.gen});
    // The peripheral answers on the strand, with no lock of ours held.
    wire->run([wire, target = to.model, me = weak_from_this(), h = at.handle, gen = at.gen, offer] {
        // A target that has vanished counts as a refusal. When it accepts, its end goes into the
        // wire before linkMade() tells our host of the link, so both ends are known by the time
        // data can flow. If our side was reset or cancelled its attempt meanwhile, the peripheral
        // already has a link, and the wire ends it with reason 0x3E.
        auto t = target.lock();
        auto end = t ? t->acceptLink(wire, offer) : std::nullopt;
        if (end) wire->setPeripheral(*end);
        auto self = me.lock();
        const bool made = self && self->linkMade(h, gen, end.has_value(), wire, offer);
        if (end && !made) wire->end(PeerLink::kCentral, kFailedToEstablish);
    });
}

bool Controller::linkMade(uint16_t h, uint64_t gen, bool taken, const std::shared_ptr<PeerLink>& wire,
                          const LinkOffer& offer) {
    std::lock_guard lk(mu_);
    // The lock was free while the target answered, so a reset may have removed the attempt or a
    // new one may have replaced it. Returning false makes the caller undo the peripheral's side.
    if (stopped_ || !attempt_ || attempt_->gen != gen || !attempt_->committed) return false;
    if (!taken) {
        // It stopped advertising meanwhile: wait for it again.
        base::outf("anchor {}: {} did not take the connection, waiting\n", ctx_.anchor, addressText(offer.target));
        // Cleared first, because armIfAdvertisingLocked() refuses a committed attempt.
        attempt_->committed = false;
        armIfAdvertisingLocked();
        return false;
    }
    const Attempt at = *attempt_;
    attempt_.reset();
    auto l = std::make_unique<Link>();
    // Keeps the handle and generation already given to the wire as the central end; with others,
    // every call from the peer would be taken for a stale one.
    l->handle = h, l->gen = gen, l->role = 0, l->peer = offer.target, l->rssi = offer.rssi;
    l->interval = at.interval, l->latency = at.latency, l->timeout = at.timeout;
    l->wire = wire, l->side = PeerLink::kCentral;
    Link& link = *l;
    links_[h] = std::move(l);
    base::outf("{}: connected\n", linkName(link));
    sendLocked(connectionComplete(h, 0x00, offer.targetType, offer.target, at.interval, at.latency, at.timeout));
    return true;
}

std::optional<PeerLink::End> Controller::acceptLink(const std::shared_ptr<PeerLink>& wire, const LinkOffer& offer) {
    std::lock_guard lk(mu_);
    if (stopped_ || !advertising_ || links_.size() >= std::size_t(setup_->maxLinksOf(ctx_.anchor))) return std::nullopt;
    const Advertiser me = advertiserLocked();
    if (me.addr != offer.target || me.addrType != offer.targetType || !me.admits(offer.initiator)) return std::nullopt;
    const uint16_t h = newHandleLocked();
    auto l = std::make_unique<Link>();
    l->handle = h, l->gen = ++linkGen_, l->role = 1, l->peer = offer.initiator, l->rssi = offer.rssi;
    l->interval = offer.interval, l->latency = offer.latency, l->timeout = offer.timeout;
    l->wire = wire, l->side = PeerLink::kPeripheral;
    Link& link = *l;
    links_[h] = std::move(l);
    advOffLocked();  // as a controller does once a connectable advertisement is answered
    base::outf("{}: connected as peripheral\n", linkName(link));
    sendLocked(connectionComplete(h, 0x01, offer.initiatorType, offer.initiator, offer.interval, offer.latency,
                                  offer.timeout));
    return PeerLink::End{weak_from_this(), h, link.gen};
}

// A whole L2CAP frame from the peer, cut again to this side's ACL length. Here and in the other
// peer calls the generation is compared as well as the handle, since handles are reused and a late
// call could otherwise reach a newer link.
void Controller::peerFrame(uint16_t handle, uint64_t gen, const Bytes& frame) {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    auto it = links_.find(handle);
    if (it == links_.end() || it->second->gen != gen) return;
    sendL2capLocked(handle, frame);
}

// Frees the packet that onAclLocked() held when it passed a frame to the wire. The host hears of
// it with the next completion report.
void Controller::peerTook(uint16_t handle, uint64_t gen) {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    auto it = links_.find(handle);
    if (it == links_.end() || it->second->gen != gen) return;
    acl_.release(handle);
    armCompletionLocked();
}

// The peer's host changed the parameters. This side adopts them and reports them without sending
// an update back, which would bounce between the two ends.
void Controller::peerUpdate(uint16_t handle, uint64_t gen, uint16_t interval, uint16_t latency, uint16_t timeout) {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    auto it = links_.find(handle);
    if (it == links_.end() || it->second->gen != gen) return;
    Link& l = *it->second;
    l.interval = interval, l.latency = latency, l.timeout = timeout;
    sendLocked(updateComplete(handle, interval, latency, timeout));
}

// The wire is not ended from here, as the peer has already closed its side.
void Controller::peerGone(uint16_t handle, uint64_t gen, uint8_t reason) {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    auto it = links_.find(handle);
    if (it == links_.end() || it->second->gen != gen) return;
    base::outf("{}: ended by the peer, reason 0x{:02x}\n", linkName(*it->second), reason);
    endLinkLocked(handle);
    sendLocked(disconnectionComplete(handle, reason));
}

// Links to nodes have no wire, so this does nothing for them. Call it before the link is erased.
void Controller::endWireLocked(Link& l, uint8_t reason) {
    if (l.wire) l.wire->end(l.side, reason);
}

Controller::Reply Controller::cancelConnectionLocked() {
    // Once offered to an anchor the link is being made: too late to cancel.
    if (!attempt_ || attempt_->committed) return {status(0x200E, kDisallowed)};
    // A timer callback that is already queued finds no attempt, or one of another generation, and
    // returns.
    attempt_.reset();
    connectTimer_.cancel();
    Bytes cc(18, 0x00);
    cc[0] = kUnknownConnection;  // the attempt ended by its cancel
    return {complete(0x200E, {0x00}), {leMeta(0x01, cc)}};
}

void Controller::connectionDue(uint64_t gen) {
    std::lock_guard lk(mu_);
    if (stopped_ || !attempt_ || attempt_->gen != gen || !attempt_->due) return;
    attempt_->due = false;
    if (attempt_->node < 0) {
        if (auto adv = advertiserForLocked(*attempt_)) offerLocked(*adv);
        else armIfAdvertisingLocked();  // it stopped advertising: wait for it again
        return;
    }
    const Attempt at = *attempt_;
    attempt_.reset();
    const uint16_t h = newHandleLocked();

    const NodeSpec& n = setup_->nodes[static_cast<std::size_t>(at.node)];
    auto l = std::make_unique<Link>();
    l->handle = h, l->node = at.node, l->gen = at.gen, l->peer = n.addr;
    l->rssi = static_cast<int8_t>(std::clamp(n.rssiAt(ctx_.anchor, Air::offset(at.node, ctx_.anchor)), -127, 20));
    l->att.emplace(buildTable(n.gatt ? *n.gatt : defaultGatt(n.deviceName())), n.mtu);
    l->interval = at.interval, l->latency = at.latency, l->timeout = at.timeout;
    Link& link = *l;
    links_[h] = std::move(l);

    base::outf("{}: connected\n", linkName(link));
    sendLocked(connectionComplete(h, 0x00, n.random ? 0x01 : 0x00, n.addr, at.interval, at.latency, at.timeout));
    if (faultsOfNode(at.node).signalOnConnect) {
        // Connection Parameter Update Request (identifier 1: 30-50 ms, latency 0, 5 s), then a Pairing Request.
        sendFrameLocked(link, kCidSignaling, Bytes{0x12, 0x01, 0x08, 0x00, 0x18, 0x00, 0x28, 0x00, 0x00, 0x00, 0xF4, 0x01});
        sendFrameLocked(link, kCidSmp, Bytes{0x01, 0x03, 0x00, 0x01, 0x10, 0x07, 0x07});
    }
}

Controller::Reply Controller::disconnectLocked(std::span<const uint8_t> p) {
    // The handle is the low 12 bits. The reason is the third byte, so p must hold at least 3
    // bytes.
    const uint16_t h = base::le16(p.data()) & 0x0FFF;
    const uint8_t reason = p[2];
    if (!links_.contains(h)) return {status(0x0406, kUnknownConnection)};
    static const uint8_t allowed[] = {0x05, 0x13, 0x14, 0x15, 0x1A, 0x29, 0x3B};
    if (std::find(std::begin(allowed), std::end(allowed), reason) == std::end(allowed)) return {status(0x0406, kInvalid)};
    base::outf("{}: disconnected by the host, reason 0x{:02x}\n", linkName(*links_[h]), reason);
    // Must come before endLinkLocked(), which destroys the link and its hold on the wire.
    endWireLocked(*links_[h], reason);  // the peer's host learns the reason this host gave
    endLinkLocked(h);
    // Our own host is told 0x16 whatever reason it gave; that reason goes to the peer alone.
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
    // The largest interval is taken, as at connection set-up. This side changes and reports
    // success even if the wire does not accept the update, so the two ends may then hold different
    // values.
    l.interval = imax, l.latency = latency, l.timeout = timeout;
    if (l.wire && !l.wire->update(l.side, imax, latency, timeout))
        base::outf("{}: the peer is behind with updates, this one is not passed on\n", linkName(l));
    return {status(0x2013, 0x00), {updateComplete(h, imax, latency, timeout)}};
}

// Erasing the link also destroys its notifier timers, so any reference to it is dead afterwards.
// Callers copy the handle first and end the wire themselves where there is one.
void Controller::endLinkLocked(uint16_t handle) {
    acl_.drop(handle);  // its packets are freed without a report
    links_.erase(handle);
}

// Neither linkGen_ nor nextHandle_ starts over, so callbacks from before the reset still fail
// their generation check against links made after it.
void Controller::resetLinksLocked() {
    attempt_.reset();
    connectTimer_.cancel();
    for (auto& [_, l] : links_) endWireLocked(*l, kSupervisionTimeout);  // to the peer the anchor just went quiet
    links_.clear();
    acl_.reset(aclCount());
    completionTimer_.cancel();
    // Must be cleared with the timer: left set, armCompletionLocked() would think a report was
    // coming and never start one.
    completionArmed_ = false;
}

// ---- ACL data ----------------------------------------------------------------------

void Controller::onAclLocked(std::span<const uint8_t> p) {
    if (p.size() < 5) {
        base::outf("anchor {}: acl packet of {} bytes, dropped\n", ctx_.anchor, p.size());
        return;
    }
    // The word holds a 12-bit handle, 2 boundary bits and 2 broadcast bits: 0x2040 is handle
    // 0x0040 with pb 2 and bc 0. The indicator, this word and the length make up the 5 bytes
    // before the data.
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
    // Rejected before take(), so an oversized packet uses no buffer and is never reported as
    // completed.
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
    // From here on the packet occupies a buffer, so it is reported as completed even if the checks
    // below drop its contents.
    armCompletionLocked();
    if (bc != 0 || pb == kPbFirstFlushable) {
        base::outf("anchor {}: acl flags pb {} bc {} not for a host, dropped\n", ctx_.anchor, pb, bc);
        return;
    }
    Link& l = *it->second;
    // Collects fragments until a frame is complete. A problem and a frame are handled separately,
    // and without a frame there is nothing to pass on yet.
    auto r = l.rx.feed(pb, data);
    if (!r.problem.empty()) base::outf("{}: {}\n", linkName(l), r.problem);
    if (!r.frame) return;
    if (l.wire) {
        // The packet that ends a frame stays in use until the peer took the
        // frame, so a peer that is slow to take holds the host back.
        acl_.hold(h);
        l.wire->send(l.side, std::move(*r.frame));
        return;
    }
    // A node answers at once, under the lock. The answer may be to hang up, which destroys l, so
    // nothing may use it after this call.
    onFrameLocked(l, *r.frame);
}

void Controller::armCompletionLocked() {
    // The first packet starts the timer and later ones join its report. With completeMs 10,
    // packets at 0, 4 and 8 ms share the wait that ends at 10 ms; restarting it for each packet
    // could put the report off for as long as data keeps coming.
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
    // Held back: the event is lost, as from a controller that drops it.
    if (!done.empty() && !knobs_->completionsHeld(ctx_.anchor)) sendLocked(completedPackets(done));
}

void Controller::sendFrameLocked(const Link& l, uint16_t cid, std::span<const uint8_t> payload) {
    sendL2capLocked(l.handle, l2capFrame(cid, payload));
}

void Controller::sendL2capLocked(uint16_t handle, std::span<const uint8_t> frame) {
    for (auto& pkt : fragment(handle, frame, aclLength())) sendLocked(pkt);
}

void Controller::onFrameLocked(Link& l, std::span<const uint8_t> frame) {
    // Bytes 0-1 are the L2CAP length and 2-3 the channel, so the frame must hold at least those 4
    // header bytes.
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
    const bool writeReq = op == 0x12 || op == 0x16 || op == 0x18;
    if (writeReq && f.silentOnWrite) {
        base::outf("{}: write not answered\n", linkName(l));
        return;
    }
    if (((op == 0x0A || op == 0x0C) && f.disconnectOnRead && ++l.reads == f.disconnectOnRead) ||
        (writeReq && f.disconnectOnWrite && ++l.writes == f.disconnectOnWrite)) {
        const uint16_t h = l.handle;
        base::outf("{}: node hangs up on {} {}\n", linkName(l), writeReq ? "write" : "read", writeReq ? l.writes : l.reads);
        endLinkLocked(h);
        sendLocked(disconnectionComplete(h, 0x13));  // Remote User Terminated Connection
        return;
    }
    if (op == 0x1E) l.awaitingConfirm = false;
    auto rsp = l.att->handle(pdu);
    if (op == 0x12 || op == 0x52 || op == 0x18) armNotifiersLocked(l);
    if (!rsp) return;
    if (f.malformed && !rsp->empty()) rsp->pop_back();
    if (f.oversize) rsp->resize(std::max<std::size_t>(rsp->size(), l.att->clientMtu() + 10u), 0xEE);
    sendFrameLocked(l, kCidAtt, *rsp);
}

void Controller::onSignalingLocked(Link& l, std::span<const uint8_t> payload) {
    base::outf("{}: signaling {}\n", linkName(l), base::hexSpacedLower(payload));
    // The node takes no requests.
    for (auto& reject : signalingRejects(payload)) sendFrameLocked(l, kCidSignaling, reject);
}

void Controller::onSmpLocked(Link& l, std::span<const uint8_t> payload) {
    base::outf("{}: smp {}\n", linkName(l), base::hexSpacedLower(payload));
    if (!payload.empty() && payload[0] == 0x01) sendFrameLocked(l, kCidSmp, Bytes{0x05, 0x05});  // not supported
}

void Controller::armNotifiersLocked(Link& l) {
    auto subs = l.att->subscriptions();
    for (auto it = l.notifiers.begin(); it != l.notifiers.end();) {
        bool on = std::any_of(subs.begin(), subs.end(), [&](auto& s) { return s.valueHandle == it->first; });
        if (!on) base::outf("{}: handle {} unsubscribed\n", linkName(l), it->first);
        it = on ? std::next(it) : l.notifiers.erase(it);
    }
    for (auto& s : subs) {
        if (l.notifiers.contains(s.valueHandle)) continue;
        base::outf("{}: handle {} subscribed for {}\n", linkName(l), s.valueHandle,
                   s.indicate ? "indications" : "notifications");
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
    auto subs = l.att->subscriptions();
    auto s = std::find_if(subs.begin(), subs.end(), [&](auto& x) { return x.valueHandle == valueHandle; });
    if (s == subs.end()) return;
    // An indication waits for the confirmation of the one before.
    if (s->indicate && !l.awaitingConfirm) {
        l.awaitingConfirm = true;
        l.att->count(valueHandle);
        sendFrameLocked(l, kCidAtt, l.att->valuePdu(valueHandle, true));
    } else if (!s->indicate) {
        for (int i = 0; i < s->burst; ++i) {
            l.att->count(valueHandle);
            sendFrameLocked(l, kCidAtt, l.att->valuePdu(valueHandle, false));
        }
    }
    // Due times in steps of the interval from the first, so the rate holds; a
    // node that fell more than an interval behind starts over from now.
    const auto interval = std::chrono::milliseconds(s->intervalMs);
    const auto next = t->second->expiry() + interval;
    if (next < std::chrono::steady_clock::now() - interval)
        t->second->expires_after(interval);
    else
        t->second->expires_at(next);
    t->second->async_wait([w = weak_from_this(), handle, gen, valueHandle](const asio::error_code& ec) {
        if (auto self = w.lock(); self && !ec) self->notifyDue(handle, gen, valueHandle);
    });
}

}  // namespace sim
