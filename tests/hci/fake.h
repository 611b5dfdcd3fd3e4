// A scripted controller behind the engine's pipe: each expectation names the
// exact command packet the engine must write next and the packets to answer
// with. A mismatch fails at the line where the expectation was written;
// expectations still unused fail the test when the controller is verified.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <chrono>
#include <deque>
#include <optional>
#include <mutex>
#include <source_location>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/event.h"
#include "base/select.h"
#include "base/text.h"
#include "ble/hci/pipe.h"

namespace hcitest {

using Bytes = std::vector<uint8_t>;

inline std::string hex(const Bytes& b) { return base::hexSpacedUpper(b); }

// Event packets.
inline Bytes event(uint8_t code, const Bytes& params) {
    Bytes b{0x04, code, uint8_t(params.size())};
    b.insert(b.end(), params.begin(), params.end());
    return b;
}
// Command Complete for `op` with return parameters `rp`.
inline Bytes cc(uint16_t op, const Bytes& rp = {0x00}, uint8_t credits = 1) {
    Bytes p{credits, uint8_t(op), uint8_t(op >> 8)};
    p.insert(p.end(), rp.begin(), rp.end());
    return event(0x0E, p);
}
inline Bytes cs(uint16_t op, uint8_t status, uint8_t credits = 1) {
    return event(0x0F, {status, credits, uint8_t(op), uint8_t(op >> 8)});
}
inline Bytes command(uint16_t op, const Bytes& params = {}) {
    Bytes b{0x01, uint8_t(op), uint8_t(op >> 8), uint8_t(params.size())};
    b.insert(b.end(), params.begin(), params.end());
    return b;
}

class FakeController final : public ble::hci::Pipe {
public:
    ~FakeController() override { verify(); }

    // The next write must be `cmd`; the packets of `answer` are then sent.
    void expect(Bytes cmd, std::vector<Bytes> answer = {}, std::source_location at = std::source_location::current()) {
        std::lock_guard lk(mu_);
        script_.push_back({std::move(cmd), std::move(answer), at, false});
    }
    // As expect(), but only the first `n` bytes of the write are compared
    // (the advertising data commands carry padding of no meaning).
    void expectPrefix(Bytes cmd, std::vector<Bytes> answer = {},
                      std::source_location at = std::source_location::current()) {
        std::lock_guard lk(mu_);
        script_.push_back({std::move(cmd), std::move(answer), at, true});
    }
    // Answers `cmd` with `answer` every time it is written past the script
    // (for a step a busy machine may make the engine retry).
    void answerRepeats(Bytes cmd, std::vector<Bytes> answer) {
        std::lock_guard lk(mu_);
        repeats_.emplace_back(std::move(cmd), std::move(answer));
    }
    // Sends a packet to the engine unasked.
    void inject(Bytes pkt) { (void)in_.trySend(std::move(pkt)); }

    // Fails for every expectation left unused.
    void verify() {
        std::lock_guard lk(mu_);
        for (const Step& s : script_)
            ADD_FAILURE_AT(s.at.file_name(), int(s.at.line())) << "expected command never written: " << hex(s.cmd);
        script_.clear();
    }
    std::size_t left() const {
        std::lock_guard lk(mu_);
        return script_.size();
    }
    // Every packet the engine wrote.
    std::vector<Bytes> written() const {
        std::lock_guard lk(mu_);
        return written_;
    }
    bool closed() const { return closed_.isSet(); }

    // The next ACL packet the engine wrote, waiting up to `within`.
    std::optional<Bytes> nextAcl(std::chrono::milliseconds within = std::chrono::seconds(5)) {
        return acl_.recvUntil(base::Clock::now() + within);
    }
    std::size_t aclWaiting() const { return acl_.size(); }
    // Answers every ACL packet with Number Of Completed Packets for it.
    void completeAcl(bool on) {
        std::lock_guard lk(mu_);
        autoComplete_ = on;
    }

    // From now on a read fails with `e` (a broken pipe rather than a closed one).
    void failReads(base::Error e) {
        {
            std::lock_guard lk(mu_);
            readErr_ = std::move(e);
        }
        closed_.set();
    }

    base::Result<std::size_t> Read(std::span<uint8_t> p) override {
        std::optional<Bytes> b;
        if (base::select({base::eventCase(closed_), base::recvCase(in_, b)}) == 0 || !b) {
            std::lock_guard lk(mu_);
            return readErr_ ? readErr_ : base::ErrEOF();
        }
        std::size_t n = std::min(p.size(), b->size());
        std::copy_n(b->begin(), n, p.begin());
        return n;
    }

    base::Result<std::size_t> Write(std::span<const uint8_t> p) override {
        Bytes got(p.begin(), p.end());
        if (!got.empty() && got[0] == 0x02) {
            // ACL data is not scripted: tests take it in order.
            bool complete;
            {
                std::lock_guard lk(mu_);
                complete = autoComplete_;
            }
            if (complete && got.size() >= 3)  // as if sent at once
                (void)in_.trySend(Bytes{0x04, 0x13, 0x05, 0x01, got[1], uint8_t(got[2] & 0x0F), 0x01, 0x00});
            (void)acl_.trySend(std::move(got));
            return p.size();
        }
        std::lock_guard lk(mu_);
        written_.push_back(got);
        if (script_.empty()) {
            for (auto& [cmd, answer] : repeats_)
                if (cmd == got) {
                    for (const Bytes& a : answer) (void)in_.trySend(Bytes(a));
                    return p.size();
                }
            ADD_FAILURE() << "unexpected command: " << hex(got);
            return p.size();
        }
        Step s = std::move(script_.front());
        script_.pop_front();
        Bytes cmp = s.prefix && got.size() > s.cmd.size() ? Bytes(got.begin(), got.begin() + long(s.cmd.size())) : got;
        if (cmp != s.cmd)
            ADD_FAILURE_AT(s.at.file_name(), int(s.at.line()))
                << "command mismatch\n  expected: " << hex(s.cmd) << "\n  written:  " << hex(got);
        for (Bytes& a : s.answer) (void)in_.trySend(std::move(a));
        return p.size();
    }

    base::Error Close() override {
        closed_.set();
        return {};
    }

private:
    struct Step {
        Bytes cmd;
        std::vector<Bytes> answer;
        std::source_location at;
        bool prefix;
    };
    mutable std::mutex mu_;
    std::deque<Step> script_;
    std::vector<std::pair<Bytes, std::vector<Bytes>>> repeats_;
    std::vector<Bytes> written_;
    base::Error readErr_;
    base::Chan<Bytes> in_{SIZE_MAX};
    base::Chan<Bytes> acl_{SIZE_MAX};
    bool autoComplete_ = false;
    base::Event closed_;
};

}  // namespace hcitest
