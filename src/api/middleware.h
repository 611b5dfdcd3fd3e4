// The request validator as a layer of the HTTP server, and the route that
// serves the API document itself.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/http/http.h"
#include "server/auth/jwt_authenticator.h"

namespace api {

// The layers of authenticated mode (exactly one): every request is checked
// against the document, whose server entry names `port`, and its bearer
// token by `validator`; a body past `maxBody` bytes is refused. Errors wrap
// the API document's load failure.
base::Result<std::vector<server::HttpLayer>> CreateMiddleware(std::shared_ptr<const server::JWSValidator> validator,
                                                              int port, std::size_t maxBody);

// The one route that takes its token from an access_token query parameter
// when the request has no Authorization header.
inline constexpr std::string_view kScanStreamPath = "/scan";
inline constexpr std::string_view kObservationStreamPath = "/observations";
// The first access_token value of a query string, percent-decoded.
std::optional<std::string> accessToken(std::string_view query);

struct DocumentRoute {
    const char* method;
    const char* path;
    const char* operationId;
};
inline constexpr DocumentRoute kDocumentRoute{"GET", "/openapi.json", "GetOpenAPI"};

// GET /openapi.json: the document, its server entry naming `port` (https
// when the port speaks TLS).
base::Error RegisterDocumentRoute(server::HttpServer& http, int port, bool https = false);

}  // namespace api
