// Start-up steps that later work fills in. Each runs once, on the main
// thread, in the order main() calls them.
#pragma once

#include <memory>

#include "base/error.h"
#include "server/http.h"
#include "server/server.h"

namespace gateway {

// Switches the HCI engine's reports of command retries on or off.
void setHciVerbose(bool on);

// Router gRPC service on the loopback address.
void startGrpc(const std::shared_ptr<server::Server>& svr, int port);
// Scan stream server, then error stream server; both run before any line connects.
void startStreams(int scanport, int errorport);
// Client links to the enabled routers of the configuration.
void setupRouters(const std::shared_ptr<server::Server>& svr);
// Connects, initialises and configures every enabled line.
void bringUpLines(const std::shared_ptr<server::Server>& svr);
// Authenticated mode: request validation, bearer-token check and the two
// tokens written to the process log. An error ends start-up.
base::Error setupTokens(server::HttpServer& http);
// The REST routes, with an empty base path.
void registerRoutes(server::HttpServer& http, const std::shared_ptr<server::Server>& svr);
// The operator console on standard input.
void startConsole(const std::shared_ptr<server::Server>& svr);

}  // namespace gateway
