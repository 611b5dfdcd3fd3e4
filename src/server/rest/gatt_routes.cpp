#include "server/rest/gatt_routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>

#include "base/log.h"
#include "base/text.h"
#include "ble/att/client.h"
#include "ble/client.h"
#include "ble/gatt.h"
#include "server/rest/rest.h"
#include "server/rest/rest_routes.h"

namespace server {
namespace {

constexpr std::size_t kMaxValueLen = 512;

using Op = base::Error (*)(const std::shared_ptr<Server>&, RestContext&, const RouteParams&);

base::Error getServices(const std::shared_ptr<Server>& s, RestContext& ctx, const RouteParams& p);
base::Error getChar(const std::shared_ptr<Server>& s, RestContext& ctx, const RouteParams& p);
base::Error putWrite(const std::shared_ptr<Server>& s, RestContext& ctx, const RouteParams& p);

struct Entry {
    RouteInfo info;
    Op op;
};

const std::vector<Entry>& table() {
    static const std::vector<Entry> t = {
        {{"GET", "/Anchor/:AnchorID/Char/:MAC/:UUID", "GetAnchorChar"}, &getChar},
        {{"GET", "/Anchor/:AnchorID/Services/:MAC", "GetAnchorServices"}, &getServices},
        {{"PUT", "/Anchor/:AnchorID/Write/:MAC/:Handle", "PutAnchorWrite"}, &putWrite},
    };
    return t;
}

std::string_view queryOf(const RestContext& ctx) { return ctx.request().header().query(); }

// The connection to the node named and the anchor's command lock, held
// until the exchange with the node is over.
struct Link {
    std::unique_lock<base::TimedMutex> cmd;
    std::shared_ptr<ble::Client> client;
};

base::Duration lockWait(const Server& s) {
    const LineSettings& ls = s.lineSettings;
    return std::max(ls.dialTimeout, ls.attTimeout) + ls.replyTimeout;
}

// `what` names the command in its errors ("can't read characteristic").
base::Result<Link> linkOf(Server& s, const std::string& anchorID, const std::string& mac, const char* what) {
    std::shared_ptr<base::TimedMutex> mu;
    AnchorRef ref;
    {
        std::lock_guard lk(s.Lock);
        auto r = s.getAnchor(anchorID);
        if (!r) return r.error();
        ref = *r;
        auto sl = s.slot(ref.line, ref.number);
        if (!sl) return sl.error();
        mu = (*sl)->cmdMu;
    }
    Link l{std::unique_lock<base::TimedMutex>(*mu, std::defer_lock), nullptr};
    if (!l.cmd.try_lock_for(lockWait(s))) return base::Error::wrap(what, base::Error("anchor busy"));
    std::lock_guard lk(s.Lock);
    auto sl = s.slot(ref.line, ref.number);
    if (!sl) return sl.error();
    const anchor& a = **sl;
    if (auto it = a.clients.find(base::lower(mac)); it != a.clients.end()) l.client = it->second;
    if (!l.client) return base::Error("it's not connected");
    return l;
}

// A request the node let time out leaves the bearer unusable: the link goes.
base::Error ended(Link& l, const char* what, const base::Error& err) {
    if (err.is(ble::att::ErrSeqProtoTimeout())) (void)l.client->CancelConnection();
    return base::Error::wrap(what, err);
}

base::Error fail(RestContext& ctx, const base::Error& err) { return ctx.Fail(400, err.text()); }

// A parameter that does not bind: {"message": text}, as the route table answers it.
base::Error refuse(RestContext& ctx, std::string text) {
    ctx.Refuse(400, std::move(text));
    return {};
}

// 16- and 32-bit UUIDs stand for their 128-bit forms on the base UUID.
std::array<uint8_t, 16> wide(const ble::UUID& u) {
    std::array<uint8_t, 16> b{0xFB, 0x34, 0x9B, 0x5F, 0x80, 0x00, 0x00, 0x80, 0x00, 0x10, 0x00, 0x00, 0, 0, 0, 0};
    auto bytes = u.Bytes();
    if (bytes.size() == 16) std::copy(bytes.begin(), bytes.end(), b.begin());
    else std::copy(bytes.begin(), bytes.end(), b.begin() + 12);
    return b;
}

std::shared_ptr<ble::Characteristic> findChar(const ble::Profile& p, const ble::UUID& u) {
    const auto want = wide(u);
    for (const auto& s : p.Services)
        for (const auto& c : s->Characteristics)
            if (wide(c->UUID) == want) return c;
    return nullptr;
}

Json propertyNames(ble::Property p) {
    static const std::pair<ble::Property, const char*> names[] = {
        {ble::kCharBroadcast, "broadcast"}, {ble::kCharRead, "read"},
        {ble::kCharWriteNR, "write_without_response"}, {ble::kCharWrite, "write"},
        {ble::kCharNotify, "notify"}, {ble::kCharIndicate, "indicate"},
        {ble::kCharSignedWrite, "signed_write"}, {ble::kCharExtended, "extended_properties"},
    };
    Json list = Json::array();
    for (auto [bit, name] : names)
        if (p & bit) list.push_back(name);
    return list;
}

base::Error getServices(const std::shared_ptr<Server>& s, RestContext& ctx, const RouteParams& p) {
    base::out("GetAnchorServices called!\n");
    auto anchorID = bindPathParam("AnchorID", p["AnchorID"]);
    if (!anchorID) return refuse(ctx, anchorID.error().text());
    auto mac = bindPathParam("MAC", p["MAC"]);
    if (!mac) return refuse(ctx, mac.error().text());
    // ?refresh, with any value but false or 0.
    const auto r = queryValue(queryOf(ctx), "refresh");
    const bool refresh = r && !(*r && (base::lower(**r) == "false" || **r == "0"));
    const char* what = "can't discover the profile";
    auto l = linkOf(*s, *anchorID, *mac, what);
    if (!l) return fail(ctx, l.error());
    auto prof = l->client->DiscoverProfile(refresh);
    if (!prof) return fail(ctx, ended(*l, what, prof.error()));
    return ctx.JSON(200, profileJson(base::lower(*mac), **prof));
}

base::Error getChar(const std::shared_ptr<Server>& s, RestContext& ctx, const RouteParams& p) {
    base::out("GetAnchorChar called!\n");
    auto anchorID = bindPathParam("AnchorID", p["AnchorID"]);
    if (!anchorID) return refuse(ctx, anchorID.error().text());
    auto mac = bindPathParam("MAC", p["MAC"]);
    if (!mac) return refuse(ctx, mac.error().text());
    auto text = bindPathParam("UUID", p["UUID"]);
    if (!text) return refuse(ctx, text.error().text());
    auto uuid = ble::ParseUUID(*text);
    // ATT carries 16- and 128-bit UUIDs only.
    if (!uuid || uuid->Len() == 4)
        return refuse(ctx, fmt::format("Invalid format for parameter UUID: value '{}' is not a 16-bit (4 hex "
                                       "digits) or 128-bit (32 hex digits) UUID",
                                       *text));
    const char* what = "can't read characteristic";
    auto l = linkOf(*s, *anchorID, *mac, what);
    if (!l) return fail(ctx, l.error());
    auto prof = l->client->DiscoverProfile(false);
    if (!prof) return fail(ctx, ended(*l, what, prof.error()));
    auto c = findChar(**prof, *uuid);
    if (!c) return ctx.Fail(404, fmt::format("Could not find Characteristic with UUID: {}", base::lower(*text)));
    auto v = l->client->ReadLongCharacteristic(c);
    if (!v) return fail(ctx, ended(*l, what, v.error()));
    return ctx.String(200, base::hexLower(*v));
}

base::Error putWrite(const std::shared_ptr<Server>& s, RestContext& ctx, const RouteParams& p) {
    base::out("PutAnchorWrite called!\n");
    auto anchorID = bindPathParam("AnchorID", p["AnchorID"]);
    if (!anchorID) return refuse(ctx, anchorID.error().text());
    auto mac = bindPathParam("MAC", p["MAC"]);
    if (!mac) return refuse(ctx, mac.error().text());
    auto handle = bindInt32PathParam("Handle", p["Handle"]);
    if (!handle) return refuse(ctx, handle.error().text());
    bool noRsp = false;
    if (auto r = queryValue(queryOf(ctx), "response")) {
        // The words the API document's validator takes for a boolean.
        const std::string w = r->value_or("?");
        auto any = [&](std::initializer_list<const char*> l) {
            return std::any_of(l.begin(), l.end(), [&](const char* t) { return w == t; });
        };
        if (any({"0", "f", "F", "FALSE", "false", "False"})) noRsp = true;
        else if (!any({"1", "t", "T", "TRUE", "true", "True"}))
            return ctx.Fail(400, fmt::format("Invalid response parameter: {}", w));
    }
    const std::string ct = ctx.contentType();
    std::string media = base::lower(ct.substr(0, ct.find(';')));
    media.erase(0, media.find_first_not_of(" \t"));
    media.erase(media.find_last_not_of(" \t") + 1);
    if (!media.empty() && media != "text/plain")
        return ctx.Fail(400, fmt::format("unsupported media type {}, want text/plain", base::debugQuote(media)));
    auto value = parseHexValue(ctx.body());
    if (!value) return ctx.Fail(400, value.error().text());
    const char* what = "can't write handle";
    if (*handle < 0 || *handle > 0xFFFF)
        return fail(ctx, base::Error::wrap(what, base::Error(fmt::format("handle {} out of range", *handle))));
    auto l = linkOf(*s, *anchorID, *mac, what);
    if (!l) return fail(ctx, l.error());
    auto c = std::make_shared<ble::Characteristic>();
    c->ValueHandle = static_cast<uint16_t>(*handle);
    if (base::Error err = l->client->WriteCharacteristic(c, *value, noRsp)) return fail(ctx, ended(*l, what, err));
    return ctx.String(200, fmt::format("Anchor: {} wrote {} bytes to handle {} of Node: {}!", *anchorID,
                                       value->size(), *handle, *mac));
}

}  // namespace

const std::vector<RouteInfo>& gattRoutes() {
    static const std::vector<RouteInfo> routes = [] {
        std::vector<RouteInfo> out;
        for (const auto& e : table()) out.push_back(e.info);
        return out;
    }();
    return routes;
}

void registerGattRoutes(HttpServer& http, std::shared_ptr<Server> s, std::string_view baseURL) {
    for (const auto& e : table()) {
        HttpHandler run = [s, op = e.op](const HttpRequest& req, const RouteParams& p) {
            RestContext ctx(req);
            if (base::Error err = op(s, ctx, p)) {
                HttpReply reply = HttpReply::message(500, reasonPhrase(500), ctx.pretty());
                reply.error = err.text();
                return reply;
            }
            return std::move(ctx.reply());
        };
        // Off the request threads: the node may take its time.
        http.route(e.info.method == "GET" ? restinio::http_method_get() : restinio::http_method_put(),
                   std::string(baseURL) + matchPattern(e.info.path),
                   [run = std::move(run)](const HttpRequest& req, const RouteParams& p) {
                       HttpReply reply;
                       reply.later = [run, &req, p] { return run(req, p); };
                       return reply;
                   });
    }
}

Json profileJson(const std::string& mac, const ble::Profile& p) {
    Json services = Json::array();
    for (const auto& s : p.Services) {
        Json chars = Json::array();
        for (const auto& c : s->Characteristics) {
            Json descs = Json::array();
            for (const auto& d : c->Descriptors) descs.push_back(Json{{"UUID", d->UUID.String()}, {"Handle", d->Handle}});
            chars.push_back(Json{{"UUID", c->UUID.String()},
                                 {"Properties", propertyNames(c->Property)},
                                 {"Handle", c->Handle},
                                 {"ValueHandle", c->ValueHandle},
                                 {"Descriptors", std::move(descs)}});
        }
        services.push_back(Json{{"UUID", s->UUID.String()},
                                {"Handle", s->Handle},
                                {"EndHandle", s->EndHandle},
                                {"Characteristics", std::move(chars)}});
    }
    return Json{{"MAC", mac}, {"Services", std::move(services)}};
}

base::Result<std::vector<uint8_t>> parseHexValue(std::string_view body) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!body.empty() && blank(body.front())) body.remove_prefix(1);
    while (!body.empty() && blank(body.back())) body.remove_suffix(1);
    if (body.empty()) return base::Error("Invalid value: the body is empty, want the value as hex digits");
    if (body.size() % 2 != 0 ||
        std::any_of(body.begin(), body.end(), [](char c) { return base::hexDigit(c) < 0; }))
        return base::Error(fmt::format("Invalid value: {} is not hex digits, two a byte",
                                       base::debugQuote(body.substr(0, 64))));
    if (body.size() / 2 > kMaxValueLen)
        return base::Error(fmt::format("Invalid value: {} bytes, at most {}", body.size() / 2, kMaxValueLen));
    std::vector<uint8_t> v(body.size() / 2);
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<uint8_t>(base::hexDigit(body[2 * i]) << 4 | base::hexDigit(body[2 * i + 1]));
    return v;
}

}  // namespace server
