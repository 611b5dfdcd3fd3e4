// One anchor: an HCI controller reached over H4, through a serial device or
// a Unix-domain socket. Runs on the bridge's one I/O context: reads are
// asynchronous and never wait for the gateway; a controller that goes away is
// reported and opened again with back-off while the others go on.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "h4.h"
#include "options.h"

namespace bridge {

// The gateway's side, as a controller sees it.
class Uplink {
public:
    virtual ~Uplink() = default;
    // One H4 packet from anchor `anchor`, indicator first.
    virtual void fromController(int anchor, View packet) = 0;
    // A text message of the anchor.
    virtual void text(int anchor, std::string_view message) = 0;
};

struct ControllerStats {
    uint64_t packets = 0;      // H4 packets from the controller
    uint64_t skipped = 0;      // bytes that started no packet
    uint64_t losses = 0;       // times the controller went away
    uint64_t opens = 0;
    uint64_t dropsClosed = 0;  // gateway packets dropped: the controller was not open
    uint64_t dropsFull = 0;    // gateway packets dropped: the controller took nothing
};

class Controller {
public:
    Controller(asio::io_context& io, AnchorConf conf, const Options& o, Uplink& up);

    // The first open, before serving: its error ends start-up.
    base::Error open();
    // Gateway to controller; `packet` passed checkHostPacket.
    void send(View packet);
    bool isOpen() const { return open_; }
    // Why it went away, while it is not open.
    const std::string& lastLoss() const { return loss_; }
    const ControllerStats& stats() const { return stats_; }
    const AnchorConf& conf() const { return conf_; }
    void close();

    // Bytes waiting for the controller beyond which gateway packets are dropped.
    static constexpr std::size_t kOutLimit = 16 * 1024;

private:
    base::Error openPort();
    void started();
    void readMore();
    void lost(const std::string& why);
    void reopenLater();
    void writeMore();
    void noteSkipped(std::size_t n);
    void reportSkipped();
    void shut();

    asio::io_context& io_;
    const AnchorConf conf_;
    const int minMs_, maxMs_;
    Uplink& up_;

    asio::local::stream_protocol::socket unix_;
    asio::serial_port serial_;
    asio::steady_timer retry_, skipTimer_;
    bool open_ = false;
    uint64_t gen_ = 0;  // bumped at every close, so handlers of an earlier open do nothing
    int delayMs_;
    uint64_t packetsAtOpen_ = 0;
    std::string loss_, lastOpenError_;
    bool closing_ = false;

    H4Cutter cutter_;
    std::vector<uint8_t> buf_;
    std::deque<std::vector<uint8_t>> outq_;
    std::size_t outBytes_ = 0;
    bool writing_ = false;

    uint64_t skipPending_ = 0;
    bool skipArmed_ = false;
    ControllerStats stats_;
};

}  // namespace bridge
