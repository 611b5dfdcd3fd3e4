// The scan and error streams: plain TCP text streams that send every queued
// line to every connected client. Nothing is read from clients.
//
// Start-up calls ScanServer(port) and ErrorServer(port); producers then put
// complete lines (line feed included) on ScanOut() / ErrorOut(), waiting
// while the queue (100 lines) is full. A client that stops reading holds up
// the stream, and through the queue its producers; a client that goes away
// is dropped at the next line. An interrupt or terminate signal ends the
// process with status 0; a taken port or an accept error with status 1.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/error.h"

namespace server {

using LineChan = base::Chan<std::string>;
inline constexpr std::size_t kStreamCap = 100;

// The process-wide stream queues; they exist before the servers start.
std::shared_ptr<LineChan> ScanOut();
std::shared_ptr<LineChan> ErrorOut();

void ScanServer(int port);
void ErrorServer(int port);

// Messages of one stream; %s/%d filled as named.
struct StreamTexts {
    std::string_view start;       // port
    std::string_view accepted;    // client host:port
    std::string_view dropped;     // client host:port
    std::string_view terminates;
};
extern const StreamTexts kScanTexts;
extern const StreamTexts kErrorTexts;

// A fresh queue (capacity 2) told of every interrupt and terminate signal.
std::shared_ptr<base::Chan<int>> watchSignals();

// One stream: an accept task and a fan-out task.
class StreamServer {
public:
    // Listens on all interfaces (port 0: any free port) and starts the tasks.
    // With `signals`, a signal prints the terminate message and exits with 0.
    static base::Result<std::unique_ptr<StreamServer>> Start(int port, std::shared_ptr<LineChan> lines,
                                                             const StreamTexts& texts,
                                                             std::shared_ptr<base::Chan<int>> signals = nullptr);
    ~StreamServer();  // ends both tasks and drops the clients

    int port() const;
    std::size_t clients() const;

    struct Impl;

private:
    explicit StreamServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace server
