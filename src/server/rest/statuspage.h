// The status page: one HTML file with its styles and script, carried in the
// program and served on GET /. It reads GET /status, GET /Nodes, the node
// routes, GET /events and GET /scan, switches anchors and their captures
// through the REST routes, and loads nothing from other hosts.
#pragma once

#include <string_view>

#include "server/http/http.h"

namespace server {

std::string_view statusPage();
void registerStatusPage(HttpServer& http);

}  // namespace server
