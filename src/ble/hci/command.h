// The command channel's book: the token that lets one exchange out at a
// time, the controller's credits, and the commands waiting for their reply.
// The waiting commands belong to the line's reader, which handles the
// replies: senders hand it their entries as jobs (see HCI::onReader), so
// the book has no lock. Token and credits are channels.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "base/chan.h"

namespace ble::hci {

class Commands {
public:
    // A command out: its reply comes on `reply`, never waited for by the
    // reader. Settled once, by the reader as it hands the reply over or by
    // the sender as it gives up, whichever comes first.
    struct Out {
        base::Chan<std::vector<uint8_t>> reply{1};
        std::atomic<bool> settled{false};
    };

    Commands(std::size_t maxCredits, std::size_t bufSize) : maxCredits_(maxCredits), bufSize_(bufSize) {
        (void)token_.trySend(1);
    }

    base::Chan<int>& token() { return token_; }
    base::Chan<std::vector<uint8_t>>& credits() { return credits_; }
    std::size_t creditsLeft() const { return credits_.size(); }

    // The controller allows `n` commands now (at most the engine's maximum).
    void allow(std::size_t n) {
        n = std::min(n, maxCredits_);
        while (credits_.size() < n)
            if (credits_.trySend(std::vector<uint8_t>(bufSize_)) != base::SendResult::Ok) break;
    }

    // Sender: `o` is about to go out.
    void opened() { live_.fetch_add(1, std::memory_order_relaxed); }
    // Whoever settles `o` first gets true.
    bool settle(Out& o) {
        if (o.settled.exchange(true, std::memory_order_acq_rel)) return false;
        live_.fetch_sub(1, std::memory_order_relaxed);
        return true;
    }
    // Commands out and not settled.
    std::size_t pending() const { return live_.load(std::memory_order_relaxed); }

    // The reader's alone. `op` is out and waits on `o`; a command of the
    // same opcode still listed (one that was retried) gives way.
    void put(uint16_t op, std::shared_ptr<Out> o) { out_[op] = std::move(o); }
    // Drops `o`'s entry, unless a newer command of its opcode took it.
    void forget(uint16_t op, const std::shared_ptr<Out>& o) {
        auto it = out_.find(op);
        if (it != out_.end() && it->second == o) out_.erase(it);
    }
    // The entry of `op`, taken off the book.
    std::shared_ptr<Out> take(uint16_t op) {
        auto it = out_.find(op);
        if (it == out_.end()) return nullptr;
        auto o = std::move(it->second);
        out_.erase(it);
        return o;
    }

private:
    const std::size_t maxCredits_, bufSize_;
    base::Chan<int> token_{1};
    base::Chan<std::vector<uint8_t>> credits_{maxCredits_};
    std::atomic<std::size_t> live_{0};
    std::map<uint16_t, std::shared_ptr<Out>> out_;
};

}  // namespace ble::hci
