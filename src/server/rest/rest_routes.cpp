#include "server/rest/rest_routes.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "base/query.h"
#include "base/text.h"

namespace server {
namespace {

using Binder = base::Error (ServerInterfaceWrapper::*)(RestContext&, const RouteParams&);

struct Entry {
    const char* method;
    const char* path;
    const char* operationId;
    Binder bind;
};

using W = ServerInterfaceWrapper;
const Entry kRoutes[] = {
    {"GET", "/Anchor/:AnchorID", "GetAnchor", &W::GetAnchor},
    {"PUT", "/Anchor/:AnchorID/Broadcast/:OnOff", "PutAnchorBroadcast", &W::PutAnchorBroadcast},
    {"GET", "/Anchor/:AnchorID/Capture", "GetAnchorCapture", &W::GetAnchorCapture},
    {"GET", "/Anchor/:AnchorID/Capture/live", "GetAnchorCaptureLive", &W::GetAnchorCaptureLive},
    {"PUT", "/Anchor/:AnchorID/Capture/:OnOff", "PutAnchorCapture", &W::PutAnchorCapture},
    {"PUT", "/Anchor/:AnchorID/Connect/:MAC", "PutAnchorConnect", &W::PutAnchorConnect},
    {"PUT", "/Anchor/:AnchorID/Disconnect/:MAC", "PutAnchorDisconnect", &W::PutAnchorDisconnect},
    {"GET", "/Anchor/:AnchorID/Handle/:MAC/:Handle", "GetAnchorHandle", &W::GetAnchorHandle},
    {"PUT", "/Anchor/:AnchorID/Handle/:MAC/:Handle", "PutAnchorHandle", &W::PutAnchorHandle},
    {"PUT", "/Anchor/:AnchorID/Scan/:OnOff", "PutAnchorScan", &W::PutAnchorScan},
    {"GET", "/Anchors/:Line", "GetAnchors", &W::GetAnchors},
    {"DELETE", "/Line/:Name", "DeleteLine", &W::DeleteLine},
    {"GET", "/Line/:Name", "GetLine", &W::GetLine},
    {"PUT", "/Line/:Name", "PutLine", &W::PutLine},
    {"GET", "/Lines", "GetLines", &W::GetLines},
    {"GET", "/Mqtt", "GetMqtt", &W::GetMqtt},
    {"PUT", "/Mqtt", "PutMqtt", &W::PutMqtt},
    {"GET", "/Node/:MAC", "GetNode", &W::GetNode},
    {"GET", "/Node/:MAC/Broadcast", "GetNodeBroadcast", &W::GetNodeBroadcast},
    {"PUT", "/Node/:MAC/Broadcast", "PutNodeBroadcast", &W::PutNodeBroadcast},
    {"GET", "/Nodes", "GetNodes", &W::GetNodes},
    {"GET", "/Routers", "GetRouters", &W::GetRouters},
};

restinio::http_method_id_t methodOf(std::string_view m) {
    if (m == "GET") return restinio::http_method_get();
    if (m == "PUT") return restinio::http_method_put();
    if (m == "DELETE") return restinio::http_method_delete();
    return restinio::http_method_post();
}

// Every byte counts as itself: the router has already cut the segment.
struct PathChars {
    static constexpr bool ordinary_char(char) noexcept { return true; }
};

base::Result<std::string> unescapePath(std::string_view raw) {
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') continue;
        if (i + 2 >= raw.size() || base::hexDigit(raw[i + 1]) < 0 || base::hexDigit(raw[i + 2]) < 0)
            return base::Error(fmt::format("invalid URL escape {}", base::debugQuote(raw.substr(i, 3))));
        i += 2;
    }
    // In a path a plus is a plus; the decoder reads it as a blank, as in a query.
    std::string text;
    text.reserve(raw.size());
    for (char c : raw) {
        if (c == '+') text.append("%2B");
        else text.push_back(c);
    }
    auto decoded = restinio::utils::try_unescape_percent_encoding<PathChars>(text);
    if (!decoded) return base::Error("escaped bytes are not UTF-8");
    return std::move(*decoded);
}

base::Error refuse(RestContext& ctx, const base::Error& err) {
    ctx.Refuse(400, err.text());
    return {};
}

}  // namespace

// An empty segment still matches its parameter, so that binding can say
// which parameter is empty instead of the route being unknown.
std::string matchPattern(std::string_view path) {
    std::string out;
    for (std::size_t i = 0; i < path.size();) {
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        std::string_view seg = path.substr(i, end - i);
        out.append(seg);
        if (!seg.empty() && seg[0] == ':') out.append("([^/]*)");
        if (end < path.size()) out.push_back('/');
        i = end + 1;
    }
    return out;
}

// The first value of `name` in a query string, percent-decoded; an inner
// nullopt for a value that does not decode.
std::optional<std::optional<std::string>> queryValue(std::string_view query, std::string_view name) {
    using Traits = restinio::utils::relaxed_unescape_traits;
    for (base::QueryWalk q(query); auto piece = q.next();) {
        auto key = restinio::utils::try_unescape_percent_encoding<Traits>(piece->key);
        if (!key || *key != name) continue;
        auto v = restinio::utils::try_unescape_percent_encoding<Traits>(piece->value);
        if (!v) return std::optional<std::string>{};
        return std::optional<std::string>(std::move(*v));
    }
    return std::nullopt;
}

base::Result<std::string> bindPathParam(std::string_view name, std::string_view raw) {
    if (raw.empty())
        return base::Error(fmt::format("Invalid format for parameter {}: parameter '{}' is empty, can't bind its value",
                                       name, name));
    auto text = unescapePath(raw);
    if (!text)
        return base::Error(fmt::format("Invalid format for parameter {}: error unescaping path parameter '{}': {}", name,
                                       name, text.error().text()));
    return text;
}

base::Result<int32_t> bindInt32PathParam(std::string_view name, std::string_view raw) {
    auto text = bindPathParam(name, raw);
    if (!text) return text.error();
    std::string_view t = *text;
    std::string_view digits = t;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    bool syntax = !digits.empty();
    for (char c : digits) syntax = syntax && c >= '0' && c <= '9';
    if (!syntax)
        return base::Error(fmt::format("Invalid format for parameter {}: value '{}' is not a decimal integer", name, t));
    // from_chars takes no plus sign.
    std::string_view num = t[0] == '+' ? t.substr(1) : t;
    int64_t v = 0;
    auto r = std::from_chars(num.data(), num.data() + num.size(), v);
    if (r.ec != std::errc() || v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        return base::Error(
            fmt::format("Invalid format for parameter {}: value '{}' overflows destination of type: int32", name, t));
    return static_cast<int32_t>(v);
}

base::Result<bool> bindConnectHeader(const std::vector<std::string_view>& values) {
    if (values.empty()) return base::Error("Header parameter connect is required, but not found");
    if (values.size() != 1) return base::Error(fmt::format("Expected one value for connect, got {}", values.size()));
    std::string_view v = values[0];
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (v.empty())
        return base::Error(
            "Invalid format for parameter connect: parameter 'connect' is empty, can't bind its value");
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
        if (v == t) return true;
    for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
        if (v == f) return false;
    return base::Error(fmt::format("Invalid format for parameter connect: value '{}' is not a boolean", v));
}

const std::vector<RouteInfo>& RegisteredRoutes() {
    static const std::vector<RouteInfo> routes = [] {
        std::vector<RouteInfo> out;
        for (const auto& r : kRoutes) out.push_back({r.method, r.path, r.operationId});
        return out;
    }();
    return routes;
}

std::string bracedPath(std::string_view path) {
    std::string out;
    bool param = false;
    for (char c : path) {
        if (c == ':' && (out.empty() || out.back() == '/')) {
            out.push_back('{');
            param = true;
        } else if (c == '/' && param) {
            out.append("}/");
            param = false;
        } else {
            out.push_back(c);
        }
    }
    if (param) out.push_back('}');
    return out;
}

namespace {

// The node commands wait on a node or an anchor for up to their deadlines.
bool waitsOnNode(Binder b) {
    return b == &W::PutAnchorConnect || b == &W::PutAnchorDisconnect || b == &W::GetAnchorHandle ||
           b == &W::PutAnchorHandle;
}

}  // namespace

void RegisterHandlersWithBaseURL(HttpServer& router, std::shared_ptr<ServerInterface> si, std::string_view baseURL) {
    auto w = std::make_shared<ServerInterfaceWrapper>(std::move(si));
    for (const auto& r : kRoutes) {
        HttpHandler run = [w, bind = r.bind](const HttpRequest& req, const RouteParams& p) {
            RestContext ctx(req);
            if (base::Error err = ((*w).*bind)(ctx, p)) {
                HttpReply reply = HttpReply::message(500, reasonPhrase(500), ctx.pretty());
                reply.error = err.text();
                return reply;
            }
            return std::move(ctx.reply());
        };
        // Off the request threads: a handful of slow nodes must not hold up every other route.
        if (waitsOnNode(r.bind))
            run = [run = std::move(run)](const HttpRequest& req, const RouteParams& p) {
                HttpReply reply;
                reply.later = [run, &req, p] { return run(req, p); };
                return reply;
            };
        router.route(methodOf(r.method), std::string(baseURL) + matchPattern(r.path), std::move(run));
    }
}

// ---- the wrapper ------------------------------------------------------------

base::Error ServerInterfaceWrapper::GetAnchor(RestContext& ctx, const RouteParams& p) {
    auto anchorID = bindPathParam("AnchorID", p["AnchorID"]);
    if (!anchorID) return refuse(ctx, anchorID.error());
    return Handler->GetAnchor(ctx, *anchorID);
}

base::Error ServerInterfaceWrapper::PutAnchorBroadcast(RestContext& ctx, const RouteParams& p) {
    auto anchorID = bindPathParam("AnchorID", p["AnchorID"]);
    if (!anchorID) return refuse(ctx, anchorID.error());
    auto onOff = bindPathParam("OnOff", p["OnOff"]);
    if (!onOff) return refuse(ctx, onOff.error());
    return Handler->PutAnchorBroadcast(ctx, *anchorID, *onOff);
}

base::Error ServerInterfaceWrapper::GetAnchorCapture(RestContext& ctx, const RouteParams& p) {
    auto anchorID = bindPathParam("AnchorID", p["AnchorID"]);
    if (!anchorID) return refuse(ctx, anchorID.error());
    return Handler->GetAnchorCapture(ctx, *anchorID);
}

base::Error ServerInterfaceWrapper::GetAnchorCaptureLive(RestContext& ctx, const RouteParams& p) {
    auto anchorID = bindPathParam("AnchorID", p["AnchorID"]);
    if (!anchorID) return refuse(ctx, anchorID.error());
    return Handler->GetAnchorCaptureLive(ctx, *anchorID);
}

base::Error ServerInterfaceWrapper::PutAnchorCapture(RestContext& ctx, const RouteParams& p) {
    auto anchorID = bindPathParam("AnchorID", p["AnchorID"]);
    if (!anchorID) return refuse(ctx, anchorID.error());
    auto onOff = bindPathParam("OnOff", p["OnOff"]);
    if (!onOff) return refuse(ctx, onOff.error());
    return Handler->PutAnchorCapture(ctx, *anchorID, *onOff);
}

base::Error ServerInterfaceWrapper::PutAnchorConnect(RestContext& ctx, const RouteParams& p) {
    auto anchorID = bindPathParam("AnchorID", p["AnchorID"]);
    if (!anchorID) return refuse(ctx, anchorID.error());
    auto mac = bindPathParam("MAC", p["MAC"]);
    if (!mac) return refuse(ctx, mac.error());
    return Handler->PutAnchorConnect(ctx, *anchorID, *mac);
}

base::Error ServerInterfaceWrapper::PutAnchorDisconnect(RestContext& ctx, const RouteParams& p) {
    auto anchorID = bindPathParam("AnchorID", p["AnchorID"]);
    if (!anchorID) return refuse(ctx, anchorID.error());
    auto mac = bindPathParam("MAC", p["MAC"]);
    if (!mac) return refuse(ctx, mac.error());
    return Handler->PutAnchorDisconnect(ctx, *anchorID, *mac);
}

base::Error ServerInterfaceWrapper::GetAnchorHandle(RestContext& ctx, const RouteParams& p) {
    auto anchorID = bindPathParam("AnchorID", p["AnchorID"]);
    if (!anchorID) return refuse(ctx, anchorID.error());
    auto mac = bindPathParam("MAC", p["MAC"]);
    if (!mac) return refuse(ctx, mac.error());
    auto handle = bindInt32PathParam("Handle", p["Handle"]);
    if (!handle) return refuse(ctx, handle.error());
    return Handler->GetAnchorHandle(ctx, *anchorID, *mac, *handle);
}

base::Error ServerInterfaceWrapper::PutAnchorHandle(RestContext& ctx, const RouteParams& p) {
    auto anchorID = bindPathParam("AnchorID", p["AnchorID"]);
    if (!anchorID) return refuse(ctx, anchorID.error());
    auto mac = bindPathParam("MAC", p["MAC"]);
    if (!mac) return refuse(ctx, mac.error());
    auto handle = bindInt32PathParam("Handle", p["Handle"]);
    if (!handle) return refuse(ctx, handle.error());
    return Handler->PutAnchorHandle(ctx, *anchorID, *mac, *handle);
}

base::Error ServerInterfaceWrapper::PutAnchorScan(RestContext& ctx, const RouteParams& p) {
    auto anchorID = bindPathParam("AnchorID", p["AnchorID"]);
    if (!anchorID) return refuse(ctx, anchorID.error());
    auto onOff = bindPathParam("OnOff", p["OnOff"]);
    if (!onOff) return refuse(ctx, onOff.error());
    return Handler->PutAnchorScan(ctx, *anchorID, *onOff);
}

base::Error ServerInterfaceWrapper::GetAnchors(RestContext& ctx, const RouteParams& p) {
    auto line = bindPathParam("Line", p["Line"]);
    if (!line) return refuse(ctx, line.error());
    return Handler->GetAnchors(ctx, *line);
}

base::Error ServerInterfaceWrapper::DeleteLine(RestContext& ctx, const RouteParams& p) {
    auto name = bindPathParam("Name", p["Name"]);
    if (!name) return refuse(ctx, name.error());
    return Handler->DeleteLine(ctx, *name);
}

base::Error ServerInterfaceWrapper::GetLine(RestContext& ctx, const RouteParams& p) {
    auto name = bindPathParam("Name", p["Name"]);
    if (!name) return refuse(ctx, name.error());
    return Handler->GetLine(ctx, *name);
}

base::Error ServerInterfaceWrapper::PutLine(RestContext& ctx, const RouteParams& p) {
    auto name = bindPathParam("Name", p["Name"]);
    if (!name) return refuse(ctx, name.error());
    return Handler->PutLine(ctx, *name);
}

base::Error ServerInterfaceWrapper::GetLines(RestContext& ctx, const RouteParams&) { return Handler->GetLines(ctx); }

base::Error ServerInterfaceWrapper::GetMqtt(RestContext& ctx, const RouteParams&) { return Handler->GetMqtt(ctx); }

base::Error ServerInterfaceWrapper::PutMqtt(RestContext& ctx, const RouteParams&) { return Handler->PutMqtt(ctx); }

base::Error ServerInterfaceWrapper::GetNode(RestContext& ctx, const RouteParams& p) {
    auto mac = bindPathParam("MAC", p["MAC"]);
    if (!mac) return refuse(ctx, mac.error());
    return Handler->GetNode(ctx, *mac);
}

base::Error ServerInterfaceWrapper::GetNodeBroadcast(RestContext& ctx, const RouteParams& p) {
    auto mac = bindPathParam("MAC", p["MAC"]);
    if (!mac) return refuse(ctx, mac.error());
    return Handler->GetNodeBroadcast(ctx, *mac);
}

base::Error ServerInterfaceWrapper::PutNodeBroadcast(RestContext& ctx, const RouteParams& p) {
    auto mac = bindPathParam("MAC", p["MAC"]);
    if (!mac) return refuse(ctx, mac.error());
    std::vector<std::string_view> values;
    ctx.request().header().for_each_field([&](const restinio::http_header_field_t& f) {
        if (restinio::impl::is_equal_caseless(f.name(), "connect")) values.push_back(f.value());
    });
    auto connect = bindConnectHeader(values);
    if (!connect) return refuse(ctx, connect.error());
    return Handler->PutNodeBroadcast(ctx, *mac, PutNodeBroadcastParams{*connect});
}

base::Error ServerInterfaceWrapper::GetNodes(RestContext& ctx, const RouteParams&) { return Handler->GetNodes(ctx); }

base::Error ServerInterfaceWrapper::GetRouters(RestContext& ctx, const RouteParams&) {
    return Handler->GetRouters(ctx);
}

}  // namespace server
