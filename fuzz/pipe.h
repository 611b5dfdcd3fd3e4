// A controller pipe for the engine's fuzz targets: the reader takes injected
// packets in order, and the target can wait until it has handled them all.
// What a command or ACL write gets back is up to the subclass.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "ble/hci/hci.h"

namespace fuzzpipe {

using Bytes = std::vector<uint8_t>;

class QueuePipe : public ble::hci::Pipe {
public:
    base::Result<std::size_t> Read(std::span<uint8_t> p) override {
        std::unique_lock lk(mu_);
        ++waiting_;
        idle_.notify_all();
        ready_.wait(lk, [&] { return !in_.empty(); });
        --waiting_;
        Bytes b = std::move(in_.front());
        in_.pop_front();
        const std::size_t n = std::min(p.size(), b.size());
        std::copy_n(b.begin(), n, p.begin());
        return n;
    }
    base::Error Close() override { return {}; }

    void push(Bytes b) {
        std::lock_guard lk(mu_);
        in_.push_back(std::move(b));
        ready_.notify_all();
    }
    // Every packet taken and handled: the reader is back in Read.
    void drained() {
        std::unique_lock lk(mu_);
        idle_.wait(lk, [&] { return in_.empty() && waiting_ > 0; });
    }

private:
    std::mutex mu_;
    std::condition_variable ready_, idle_;
    std::deque<Bytes> in_;
    int waiting_ = 0;
};

// Engine settings that hand `pipe` to the engine and keep diagnostics quiet.
inline ble::hci::Settings settingsFor(std::shared_ptr<ble::hci::Pipe> pipe) {
    ble::hci::Settings s;
    s.pipe = [pipe = std::move(pipe)](int, const std::shared_ptr<ble::hci::socket::AnchorBus>&)
        -> base::Result<std::shared_ptr<ble::hci::Pipe>> { return pipe; };
    s.diag = std::make_shared<base::RateLimit>("fuzz", 0, std::chrono::hours(1), [](const std::string&) {});
    return s;
}

}  // namespace fuzzpipe
