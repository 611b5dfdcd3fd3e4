/*
 * Carries frames, parameter updates and the link's end from one side to the other by posting each
 * to a single strand, where 1 - from picks the receiver. Frames posted before an end still arrive,
 * and the first end wins. The handlers hold shared_from_this, so a shared_ptr must own the link.
 */
#include "peer_link.h"

#include "controller_air.h"

namespace sim {

PeerLink::PeerLink(End central) : strand_(asio::make_strand(simIo())) { ends_[kCentral] = std::move(central); }

void PeerLink::run(std::function<void()> f) { asio::post(strand_, std::move(f)); }

void PeerLink::send(Side from, Bytes frame) {
    run([self = shared_from_this(), from, frame = std::move(frame)] {
        if (self->ended_) return;
        const End& to = self->ends_[1 - from];
        if (auto p = to.end.lock()) p->peerFrame(to.handle, to.gen, frame);
        // Taken or lost with the link: either way the sender's buffer is free.
        const End& back = self->ends_[from];
        if (auto p = back.end.lock()) p->peerTook(back.handle, back.gen);
    });
}

bool PeerLink::update(Side from, uint16_t interval, uint16_t latency, uint16_t timeout) {
    // fetch_add returns the count before adding: with 8 waiting it gives 8, and the ninth is
    // undone and refused.
    if (updates_.fetch_add(1) >= kMaxUpdates) {
        --updates_;
        return false;
    }
    run([self = shared_from_this(), from, interval, latency, timeout] {
        // Freed before the ended check, so the count also drops on a dead link.
        --self->updates_;
        if (self->ended_) return;
        const End& to = self->ends_[1 - from];
        if (auto p = to.end.lock()) p->peerUpdate(to.handle, to.gen, interval, latency, timeout);
    });
    return true;
}

void PeerLink::end(Side from, uint8_t reason) {
    run([self = shared_from_this(), from, reason] {
        if (self->ended_) return;
        self->ended_ = true;
        const End& to = self->ends_[1 - from];
        if (auto p = to.end.lock()) p->peerGone(to.handle, to.gen, reason);
    });
}

}  // namespace sim
