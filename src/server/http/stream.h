// One client of an answer streamed on a taken-over connection (an event
// stream, a live trace): what it is sent waits in its own bounded backlog,
// its slot keeps it under the server's stream cap, a write that does not go
// through in time drops it, and an end lets what is queued go out first.
// Its writing state lives on its own strand: a stalled client costs its
// backlog and then itself, never the thread that feeds it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "server/http/http.h"

namespace server {

struct StreamClientOptions {
    // How the process log names the stream ("http events stream").
    std::string name;
    // Bytes it may fall behind (beyond its socket's buffer) before it is dropped.
    std::size_t backlogBytes = 4 << 20;
    // A comment line this often keeps proxies from closing an idle stream; 0: none.
    std::chrono::milliseconds heartbeat{0};
    std::string heartbeatText = ": heartbeat\n\n";
    // A write that has not gone through after this long drops the client; 0: no deadline.
    std::chrono::milliseconds writeDeadline{0};
    // The kernel's send buffer for the socket; 0: the system's.
    int sendBuffer = 0;
    bool noDelay = false;
    // A client dropped for being behind sees a reset, not an end: it did not get everything.
    bool resetWhenBehind = false;
};

// Why a client went.
enum class StreamGone {
    Ended,    // end(): all it was sent went out
    Left,     // the client closed, or a read or write failed
    Behind,   // past its backlog
    Stalled,  // a write missed its deadline
    Closed,   // close()
};

class StreamClient : public std::enable_shared_from_this<StreamClient> {
public:
    using Piece = std::shared_ptr<const std::string>;
    // Judges the backlog after each piece is queued (on the strand): true
    // drops the client, the rule having said why in the log. `writing`:
    // a write is under way, so the backlog is really waiting.
    using BehindRule = std::function<bool(const StreamClient&, std::size_t backlog, bool writing)>;
    // Called once, on the strand, when the client goes.
    using GoneHandler = std::function<void(const StreamClient&, StreamGone)>;

    // Nothing is sent until start(). Without a rule, a backlog past
    // backlogBytes drops the client with "<name>: dropped a client N bytes behind".
    static std::shared_ptr<StreamClient> make(HttpTakenConnection conn, StreamClientOptions opts,
                                              GoneHandler onGone = {}, BehindRule behind = {});
    ~StreamClient();
    StreamClient(const StreamClient&) = delete;
    StreamClient& operator=(const StreamClient&) = delete;

    // Any thread. start() queues the head before anything sent after it.
    void start();
    void send(Piece p);
    void send(std::string text) { send(std::make_shared<const std::string>(std::move(text))); }
    // What is queued goes out, then the connection closes.
    void end();
    // Closes at once; what is queued is lost.
    void close();

    // "127.0.0.1:4711"; "?" when the socket had no peer.
    const std::string& addr() const { return addr_; }
    const StreamClientOptions& options() const { return opts_; }

    struct Impl;

private:
    StreamClient() = default;
    std::unique_ptr<Impl> impl_;
    StreamClientOptions opts_;
    std::string addr_;
};

}  // namespace server
