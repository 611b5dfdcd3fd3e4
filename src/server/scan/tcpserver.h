// The scan and error streams: plain TCP text streams that send every queued
// line to every connected client. Nothing is read from clients.
//
// Start-up calls ScanServer(port) and ErrorServer(port); producers then put
// complete lines (line feed included) on ScanOut() / ErrorOut(), waiting
// while the queue (100 lines) is full. The fan-out never waits on a client:
// what a client cannot take yet waits in its own bounded backlog, and a
// client past its backlog is dropped, so a client that stops reading costs
// only itself. A client that goes away is dropped at the next line. An
// interrupt or terminate signal ends the process with status 0, after the
// stop work (base::stopProcess); a taken port with status 1. Accept errors
// are retried (after a short pause when descriptors or memory run out), and
// connections past the port's cap are closed at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/error.h"

namespace server {

using LineChan = base::Chan<std::string>;
inline constexpr std::size_t kStreamCap = 100;

// The process-wide stream queues; they exist before the servers start.
std::shared_ptr<LineChan> ScanOut();
std::shared_ptr<LineChan> ErrorOut();

struct StreamLimits;
// `address` empty: every interface, IPv6 and IPv4.
void ScanServer(int port, const StreamLimits& limits, const std::string& address = "");
void ErrorServer(int port, const StreamLimits& limits, const std::string& address = "");

// Messages of one stream; %s/%d filled as named.
struct StreamTexts {
    std::string_view start;       // port
    std::string_view accepted;    // client host:port
    std::string_view dropped;     // client host:port
    std::string_view terminates;
    std::string_view name;        // "scan" or "error", for process-log lines
};
extern const StreamTexts kScanTexts;
extern const StreamTexts kErrorTexts;

// Per-stream limits.
struct StreamLimits {
    // Bytes a client may fall behind (beyond what its socket holds) before
    // it is dropped.
    std::size_t backlogBytes = 4 << 20;
    // Connections served at once; 0 derives it from the descriptor limit.
    std::size_t maxClients = 0;
};
// The cap that fits the process's descriptor limit: both stream ports
// together take at most half of it, leaving room for lines and HTTP.
std::size_t defaultMaxClients();

// A fresh queue (capacity 2) told of every interrupt and terminate signal.
std::shared_ptr<base::Chan<int>> watchSignals();

// One stream: an I/O task (accepts, writes) and a fan-out task that takes
// lines off the queue and hands them to the I/O task.
class StreamServer {
public:
    // Listens at `address`, or on all interfaces when it is empty (port 0:
    // any free port), and starts the tasks.
    // With `signals`, a signal prints the terminate message and exits with 0.
    static base::Result<std::unique_ptr<StreamServer>> Start(int port, std::shared_ptr<LineChan> lines,
                                                             const StreamTexts& texts,
                                                             std::shared_ptr<base::Chan<int>> signals = nullptr,
                                                             StreamLimits limits = {},
                                                             const std::string& address = "");
    ~StreamServer();  // ends both tasks and drops the clients

    int port() const;
    std::size_t clients() const;
    std::size_t maxClients() const;
    // Connections closed at once because the cap was reached.
    uint64_t refused() const;
    // Failed accepts (each retried).
    uint64_t acceptErrors() const;
    // Lines taken off the queue and handed to the clients.
    uint64_t linesSent() const;
    // Clients dropped for falling past their backlog.
    uint64_t slowDropped() const;

    struct Impl;

private:
    explicit StreamServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Figures of one stream for the health page.
struct StreamStats {
    std::string_view name;  // "scan" or "error"; "http_scan" for GET /scan
    // 64 bits also where size_t has 32: at full rate a board sends 2^32 lines in a few days.
    uint64_t clients = 0, linesSent = 0, slowDropped = 0, refused = 0;
};
// The streams ScanServer and ErrorServer started, in that order.
std::vector<StreamStats> streamStats();

}  // namespace server
