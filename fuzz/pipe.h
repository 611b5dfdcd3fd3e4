// A bridge on loopback for the engine's fuzz targets: a real anchor bus
// connects to it, so the engine takes its packets from the line's reader as
// in the gateway. The bridge decodes the engine's frames and hands each
// packet to onWrite (what a command or ACL write gets back is up to the
// subclass); push sends a packet to the anchor's channel. No gtest here: a
// fuzz target may not link it.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/ratelimit.h"
#include "base/thread.h"
#include "ble/hci/hci.h"
#include "ble/hci/socket/bus.h"
#include "ble/option.h"
#include "ryx/ryx.h"

namespace fuzzpipe {

using Bytes = std::vector<uint8_t>;

inline void must(bool ok) {
    if (!ok) __builtin_trap();
}

class Bridge {
public:
    static constexpr int kAnchor = 1;

    Bridge() {
        acc_.open(asio::ip::tcp::v4());
        acc_.bind({asio::ip::address_v4::loopback(), 0});
        acc_.listen();
        bus_ = ble::hci::socket::NewAnchorBus("fuzz", "127.0.0.1:" + std::to_string(acc_.local_endpoint().port()),
                                                 kAnchor);
        must(!bus_->AnchorBusInit(false, errs_));
        acc_.accept(sock_);
        sock_.set_option(asio::ip::tcp::no_delay(true));
        // The line's error stream waits while it is full: keep it empty.
        drain_ = base::Thread("fuzz errs", [errs = errs_] {
            while (errs->recv()) {
            }
        });
    }
    virtual ~Bridge() {
        bus_->Disconnect();
        errs_->close();
        {
            std::lock_guard lk(sendMu_);
            asio::error_code ec;
            sock_.shutdown(asio::socket_base::shutdown_both, ec);
        }
        if (reader_.joinable()) reader_.join();
        drain_.join();
    }
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Starts handing the engine's writes to onWrite; called once the
    // subclass is whole (before the engine's Init).
    void start() {
        reader_ = base::Thread("fuzz bridge", [this] { readLoop(); });
    }

    // One packet (indicator byte first) to the anchor, in order.
    void push(const Bytes& pkt) {
        const uint8_t typ = ble::hci::socket::kTypHci;
        const uint8_t ch = ble::hci::socket::channelOf(kAnchor);
        const Bytes wire = ryx::CobsEncode(ryx::Encode({&ch, 1}, {&typ, 1}, pkt));
        std::lock_guard lk(sendMu_);
        asio::error_code ec;
        asio::write(sock_, asio::buffer(wire), ec);
    }

    const std::shared_ptr<ble::hci::socket::AnchorBus>& bus() const { return bus_; }

protected:
    // A packet the engine wrote (indicator byte first), on the bridge's reader.
    virtual void onWrite(std::span<const uint8_t> p) = 0;

private:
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
                    if (v.Typ.size() == 1 && v.Typ[0] == ble::hci::socket::kTypHci) onWrite(v.Payload);
                },
                // The engine's writer never sends a bad frame.
                [](auto, const base::Error&, auto, auto) { __builtin_trap(); });
        }
    }

    asio::io_context io_;
    asio::ip::tcp::acceptor acc_{io_};
    asio::ip::tcp::socket sock_{io_};
    std::mutex sendMu_;  // writes to sock_
    std::shared_ptr<ble::hci::socket::ErrChan> errs_ = std::make_shared<ble::hci::socket::ErrChan>(100);
    std::shared_ptr<ble::hci::socket::AnchorBus> bus_;
    base::Thread reader_;
    base::Thread drain_;
};

// An engine for anchor kAnchor on `bridge`'s line, diagnostics kept quiet.
inline std::shared_ptr<ble::hci::HCI> engineOn(Bridge& bridge, ble::hci::Settings s = {}) {
    s.diag = std::make_shared<base::RateLimit>("fuzz", 0, std::chrono::hours(1), [](const std::string&) {});
    bridge.start();
    auto e = ble::hci::NewHCI({ble::OptDeviceID(Bridge::kAnchor), ble::OptAnchorBus(bridge.bus())}, std::move(s));
    must(bool(e));
    must(!(*e)->Init());
    return *e;
}

}  // namespace fuzzpipe
