// The status page: one HTML file with its styles and script, carried in the
// program and served on GET /. It reads GET /status, GET /Nodes and GET /scan
// and switches anchors through the REST routes; it loads nothing from other hosts.
#pragma once

#include <string_view>

#include "server/http/http.h"

namespace server {

std::string_view statusPage();
void registerStatusPage(HttpServer& http);

}  // namespace server
