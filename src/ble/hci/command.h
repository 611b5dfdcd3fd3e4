// The command channel's book: the token that lets one exchange out at a
// time, the controller's credits, and the commands waiting for their reply.
// Its one lock guards the waiting commands; token and credits are channels.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/chan.h"

namespace ble::hci {

class Commands {
public:
    // A command out: its reply comes on `reply`, never waited for by the reader.
    struct Out {
        base::Chan<std::vector<uint8_t>> reply{1};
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

    // `op` is out and waits on `o`; a command of the same opcode still
    // listed (one that was retried) gives way.
    void put(uint16_t op, std::shared_ptr<Out> o) {
        std::lock_guard lk(mu_);
        out_[op] = std::move(o);
    }
    void forget(uint16_t op) {
        std::lock_guard lk(mu_);
        out_.erase(op);
    }
    std::shared_ptr<Out> find(uint16_t op) const {
        std::lock_guard lk(mu_);
        auto it = out_.find(op);
        return it == out_.end() ? nullptr : it->second;
    }
    std::size_t pending() const {
        std::lock_guard lk(mu_);
        return out_.size();
    }

private:
    const std::size_t maxCredits_, bufSize_;
    base::Chan<int> token_{1};
    base::Chan<std::vector<uint8_t>> credits_{maxCredits_};
    mutable std::mutex mu_;
    std::map<uint16_t, std::shared_ptr<Out>> out_;
};

}  // namespace ble::hci
