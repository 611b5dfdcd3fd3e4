// The line: one gateway at a time on a TCP port or a UDP port, speaking ryx
// frames; anchor N's HCI packets on channel 5*N+1 as type 0x15, its text
// messages as type 0x7F. A newer gateway replaces the one connected.
#pragma once

#include <array>
#include <chrono>
#include <asio.hpp>
#include <memory>
#include <string>

#include "base/error.h"
#include "controller.h"
#include "options.h"
#include <fmt/format.h>

#include "ryx/serve.h"

namespace bridge {

// The I/O thread's pause between rounds of handlers (see main).
inline constexpr auto kRoundGap = std::chrono::microseconds(500);

struct LineStats {
    uint64_t gateways = 0;     // gateway connections (UDP: peers) served
    uint64_t framesIn = 0;     // good frames from the gateway
    uint64_t badFrames = 0;    // frames that failed to decode
    uint64_t noAnchor = 0;     // frames for a channel with no anchor
    uint64_t badType = 0;      // frames of a type other than HCI
    uint64_t badPackets = 0;   // HCI frames whose packet a controller must not get
    uint64_t reportDrops = 0;  // advertising reports dropped: the gateway fell behind
    uint64_t sendDrops = 0;    // other frames lost: UDP sends that failed
};

class Server : public Uplink {
public:
    Server(asio::io_context& io, Options o);
    ~Server() override;

    // Opens the controllers and the listener; an error ends start-up.
    base::Error start();
    // "tcp 127.0.0.1:4000"
    std::string where() const;
    // One line of figures per anchor and one for the line.
    std::string figures() const;
    void stop();

    void fromController(int anchor, View packet) override;
    void text(int anchor, std::string_view message) override;

    // Bytes waiting for a TCP gateway beyond which advertising reports are
    // dropped, and beyond which the gateway is taken for stalled and closed.
    static constexpr std::size_t kReportLimit = 256 * 1024;
    static constexpr std::size_t kStallLimit = 4 * 1024 * 1024;
    static constexpr int kSendBuffer = 128 * 1024;

private:
    void acceptMore();
    void greet();
    void readTcp();
    void dropGateway(const std::string& why);
    void receiveUdp();
    void onBytes(View b);
    void onFrame(const ryx::RyxView& f);
    void queue(uint8_t ch, uint8_t typ, View payload, bool droppable);
    void writeMore();
    template <class... A>
    void diag(fmt::format_string<A...> f, A&&... a);
    bool diagAllowed();

    asio::io_context& io_;
    const Options o_;
    std::array<std::unique_ptr<Controller>, ryx::kMaxAnchors + 1> ctl_;

    asio::ip::tcp::acceptor acceptor_;
    asio::ip::udp::socket udp_;
    std::shared_ptr<asio::ip::tcp::socket> gw_;  // the TCP gateway, null when none
    uint64_t gwGen_ = 0;
    std::string gwName_;
    asio::ip::udp::endpoint udpPeer_, udpFrom_;
    bool udpHasPeer_ = false;

    ryx::StreamDecoder dec_;
    std::vector<uint8_t> rbuf_;
    ryx::Bytes pending_, inflight_, frame_;
    bool writing_ = false;
    bool flushPosted_ = false;
    // Diagnostics of bad gateway input: kDiagBurst a window, the rest counted
    // and summed up in one line when the window ends. The summary runs on this
    // thread's own timer, so the bridge keeps to its one thread.
    static constexpr std::size_t kDiagBurst = 10;
    static constexpr auto kDiagWindow = std::chrono::seconds(1);
    asio::steady_timer diagTimer_;
    std::chrono::steady_clock::time_point diagWindowEnd_{};
    std::size_t diagUsed_ = 0;
    uint64_t diagHeld_ = 0;
    bool diagArmed_ = false;
    LineStats stats_;
};

}  // namespace bridge
