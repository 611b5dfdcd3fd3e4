#include "api/middleware.h"

#include "api/document.h"
#include "base/query.h"
#include "api/validator.h"
#include "server/rest/rest.h"

namespace api {

std::optional<std::string> accessToken(std::string_view query) {
    for (base::QueryWalk q(query); auto piece = q.next();) {
        if (!piece->hasValue) continue;
        using Traits = restinio::utils::relaxed_unescape_traits;
        auto key = restinio::utils::try_unescape_percent_encoding<Traits>(piece->key);
        if (!key || *key != "access_token") continue;
        auto value = restinio::utils::try_unescape_percent_encoding<Traits>(piece->value);
        if (value) return std::move(*value);
        return std::nullopt;
    }
    return std::nullopt;
}

base::Result<std::vector<server::HttpLayer>> CreateMiddleware(std::shared_ptr<const server::JWSValidator> validator,
                                                              int port, std::size_t maxBody) {
    auto doc = GetSwagger();
    if (!doc) return base::Error::wrap("loading spec", doc.error());
    auto auth = [validator](const server::AuthenticationInput& in) { return server::Authenticate(*validator, in); };
    auto v = RequestValidator::New(withServerPort(std::move(*doc), port), auth, maxBody);
    if (!v) return base::Error::wrap("loading spec", v.error());
    std::shared_ptr<const RequestValidator> rv = *v;
    server::HttpLayer layer = [rv](const server::HttpRequest& req,
                                   std::optional<std::string>& body) -> std::optional<server::HttpReply> {
        const auto& h = req.header();
        Request r;
        r.method = h.method().c_str();
        r.target = h.request_target();
        r.body = req.body();
        h.for_each_field([&](const restinio::http_header_field_t& f) { r.headers.emplace_back(f.name(), f.value()); });
        // A browser's event stream cannot send headers: GET /scan and GET
        // /observations may carry their token in the query instead.
        std::string bearer;
        if ((h.path() == kScanStreamPath || h.path() == kObservationStreamPath) && !r.header("Authorization"))
            if (auto token = accessToken(h.query())) {
                bearer = "Bearer " + *token;
                r.headers.emplace_back("Authorization", bearer);
            }
        Verdict v = rv->Validate(r);
        if (v.status != 0) return server::HttpReply::message(v.status, std::move(v.message), server::wantsPretty(req));
        if (v.body) body = std::move(v.body);
        return std::nullopt;
    };
    return std::vector<server::HttpLayer>{std::move(layer)};
}

base::Error RegisterDocumentRoute(server::HttpServer& http, int port, bool https) {
    auto doc = GetSwagger();
    if (!doc) return base::Error::wrap("loading spec", doc.error());
    Json served = withServerPort(std::move(*doc), port, https);
    // Made once: the document does not change while the gateway runs.
    auto compact = std::make_shared<const std::string>(served.dump() + "\n");
    auto pretty = std::make_shared<const std::string>(served.dump(2) + "\n");
    http.route(restinio::http_method_get(), kDocumentRoute.path,
               [compact, pretty](const server::HttpRequest& req, const server::RouteParams&) {
                   server::HttpReply r;
                   r.body = server::wantsPretty(req) ? *pretty : *compact;
                   return r;
               });
    return {};
}

}  // namespace api
