// The request validator as a layer of the HTTP server, and the route that
// serves the API document itself.
#pragma once

#include <memory>
#include <vector>

#include "base/error.h"
#include "server/http.h"
#include "server/jwt_authenticator.h"

namespace api {

// The layers of authenticated mode (exactly one): every request is checked
// against the document, whose server entry names `port`, and its bearer
// token by `validator`. Error: "loading spec: %w".
base::Result<std::vector<server::HttpLayer>> CreateMiddleware(std::shared_ptr<const server::JWSValidator> validator,
                                                              int port);

struct DocumentRoute {
    const char* method;
    const char* path;
    const char* operationId;
};
inline constexpr DocumentRoute kDocumentRoute{"GET", "/openapi.json", "GetOpenAPI"};

// GET /openapi.json: the document, its server entry naming `port`.
base::Error RegisterDocumentRoute(server::HttpServer& http, int port);

}  // namespace api
