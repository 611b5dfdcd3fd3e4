// A stand-in serial bridge on loopback for the bus tests: accepts the bus's
// TCP connection (or answers its UDP socket), sends raw bytes, and decodes
// the frames the bus writes.
#pragma once

#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <string>
#include <thread>

#include "base/chan.h"
#include "ble/hci/socket/bus.h"
#include "ryx/ryx.h"
#include "support/wait.h"

namespace loopback {

using namespace std::chrono_literals;
using ryx::Bytes;

// Builds the encoded bytes of one frame, with one-byte channel and type fields: wire(0x0B, 0x15,
// {0x22, 0x23}) is a two-byte packet on channel 0x0B, ready for Bridge::send.
inline Bytes wire(uint8_t ch, uint8_t typ, Bytes payload) {
    return ryx::CobsEncode(ryx::Encode(Bytes{ch}, Bytes{typ}, payload));
}

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

using testsupport::eventually;

// Standard output or error taken for a test's checks. It is given back when
// the object goes, so an assertion that ends a test early leaves no capture
// running (the next test's capture would abort the whole run). Test failures
// reported meanwhile went into the captured text: they are written out again.
class Captured {
public:
    enum Stream { Out, Err };
    explicit Captured(Stream s) : s_(s), failed_(testing::Test::HasFailure()) {
        if (s_ == Out)
            testing::internal::CaptureStdout();
        else
            testing::internal::CaptureStderr();
    }
    ~Captured() {
        if (!taken_) take();
    }
    Captured(const Captured&) = delete;
    Captured& operator=(const Captured&) = delete;

    std::string take() {
        taken_ = true;
        std::string text = s_ == Out ? testing::internal::GetCapturedStdout() : testing::internal::GetCapturedStderr();
        if (!failed_ && testing::Test::HasFailure()) std::fprintf(s_ == Out ? stdout : stderr, "%s", text.c_str());
        return text;
    }

private:
    Stream s_;
    bool failed_;
    bool taken_ = false;
};

// Nothing runs io_, so socket calls block or are polled on the caller's thread. The constructor
// flag opens one transport only, and the other sockets stay closed.
class Bridge {
public:
    explicit Bridge(bool udp) : udp_(udp) {
        if (udp) {
            usock_.open(asio::ip::udp::v4());
            // Port 0 lets the system pick a free port; url() reads the real one back.
            usock_.bind({asio::ip::address_v4::loopback(), 0});
        } else {
            acc_.open(asio::ip::tcp::v4());
            acc_.bind({asio::ip::address_v4::loopback(), 0});
            // Once listening, the system completes a client's connect by itself, so one thread can
            // connect the bus first and call accept() afterwards.
            acc_.listen();
        }
    }
    ~Bridge() { close(); }

    std::string url() const {
        return "127.0.0.1:" + std::to_string(udp_ ? usock_.local_endpoint().port() : acc_.local_endpoint().port());
    }
    void accept() {
        if (!udp_) acc_.accept(tsock_);
    }
    // Over UDP the destination is known only after frame() has received a datagram and filled in
    // peer_.
    void send(const Bytes& b) {
        if (udp_)
            usock_.send_to(asio::buffer(b), peer_);
        else
            asio::write(tsock_, asio::buffer(b));
    }
    void close() {
        // Errors are dropped because the socket may be unconnected or closed already; the
        // destructor calls this again.
        asio::error_code ec;
        tsock_.shutdown(asio::socket_base::shutdown_both, ec);
        tsock_.close(ec);
    }

    // The next frame the bus wrote, within a deadline.
    std::optional<ryx::RyxData> frame(std::chrono::milliseconds limit = 5000ms) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (got_.empty() && std::chrono::steady_clock::now() < end) {
            Bytes buf(10000);
            std::size_t n = 0;
            asio::error_code ec;
            if (udp_) {
                // A blocking receive could outlast the deadline, so the loop polls.
                usock_.non_blocking(true);
                n = usock_.receive_from(asio::buffer(buf), peer_, 0, ec);
            } else {
                tsock_.non_blocking(true);
                n = tsock_.read_some(asio::buffer(buf), ec);
            }
            if (ec == asio::error::would_block) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            if (ec) break;
            // One read may hold part of a frame or several. The decoder is kept between reads, and
            // surplus frames wait in got_ for later calls.
            dec_.feed(
                ryx::View(buf.data(), n), [&](const ryx::RyxView& v) { got_.push_back(v.toData()); },
                [](auto, const base::Error& e, auto, auto) { ADD_FAILURE() << "bridge got a bad frame: " << e.text(); });
        }
        if (got_.empty()) return std::nullopt;
        auto f = std::move(got_.front());
        got_.pop_front();
        return f;
    }

private:
    bool udp_;
    // Declared before the sockets, which are built on it and must be destroyed first.
    asio::io_context io_;
    asio::ip::tcp::acceptor acc_{io_};
    asio::ip::tcp::socket tsock_{io_};
    asio::ip::udp::socket usock_{io_};
    asio::ip::udp::endpoint peer_;
    ryx::StreamDecoder dec_;
    std::deque<ryx::RyxData> got_;
};

// The bus's queue for channel `ch`. A missing one fails the test with its
// channel and stands in as an empty queue, so the test goes on to fail
// rather than crash.
inline std::shared_ptr<ble::hci::socket::AnchorQueue> queueOf(const std::shared_ptr<ble::hci::socket::AnchorBus>& bus,
                                                               uint8_t ch) {
    auto q = bus ? bus->PayloadGet(ch) : nullptr;
    if (!q) {
        ADD_FAILURE() << "the bus has no payload queue for channel " << int(ch);
        q = std::make_shared<ble::hci::socket::AnchorQueue>();
    }
    return q;
}

}  // namespace loopback
