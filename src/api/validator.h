// Checks each request against the API document before any route sees it:
// the operation (by path and method), then its security, its parameters and
// its body, where documented defaults are filled in.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/document.h"
#include "api/router.h"
#include "api/schema.h"
#include "base/error.h"
#include "server/auth/jwt_authenticator.h"

namespace api {

// The parts of a request the validator reads.
struct Request {
    std::string_view method;
    std::string_view target;  // path and query, as sent
    std::vector<std::pair<std::string_view, std::string_view>> headers;
    std::string_view body;

    // The first value of a header; names match without regard to case.
    std::optional<std::string_view> header(std::string_view name) const;
};

// What becomes of a request: it passes (status 0), with a rewritten body
// when defaults were filled, or it is answered with status and message.
struct Verdict {
    int status = 0;
    std::string message;
    std::optional<std::string> body;
};

// Called once per security scheme that a route requires.
using AuthenticationFunc = std::function<base::Error(const server::AuthenticationInput&)>;

class RequestValidator {
public:
    // Builds the route lookup and compiles every parameter and body schema.
    // A JSON body longer than `maxJsonBody` is answered 413 before it is parsed.
    static base::Result<std::shared_ptr<const RequestValidator>> New(
        Json doc, AuthenticationFunc auth, std::size_t maxJsonBody = std::numeric_limits<std::size_t>::max());

    Verdict Validate(const Request& req) const;

    const Json& document() const { return doc_; }

private:
    struct Param {
        std::string name;
        std::string in;  // path, query or header
        bool required = false;
        std::string type;  // the schema's type; empty for any
        bool int32 = false;
        std::shared_ptr<const CompiledSchema> schema;
    };
    struct Body {
        bool required = false;
        std::vector<std::string> mediaTypes;  // lower case
        const Json* schema = nullptr;         // of application/json, if any
        std::string schemaName;               // its reference, for messages
        std::shared_ptr<const CompiledSchema> compiled;
    };
    struct Operation {
        std::vector<Param> params;
        std::optional<Body> body;
        // Alternatives; each maps scheme names to required scopes.
        std::vector<std::vector<std::pair<std::string, std::vector<std::string>>>> security;
    };

    RequestValidator(Json doc, AuthenticationFunc auth, std::size_t maxJsonBody);
    base::Error prepare();
    std::optional<Verdict> checkSecurity(const Operation& op, const Request& req) const;
    std::optional<Verdict> checkParams(const Operation& op, const RouteMatch& m, std::string_view query,
                                       const Request& req) const;
    Verdict checkBody(const Body& body, const Request& req) const;

    Json doc_;
    AuthenticationFunc auth_;
    std::size_t maxJsonBody_;
    std::unique_ptr<Router> router_;
    std::vector<Operation> ops_;  // one per route, in the router's order
};

}  // namespace api
