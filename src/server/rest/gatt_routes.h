// The GATT routes over a connected node: its profile, a read by
// characteristic UUID, and a write by handle.
//
// Like the other node commands they answer from a thread of their own
// (HttpReply::later) and hold only the anchor's command lock across the
// exchange with the node; the gateway lock is taken for a moment to find
// the connection. A request that times out ends its link: the node broke
// the one-request-at-a-time rule, and nothing more can be asked of it.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ble/profile.h"
#include "server/http/http.h"
#include "server/rest/rest_routes.h"
#include "server/state/server.h"

namespace server {

// The routes registerGattRoutes serves, for the API document's check.
const std::vector<RouteInfo>& gattRoutes();

// Serves the routes of gattRoutes() on `http`, each path behind `baseURL`.
void registerGattRoutes(HttpServer& http, std::shared_ptr<Server> s, std::string_view baseURL = "");

// A profile as GET /Anchor/{AnchorID}/Services/{MAC} answers it.
Json profileJson(const std::string& mac, const ble::Profile& p);

// The value of a write body: hex digits, two a byte, with blanks and line
// breaks allowed around them; 1 to 512 bytes.
base::Result<std::vector<uint8_t>> parseHexValue(std::string_view body);

}  // namespace server
