#include "server/rest/statuspage.h"

namespace server {

// Made at build time from web/status.html.
extern const unsigned char kStatusPage[];
extern const unsigned long kStatusPageSize;

std::string_view statusPage() { return {reinterpret_cast<const char*>(kStatusPage), kStatusPageSize}; }

void registerStatusPage(HttpServer& http) {
    http.route(restinio::http_method_get(), "/", [](const HttpRequest&, const RouteParams&) {
        HttpReply r = HttpReply::text(200, std::string(statusPage()));
        r.contentType = "text/html; charset=utf-8";
        // The page may talk to this gateway only.
        r.headers.emplace_back("Content-Security-Policy",
                               "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                               "connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'");
        r.headers.emplace_back("X-Content-Type-Options", "nosniff");
        r.headers.emplace_back("Cache-Control", "no-cache");
        return r;
    });
}

}  // namespace server
