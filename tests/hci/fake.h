// A scripted controller at the far end of a line: a bridge on loopback that
// the anchor bus connects to, so the engine runs as it does in the gateway
// (its packets come in on the line's reader). Each expectation names the
// exact command packet the engine must write next and the packets to answer
// with. A mismatch fails at the line where the expectation was written;
// expectations still unused fail the test when the controller is verified.
#pragma once

#include <gtest/gtest.h>

#include <asio.hpp>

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
#include "base/thread.h"
#include "ble/hci/socket/bus.h"
#include "ble/option.h"
#include "ryx/ryx.h"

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

class FakeController final {
public:
    // The line has anchors 1 to `anchors`; packets go to anchor `id`'s
    // channel until the engine writes on one.
    explicit FakeController(int id = 3, int anchors = 20) : ch_(ble::hci::socket::channelOf(id)) {
        acc_.open(asio::ip::tcp::v4());
        acc_.bind({asio::ip::address_v4::loopback(), 0});
        acc_.listen();
        bus_ = ble::hci::socket::NewAnchorBus("line1", "127.0.0.1:" + std::to_string(acc_.local_endpoint().port()),
                                                 anchors);
        if (base::Error e = bus_->AnchorBusInit(false, errs_)) ADD_FAILURE() << "line: " << e.text();
        acc_.accept(sock_);
        // Answers go out at once, as a bridge's do: no waiting for the ack of the one before.
        sock_.set_option(asio::ip::tcp::no_delay(true));
        reader_ = base::Thread("fake ctrl", [this] { readLoop(); });
    }
    ~FakeController() {
        verify();
        Close();
        reader_.join();
    }
    FakeController(const FakeController&) = delete;
    FakeController& operator=(const FakeController&) = delete;

    // The line the engine is on, as an option for it.
    const std::shared_ptr<ble::hci::socket::AnchorBus>& bus() const { return bus_; }
    ble::Option option() const { return ble::OptAnchorBus(bus_); }
    // The line's error stream.
    const std::shared_ptr<ble::hci::socket::ErrChan>& errors() const { return errs_; }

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
    void inject(const Bytes& pkt) {
        const uint8_t typ = ble::hci::socket::kTypHci;
        const uint8_t ch = ch_.load();
        send(ryx::CobsEncode(ryx::Encode({&ch, 1}, {&typ, 1}, pkt)));
    }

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
    // The engine closed its socket (which writes a Read BD_ADDR past the
    // script to wake the anchor's side).
    bool closed() const { return engineClosed_.isSet(); }
    bool waitClosed(std::chrono::milliseconds within = std::chrono::seconds(20)) {
        return engineClosed_.waitFor(within);
    }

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

    // The line is dropped (as the gateway drops a line whose bridge went):
    // the engine's input ends.
    void Close() {
        bus_->Disconnect();
        std::lock_guard lk(sendMu_);
        asio::error_code ec;
        sock_.shutdown(asio::socket_base::shutdown_both, ec);
    }

private:
    struct Step {
        Bytes cmd;
        std::vector<Bytes> answer;
        std::source_location at;
        bool prefix;
    };

    void send(const Bytes& wire) {
        std::lock_guard lk(sendMu_);
        asio::error_code ec;
        asio::write(sock_, asio::buffer(wire), ec);
    }

    void readLoop() {
        ryx::StreamDecoder dec;
        std::vector<uint8_t> buf(10000);
        for (;;) {
            asio::error_code ec;
            const std::size_t n = sock_.read_some(asio::buffer(buf), ec);
            if (ec) return;
            dec.feed(
                ryx::View(buf.data(), n),
                [&](const ryx::RyxView& v) {
                    if (v.Typ.size() != 1 || v.Typ[0] != ble::hci::socket::kTypHci || v.Ch.size() != 1) return;
                    ch_.store(v.Ch[0]);
                    onWrite(Bytes(v.Payload.begin(), v.Payload.end()));
                },
                [](auto, const base::Error& e, auto, auto) { ADD_FAILURE() << "bridge got a bad frame: " << e.text(); });
        }
    }

    void onWrite(Bytes got) {
        if (!got.empty() && got[0] == 0x02) {
            // ACL data is not scripted: tests take it in order.
            bool complete;
            {
                std::lock_guard lk(mu_);
                complete = autoComplete_;
            }
            if (complete && got.size() >= 3)  // as if sent at once
                inject(Bytes{0x04, 0x13, 0x05, 0x01, got[1], uint8_t(got[2] & 0x0F), 0x01, 0x00});
            (void)acl_.trySend(std::move(got));
            return;
        }
        static const Bytes kCloseMark{0x01, 0x09, 0x10, 0x00};
        std::vector<Bytes> answer;
        {
            std::lock_guard lk(mu_);
            const bool scripted = !script_.empty() && !(script_.front().prefix) && script_.front().cmd == got;
            if (got == kCloseMark && !scripted) {
                engineClosed_.set();
                return;
            }
            written_.push_back(got);
            if (script_.empty()) {
                bool known = false;
                for (auto& [cmd, a] : repeats_)
                    if (cmd == got) {
                        answer = a;
                        known = true;
                        break;
                    }
                if (!known) ADD_FAILURE() << "unexpected command: " << hex(got);
            } else {
                Step s = std::move(script_.front());
                script_.pop_front();
                Bytes cmp = s.prefix && got.size() > s.cmd.size() ? Bytes(got.begin(), got.begin() + long(s.cmd.size()))
                                                                   : got;
                if (cmp != s.cmd)
                    ADD_FAILURE_AT(s.at.file_name(), int(s.at.line()))
                        << "command mismatch\n  expected: " << hex(s.cmd) << "\n  written:  " << hex(got);
                answer = std::move(s.answer);
            }
        }
        for (const Bytes& a : answer) inject(a);
    }

    mutable std::mutex mu_;
    std::deque<Step> script_;
    std::vector<std::pair<Bytes, std::vector<Bytes>>> repeats_;
    std::vector<Bytes> written_;
    base::Chan<Bytes> acl_{SIZE_MAX};
    bool autoComplete_ = false;
    base::Event engineClosed_;
    std::atomic<uint8_t> ch_;

    asio::io_context io_;
    asio::ip::tcp::acceptor acc_{io_};
    asio::ip::tcp::socket sock_{io_};
    std::mutex sendMu_;  // writes to sock_
    std::shared_ptr<ble::hci::socket::ErrChan> errs_ = std::make_shared<ble::hci::socket::ErrChan>(1000);
    std::shared_ptr<ble::hci::socket::AnchorBus> bus_;
    base::Thread reader_;
};

}  // namespace hcitest
