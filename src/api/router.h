// Finds a request's operation in the API document by path and method. The
// Host header plays no part: the gateway is reached under many names.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/document.h"
#include "base/error.h"

namespace api {

const base::Error& ErrNoRoute();           // "no matching operation was found"
const base::Error& ErrMethodNotAllowed();  // "method not allowed"

struct Route {
    std::string path;    // as the document writes it, "/Line/{Name}"
    std::string method;  // upper case, "PUT"
    const Json* pathItem = nullptr;
    const Json* operation = nullptr;
    // Per path segment: the literal text, or the parameter name of a "{...}" segment.
    std::vector<std::pair<bool, std::string>> segments;
};

struct RouteMatch {
    const Route* route = nullptr;
    // Parameter name and the segment's text as sent (not yet percent-decoded).
    std::vector<std::pair<std::string_view, std::string_view>> pathParams;
};

class Router {
public:
    // `doc` must outlive the router.
    explicit Router(const Json& doc);

    // `path` is the request target without its query.
    base::Result<RouteMatch> FindRoute(std::string_view method, std::string_view path) const;

    const std::vector<Route>& routes() const { return routes_; }

private:
    std::vector<Route> routes_;
};

}  // namespace api
