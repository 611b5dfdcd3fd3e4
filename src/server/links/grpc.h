// The router service TavikHci: other gateways list this gateway's lines
// through it. The other RPCs of the service answer Unimplemented.
//
// The runtime serves each call on a thread of its own pool, bounded so a
// flood of callers cannot take the process's threads; GetTaviks holds the
// gateway lock only while it copies the line table. A caller that does not
// read holds a thread only until one write has waited `writeTimeout`, and
// one connection holds at most `maxCallsPerCaller` of them at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "base/error.h"
#include "server/state/server.h"

namespace server {

struct GrpcLimits {
    // How long one message of a stream may wait for the caller to take it;
    // then the call ends with DEADLINE_EXCEEDED.
    std::chrono::milliseconds writeTimeout{10000};
    // Streams served at once for one caller (one connection: on the loopback
    // every caller has the same address); more are refused with
    // RESOURCE_EXHAUSTED.
    std::size_t maxCallsPerCaller = 8;
};

class GrpcService {
public:
    // Listens on localhost:`port` (0: any free port) and serves `s`. The
    // error names the address and the reason (a port in use, say).
    static base::Result<std::unique_ptr<GrpcService>> Start(std::shared_ptr<Server> s, int port,
                                                            GrpcLimits limits = {});
    // Ends the calls in flight and joins the runtime's server threads.
    ~GrpcService();
    GrpcService(const GrpcService&) = delete;
    GrpcService& operator=(const GrpcService&) = delete;

    int port() const;

private:
    struct Impl;
    explicit GrpcService(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// What GetTaviks sends: each line of the table under its key, copied under
// the gateway lock.
std::vector<Line> taviksOf(Server& s);

// The runtime's own messages, errors only, go to the process log with its
// time stamp instead of the runtime's format. Idempotent.
void routeGrpcLog();

// Start-up: "Start grpc server on port %d", then serves for the life of the
// process; "failed to listen: %v" on the process log and status 1 when the
// port cannot be had.
void GrpcServer(const std::shared_ptr<Server>& s, int port, const GrpcLimits& limits);

}  // namespace server
