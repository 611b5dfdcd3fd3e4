#include "steps.h"

namespace gateway {

void setHciVerbose(bool) {}

void startGrpc(const std::shared_ptr<server::Server>&, int) {}

void startStreams(int, int) {}

void setupRouters(const std::shared_ptr<server::Server>&) {}

void bringUpLines(const std::shared_ptr<server::Server>&) {}

base::Error setupTokens(server::HttpServer&) { return {}; }

void registerRoutes(server::HttpServer&, const std::shared_ptr<server::Server>&) {}

void startConsole(const std::shared_ptr<server::Server>&) {}

}  // namespace gateway
