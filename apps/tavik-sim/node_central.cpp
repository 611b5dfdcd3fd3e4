#include "node_central.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/log.h"
#include "base/text.h"
#include "controller.h"

namespace sim {

namespace {

constexpr uint16_t kCidAtt = 0x0004, kCidSignaling = 0x0005;
constexpr std::size_t kMaxInbox = 256;  // PDUs from the anchor waiting for a step
constexpr uint8_t kRemoteUser = 0x13, kNodeGone = 0x08, kFailedToEstablish = 0x3E;
// 30 ms, no latency, 5 s supervision timeout.
constexpr uint16_t kInterval = 0x0018, kLatency = 0, kTimeout = 0x01F4;

const char* stateName(int s) {
    static const char* names[] = {"waiting", "waiting", "connecting", "running", "connected", "done", "stopped"};
    return names[s];
}

}  // namespace

NodeCentral::NodeCentral(const std::shared_ptr<Air>& air, std::shared_ptr<const ControllerSetup> setup, int node)
    : air_(air), setup_(std::move(setup)), node_(node), spec_(*this->node().central), timer_(simIo()) {}

template <class... A>
void NodeCentral::say(fmt::format_string<A...> f, A&&... a) {
    base::outf("central {}: {}\n", node().label, fmt::format(f, std::forward<A>(a)...));
}

void NodeCentral::start() {
    auto air = air_.lock();
    if (!air) return;
    std::lock_guard lk(mu_);
    if (state_ != State::kWaiting || watch_) return;
    watch_ = air->watch([w = weak_from_this()] {
        if (auto self = w.lock()) {
            std::lock_guard lk(self->mu_);
            self->lookLocked();
        }
    });
    lookLocked();
}

void NodeCentral::stop() {
    std::lock_guard lk(mu_);
    state_ = State::kStopped;
    timer_.cancel();
    if (wire_) wire_->end(PeerLink::kCentral, kNodeGone);
    wire_.reset();
    if (auto air = air_.lock(); air && watch_) air->unwatch(watch_);
    watch_ = 0;
}

NodeCentral::Status NodeCentral::status() const {
    std::lock_guard lk(mu_);
    return {runs_, passed_, failed_, stateName(static_cast<int>(state_))};
}

std::optional<Advertiser> NodeCentral::targetLocked() {
    auto air = air_.lock();
    if (!air) return std::nullopt;
    const Address me = node().addr;
    return air->findAdvertiser([&](const Advertiser& a) {
        const bool target = spec_.address ? a.addr == *spec_.address : a.bridge == spec_.bridge && a.anchor == spec_.anchor;
        return target && a.admits(me);
    });
}

void NodeCentral::lookLocked() {
    if (state_ != State::kWaiting) return;
    if (!targetLocked()) return;  // the watcher looks again when an anchor starts advertising
    state_ = State::kDue;
    const int ms = spec_.afterMs >= 0 ? spec_.afterMs : setup_->connectMs;
    timer_.expires_after(std::chrono::milliseconds(ms));
    timer_.async_wait([w = weak_from_this(), gen = gen_](const asio::error_code& ec) {
        if (auto self = w.lock(); self && !ec) self->due(gen);
    });
}

void NodeCentral::due(uint64_t gen) {
    std::lock_guard lk(mu_);
    if (state_ != State::kDue || gen != gen_) return;
    auto to = targetLocked();
    if (!to) {
        state_ = State::kWaiting;
        return lookLocked();
    }
    state_ = State::kConnecting;
    const NodeSpec& n = node();
    LinkOffer offer;
    offer.initiator = n.addr;
    offer.initiatorType = n.random ? 1 : 0;
    offer.target = to->addr;
    offer.targetType = to->addrType;
    offer.interval = kInterval, offer.latency = kLatency, offer.timeout = kTimeout;
    offer.rssi = static_cast<int8_t>(std::clamp(n.rssiAt(to->anchor, Air::offset(node_, to->anchor)), -127, 20));
    auto wire = std::make_shared<PeerLink>(PeerLink::End{weak_from_this(), 0, ++gen_});
    wire->run([wire, target = to->model, me = weak_from_this(), gen = gen_, offer, adv = *to] {
        auto t = target.lock();
        auto end = t ? t->acceptLink(wire, offer) : std::nullopt;
        if (end) wire->setPeripheral(*end);
        auto self = me.lock();
        const bool made = self && self->linked(gen, end.has_value(), wire, adv);
        if (end && !made) wire->end(PeerLink::kCentral, kFailedToEstablish);
    });
}

bool NodeCentral::linked(uint64_t gen, bool taken, const std::shared_ptr<PeerLink>& wire, const Advertiser& to) {
    std::lock_guard lk(mu_);
    if (state_ != State::kConnecting || gen != gen_) return false;
    if (!taken) {
        state_ = State::kWaiting;
        lookLocked();
        return false;
    }
    wire_ = wire;
    state_ = State::kRunning;
    step_ = 0, sent_ = false, waiting_ = false;
    inbox_.clear();
    say("connected to anchor {} of bridge {} ({})", to.anchor, to.bridge, addressText(to.addr));
    runLocked();
    return true;
}

void NodeCentral::runLocked() {
    const auto& steps = spec_.steps;
    while (state_ == State::kRunning && step_ < steps.size()) {
        const CentralStep& s = steps[step_];
        if (s.send && !sent_) {
            const Bytes frame = l2capFrame(s.channel, *s.send);
            for (int i = 0; i < s.times; ++i) wire_->send(PeerLink::kCentral, frame);
            sent_ = true;
        }
        if (s.expect) {
            if (inbox_.empty()) {
                if (!waiting_) {
                    waiting_ = true;
                    timer_.expires_after(std::chrono::milliseconds(s.timeoutMs));
                    timer_.async_wait([w = weak_from_this(), gen = gen_, step = step_](const asio::error_code& ec) {
                        if (auto self = w.lock(); self && !ec) self->expectDue(gen, step);
                    });
                }
                return;
            }
            const Bytes got = std::move(inbox_.front());
            inbox_.pop_front();
            if (!matches(*s.expect, got)) {
                say("step {} mismatch: want {} got {}", step_ + 1, patternText(*s.expect), base::hexSpacedLower(got));
                return finishLocked(false);
            }
        }
        say("step {} ok", step_ + 1);
        if (s.disconnect) {
            wire_->end(PeerLink::kCentral, kRemoteUser);
            wire_.reset();
            return finishLocked(true);
        }
        ++step_;
        sent_ = waiting_ = false;
        timer_.cancel();
    }
    if (state_ == State::kRunning) finishLocked(true);
}

void NodeCentral::expectDue(uint64_t gen, std::size_t step) {
    std::lock_guard lk(mu_);
    if (state_ != State::kRunning || gen != gen_ || step != step_ || !inbox_.empty()) return;
    say("step {} timed out after {} ms", step_ + 1, spec_.steps[step_].timeoutMs);
    finishLocked(false);
}

void NodeCentral::finishLocked(bool passed) {
    timer_.cancel();
    ++runs_;
    ++(passed ? passed_ : failed_);
    say("script {}", passed ? "passed" : "failed");
    if (wire_ && passed && !spec_.hangUp) {
        state_ = State::kConnected;  // until the anchor ends the link
        return;
    }
    if (wire_) wire_->end(PeerLink::kCentral, kRemoteUser);
    wire_.reset();
    nextRunLocked();
}

void NodeCentral::nextRunLocked() {
    if (spec_.repeat != 0 && runs_ >= spec_.repeat) {
        state_ = State::kDone;
        return;
    }
    state_ = State::kWaiting;
    ++gen_;  // what the last link still sends is not for this run
    inbox_.clear();
    lookLocked();
}

void NodeCentral::peerFrame(uint16_t, uint64_t gen, const Bytes& frame) {
    std::lock_guard lk(mu_);
    if (gen != gen_ || !wire_ || frame.size() < 4) return;
    const uint16_t cid = base::le16(&frame[2]);
    const std::span<const uint8_t> payload(frame.data() + 4, frame.size() - 4);
    if (cid == kCidSignaling) {
        for (auto& reject : signalingRejects(payload)) wire_->send(PeerLink::kCentral, l2capFrame(cid, reject));
        return;
    }
    if (cid != kCidAtt || state_ != State::kRunning) return;
    if (inbox_.size() >= kMaxInbox) {
        say("step {}: more than {} PDUs from the anchor unread", step_ + 1, kMaxInbox);
        return finishLocked(false);
    }
    inbox_.emplace_back(payload.begin(), payload.end());
    runLocked();
}

void NodeCentral::peerGone(uint16_t, uint64_t gen, uint8_t reason) {
    std::lock_guard lk(mu_);
    if (gen != gen_ || !wire_) return;
    wire_.reset();
    if (state_ == State::kRunning) {
        say("step {}: link ended by the anchor, reason 0x{:02x}", step_ + 1, reason);
        return finishLocked(false);
    }
    say("link ended by the anchor, reason 0x{:02x}", reason);
    if (state_ == State::kConnected) nextRunLocked();
}

}  // namespace sim
