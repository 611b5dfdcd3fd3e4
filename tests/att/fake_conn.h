// A connection without a link: records every PDU written, answers writes
// from a script, lets the test inject PDUs for Read, and can be closed
// (Read then fails).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ratelimit.h"
#include "base/text.h"
#include "ble/conn.h"

namespace fake {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Generous: the suite runs on a busy machine and under sanitizers.
inline constexpr auto kDeadline = 20s;

inline std::string hex(const Bytes& b) { return base::hexSpacedUpper(b); }

// How often `what` occurs in `text`.
inline std::size_t countOf(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// `n` diagnostics of a flood that lasted `elapsed` left `lines` lines under
// the budget `d`: a burst a window at most, each one held back counted.
inline void expectLimited(std::size_t lines, std::size_t n, base::Duration elapsed, const base::RateLimit& d) {
    const auto windows = std::size_t(elapsed / base::RateLimit::kWindow) + 2;
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, base::RateLimit::kBurst * windows) << "of " << n << " in " << elapsed.count() << " ns";
    EXPECT_EQ(lines + d.suppressed(), n);
}

class Conn final : public ble::Conn {
public:
    // The next write must be `want`; `replies` are then queued for Read.
    void expect(Bytes want, std::vector<Bytes> replies = {}) {
        std::lock_guard lk(mu_);
        script_.push_back({std::move(want), std::move(replies)});
    }
    void inject(Bytes pdu) {
        std::lock_guard lk(mu_);
        in_.push_back(std::move(pdu));
        cv_.notify_all();
    }
    std::vector<Bytes> written() const {
        std::lock_guard lk(mu_);
        return out_;
    }
    // Waits until `n` PDUs were written in all.
    bool waitWritten(std::size_t n) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, kDeadline, [&] { return out_.size() >= n; });
    }
    // Waits until a write is in progress (held, see holdWrites).
    bool waitWriting() {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, kDeadline, [&] { return writersHeld_ > 0; });
    }
    // Waits until every injected PDU was read and handled: the reader is
    // back inside Read with nothing left to take.
    bool waitIdle() {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, kDeadline, [&] { return closed_ || (in_.empty() && readersWaiting_ > 0); });
    }
    // Read fails from now on with `e`; Write keeps working.
    void endReads(base::Error e) {
        std::lock_guard lk(mu_);
        readErr_ = std::move(e);
        cv_.notify_all();
    }
    bool closed() const {
        std::lock_guard lk(mu_);
        return closed_;
    }
    // Every scripted write happened, and no write went against the script.
    void verify() {
        std::lock_guard lk(mu_);
        for (auto& s : script_) ADD_FAILURE() << "expected write never came: " << hex(s.want);
        for (auto& m : mismatches_) ADD_FAILURE() << m;
        script_.clear();
        mismatches_.clear();
    }

    base::Error Close() override {
        std::lock_guard lk(mu_);
        closed_ = true;
        cv_.notify_all();
        disconnected_.set();
        return {};
    }
    base::Context Context() const override { return base::Context::background(); }
    base::Event& Disconnected() override { return disconnected_; }
    ble::AddrPtr LocalAddr() const override { return nullptr; }
    ble::AddrPtr RemoteAddr() const override { return nullptr; }
    int ReadRSSI() override { return -40; }
    void SetContext(base::Context) override {}
    int RxMTU() const override { return rxMTU_; }
    int TxMTU() const override { return txMTU_; }
    void SetRxMTU(int mtu) override { rxMTU_ = mtu; }
    void SetTxMTU(int mtu) override { txMTU_ = mtu; }
    std::shared_ptr<base::RateLimit> Diag() const override { return diag; }

    // The anchor's budget, as the engine's links carry it; null: none.
    std::shared_ptr<base::RateLimit> diag;

    base::Result<std::size_t> Read(std::span<uint8_t> b) override {
        std::unique_lock lk(mu_);
        ++readersWaiting_;
        cv_.notify_all();
        cv_.wait(lk, [&] { return closed_ || readErr_ || !in_.empty(); });
        --readersWaiting_;
        if (closed_) return base::ErrClosed();
        if (readErr_) return readErr_;
        Bytes p = std::move(in_.front());
        in_.pop_front();
        std::size_t n = std::min(p.size(), b.size());
        std::copy_n(p.begin(), n, b.begin());
        return n;
    }

    // While held, a write waits (as one on a link whose controller keeps
    // its buffers, whatever the writer's deadline) until released or closed.
    void holdWrites(bool on) {
        std::lock_guard lk(mu_);
        held_ = on;
        cv_.notify_all();
    }

    base::Result<std::size_t> Write(std::span<const uint8_t> b) override {
        std::unique_lock lk(mu_);
        ++writersHeld_;
        cv_.notify_all();
        cv_.wait(lk, [&] { return closed_ || !held_; });
        --writersHeld_;
        if (closed_) return base::ErrClosed();
        Bytes pdu(b.begin(), b.end());
        out_.push_back(pdu);
        if (!script_.empty()) {
            Step s = std::move(script_.front());
            script_.pop_front();
            if (s.want != pdu)
                mismatches_.push_back("wrote " + hex(pdu) + ", expected " + hex(s.want));
            for (auto& r : s.replies) in_.push_back(std::move(r));
        }
        cv_.notify_all();
        return b.size();
    }

private:
    struct Step {
        Bytes want;
        std::vector<Bytes> replies;
    };
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Step> script_;
    std::deque<Bytes> in_;
    std::vector<Bytes> out_;
    std::vector<std::string> mismatches_;
    int readersWaiting_ = 0;
    int writersHeld_ = 0;
    bool held_ = false;
    bool closed_ = false;
    base::Error readErr_;
    std::atomic<int> rxMTU_{23};
    std::atomic<int> txMTU_{23};
    base::Event disconnected_;
};

}  // namespace fake
