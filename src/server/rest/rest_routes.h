// The REST route table and the wrapper that binds each route's parameters
// before it calls its operation.
//
// A parameter that does not bind is answered here, with 400 and
// {"message": text}; the operation is not called.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/http/http.h"
#include "server/rest/rest.h"

namespace server {

// One registered route.
struct RouteInfo {
    std::string method;       // "GET"
    std::string path;         // "/Anchor/:AnchorID", parameters after a colon
    std::string operationId;  // "GetAnchor"
    bool operator==(const RouteInfo&) const = default;
};

// Every route RegisterHandlersWithBaseURL registers, in its order, with an
// empty base path. The API document writes the parameters in braces; see
// bracedPath.
const std::vector<RouteInfo>& RegisteredRoutes();
// "/Anchor/:AnchorID" -> "/Anchor/{AnchorID}".
std::string bracedPath(std::string_view path);
// The router's pattern for a path with parameters after a colon; an empty
// segment still matches its parameter, so that binding can name it.
std::string matchPattern(std::string_view path);
// The first value of `name` in a query string, percent-decoded; an inner
// nullopt for a value that does not decode.
std::optional<std::optional<std::string>> queryValue(std::string_view query, std::string_view name);

// Binds each route's parameters, left to right, and calls the operation.
class ServerInterfaceWrapper {
public:
    explicit ServerInterfaceWrapper(std::shared_ptr<ServerInterface> handler) : Handler(std::move(handler)) {}

    base::Error GetAnchor(RestContext& ctx, const RouteParams& p);
    base::Error PutAnchorBroadcast(RestContext& ctx, const RouteParams& p);
    base::Error GetAnchorCapture(RestContext& ctx, const RouteParams& p);
    base::Error PutAnchorCapture(RestContext& ctx, const RouteParams& p);
    base::Error GetAnchorCaptureLive(RestContext& ctx, const RouteParams& p);
    base::Error PutAnchorConnect(RestContext& ctx, const RouteParams& p);
    base::Error PutAnchorDisconnect(RestContext& ctx, const RouteParams& p);
    base::Error GetAnchorHandle(RestContext& ctx, const RouteParams& p);
    base::Error PutAnchorHandle(RestContext& ctx, const RouteParams& p);
    base::Error PutAnchorScan(RestContext& ctx, const RouteParams& p);
    base::Error GetAnchors(RestContext& ctx, const RouteParams& p);
    base::Error DeleteLine(RestContext& ctx, const RouteParams& p);
    base::Error GetLine(RestContext& ctx, const RouteParams& p);
    base::Error PutLine(RestContext& ctx, const RouteParams& p);
    base::Error GetLines(RestContext& ctx, const RouteParams& p);
    base::Error GetMqtt(RestContext& ctx, const RouteParams& p);
    base::Error PutMqtt(RestContext& ctx, const RouteParams& p);
    base::Error GetNode(RestContext& ctx, const RouteParams& p);
    base::Error GetNodeBroadcast(RestContext& ctx, const RouteParams& p);
    base::Error PutNodeBroadcast(RestContext& ctx, const RouteParams& p);
    base::Error GetNodes(RestContext& ctx, const RouteParams& p);
    base::Error GetRouters(RestContext& ctx, const RouteParams& p);

    std::shared_ptr<ServerInterface> Handler;
};

// Registers every route of the table on `router`, each path behind `baseURL`.
void RegisterHandlersWithBaseURL(HttpServer& router, std::shared_ptr<ServerInterface> si, std::string_view baseURL);

// Parameter binding, each failure as the text the client gets
// ("Invalid format for parameter MAC: ...").
// A path parameter as sent: must not be empty, is percent-decoded.
base::Result<std::string> bindPathParam(std::string_view name, std::string_view raw);
// A path parameter holding a signed 32-bit decimal integer.
base::Result<int32_t> bindInt32PathParam(std::string_view name, std::string_view raw);
// The values of every "connect" header of the request: exactly one, a boolean.
base::Result<bool> bindConnectHeader(const std::vector<std::string_view>& values);

}  // namespace server
