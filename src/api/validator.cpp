#include "api/validator.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <limits>

#include "base/jsondepth.h"
#include "base/query.h"
#include "base/text.h"

namespace api {
namespace {

using base::lower;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A text in double quotes with JSON escapes: safe to show whatever the client sent.
std::string quote(std::string_view s) {
    return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string firstLine(std::string s) {
    if (auto nl = s.find('\n'); nl != std::string::npos) s.resize(nl);
    return s;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            if (i + 2 >= s.size()) return std::nullopt;
            int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (plusIsSpace && s[i] == '+') {
            out.push_back(' ');
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// The first value of `name` in a query string, percent-decoded.
std::optional<std::optional<std::string>> queryValue(std::string_view query, std::string_view name) {
    for (base::QueryWalk q(query); auto pair = q.next();) {
        auto key = percentDecode(pair->key, true);
        if (!key || *key != name) continue;
        return percentDecode(pair->value, true);
    }
    return std::nullopt;
}

bool mediaMatches(std::string_view pattern, std::string_view media) {
    if (pattern == "*/*" || pattern == media) return true;
    if (pattern.ends_with("/*")) return media.starts_with(pattern.substr(0, pattern.size() - 1));
    return false;
}

bool jsonMedia(std::string_view media) { return media == "application/json" || media.ends_with("+json"); }

// A parameter's text as a value of its declared type, or why it is not one.
base::Result<nlohmann::json> convert(std::string_view text, std::string_view type, bool int32) {
    if (type == "integer") {
        // Decimal digits after at most one sign.
        std::string_view digits = text;
        if (digits.starts_with('+') && !digits.starts_with("+-")) digits.remove_prefix(1);
        int64_t v = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        if (end != digits.data() + digits.size() || ec == std::errc::invalid_argument)
            return base::Error(fmt::format("value {} is not an integer", quote(text)));
        if (ec == std::errc::result_out_of_range ||
            (int32 && (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())))
            return base::Error(fmt::format("value {} is out of range for {}", quote(text), int32 ? "int32" : "int64"));
        return nlohmann::json(v);
    }
    if (type == "number") {
        nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
        if (j.is_discarded() || !j.is_number()) return base::Error(fmt::format("value {} is not a number", quote(text)));
        return j;
    }
    if (type == "boolean") {
        for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
            if (text == t) return nlohmann::json(true);
        for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
            if (text == f) return nlohmann::json(false);
        return base::Error(fmt::format("value {} is not a boolean", quote(text)));
    }
    return nlohmann::json(std::string(text));
}

const Json* deref(const Json& doc, const Json& v) {
    const Json* s = &v;
    for (int hop = 0; s && s->is_object() && hop < 32; ++hop) {
        auto r = s->find("$ref");
        if (r == s->end() || !r->is_string()) return s;
        s = resolveRef(doc, r->get_ref<const std::string&>());
    }
    return s && s->is_object() ? s : nullptr;
}

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (base::equalFold(k, name)) return v;
    return std::nullopt;
}

RequestValidator::RequestValidator(Json doc, AuthenticationFunc auth, std::size_t maxJsonBody)
    : doc_(std::move(doc)), auth_(std::move(auth)), maxJsonBody_(maxJsonBody) {}

base::Result<std::shared_ptr<const RequestValidator>> RequestValidator::New(Json doc, AuthenticationFunc auth,
                                                                             std::size_t maxJsonBody) {
    std::shared_ptr<RequestValidator> v(new RequestValidator(std::move(doc), std::move(auth), maxJsonBody));
    if (auto err = v->prepare()) return err;
    return std::shared_ptr<const RequestValidator>(std::move(v));
}

base::Error RequestValidator::prepare() {
    router_ = std::make_unique<Router>(doc_);
    const Json* schemes = nullptr;
    if (auto c = doc_.find("components"); c != doc_.end() && c->is_object())
        if (auto s = c->find("securitySchemes"); s != c->end() && s->is_object()) schemes = &*s;

    for (const Route& r : router_->routes()) {
        Operation op;
        // Path-level parameters, then the operation's, which replace those of the same name and place.
        for (const Json* list : {r.pathItem, r.operation}) {
            auto ps = list->find("parameters");
            if (ps == list->end() || !ps->is_array()) continue;
            for (const auto& raw : *ps) {
                const Json* p = deref(doc_, raw);
                if (!p || !p->contains("name") || !p->contains("in"))
                    return base::Error(fmt::format("{} {}: a parameter has no name or place", r.method, r.path));
                Param param;
                param.name = p->value("name", "");
                param.in = p->value("in", "");
                if (param.in != "path" && param.in != "query" && param.in != "header")
                    return base::Error(
                        fmt::format("{} {}: parameter {} in {} is not supported", r.method, r.path, param.name, param.in));
                param.required = param.in == "path" || p->value("required", false);
                if (auto s = p->find("schema"); s != p->end()) {
                    const Json* sd = deref(doc_, *s);
                    if (sd) {
                        param.type = sd->value("type", "");
                        param.int32 = sd->value("format", "") == "int32";
                    }
                    auto compiled = CompiledSchema::compile(doc_, *s);
                    if (!compiled) return base::Error::wrap(fmt::format("{} {}", r.method, r.path), compiled.error());
                    param.schema = *compiled;
                }
                auto same = std::find_if(op.params.begin(), op.params.end(),
                                         [&](const Param& q) { return q.name == param.name && q.in == param.in; });
                if (same != op.params.end()) *same = std::move(param);
                else op.params.push_back(std::move(param));
            }
        }
        if (auto rb = r.operation->find("requestBody"); rb != r.operation->end()) {
            const Json* b = deref(doc_, *rb);
            if (!b) return base::Error(fmt::format("{} {}: request body is not an object", r.method, r.path));
            Body body;
            body.required = b->value("required", false);
            if (auto content = b->find("content"); content != b->end() && content->is_object()) {
                for (auto m = content->begin(); m != content->end(); ++m) {
                    std::string media = lower(m.key());
                    body.mediaTypes.push_back(media);
                    if (body.schema || !jsonMedia(media) || !m->is_object()) continue;
                    auto s = m->find("schema");
                    if (s == m->end()) continue;
                    body.schema = &*s;
                    if (s->is_object() && s->contains("$ref")) body.schemaName = (*s)["$ref"].get<std::string>();
                    auto compiled = CompiledSchema::compile(doc_, *s);
                    if (!compiled) return base::Error::wrap(fmt::format("{} {}", r.method, r.path), compiled.error());
                    body.compiled = *compiled;
                }
            }
            op.body = std::move(body);
        }
        const Json* sec = nullptr;
        if (auto s = r.operation->find("security"); s != r.operation->end()) sec = &*s;
        else if (auto g = doc_.find("security"); g != doc_.end()) sec = &*g;
        if (sec && sec->is_array()) {
            for (const auto& alt : *sec) {
                if (!alt.is_object()) continue;
                std::vector<std::pair<std::string, std::vector<std::string>>> need;
                for (auto it = alt.begin(); it != alt.end(); ++it) {
                    if (!schemes || !schemes->contains(it.key()))
                        return base::Error(fmt::format("{} {}: security scheme {} is not defined", r.method, r.path,
                                                       it.key()));
                    std::vector<std::string> scopes;
                    if (it->is_array())
                        for (const auto& s : *it)
                            if (s.is_string()) scopes.push_back(s.get<std::string>());
                    need.emplace_back(it.key(), std::move(scopes));
                }
                op.security.push_back(std::move(need));
            }
        }
        ops_.push_back(std::move(op));
    }
    return {};
}

Verdict RequestValidator::Validate(const Request& req) const {
    try {
        std::string_view path = req.target, query;
        if (auto q = path.find('?'); q != std::string_view::npos) {
            query = path.substr(q + 1);
            path = path.substr(0, q);
        }
        auto m = router_->FindRoute(req.method, path);
        if (!m) {
            const base::Error& e = m.error();
            if (e.is(ErrNoRoute()) || e.is(ErrMethodNotAllowed())) return {400, e.text(), {}};
            return {500, fmt::format("error validating route: {}", e.text()), {}};
        }
        const Operation& op = ops_[static_cast<std::size_t>(m->route - router_->routes().data())];
        if (auto v = checkSecurity(op, req)) return *v;
        if (auto v = checkParams(op, *m, query, req)) return *v;
        if (op.body) return checkBody(*op.body, req);
        return {};
    } catch (const std::exception& e) {
        return {500, fmt::format("error validating request: {}", e.what()), {}};
    }
}

std::optional<Verdict> RequestValidator::checkSecurity(const Operation& op, const Request& req) const {
    if (op.security.empty()) return std::nullopt;
    std::string failed;
    auto authorization = req.header("Authorization");
    for (const auto& alt : op.security) {
        base::Error err;
        for (const auto& [scheme, scopes] : alt) {
            err = auth_(server::AuthenticationInput{scheme, authorization, scopes});
            if (err) break;
        }
        if (!err) return std::nullopt;
        if (!failed.empty()) failed += " | ";
        failed += err.text();
    }
    return Verdict{403, "security requirements failed: " + failed, {}};
}

std::optional<Verdict> RequestValidator::checkParams(const Operation& op, const RouteMatch& m, std::string_view query,
                                                     const Request& req) const {
    for (const Param& p : op.params) {
        auto fail = [&](const std::string& reason) {
            return Verdict{400, firstLine(fmt::format("parameter {} in {} has an error: {}", quote(p.name), p.in, reason)),
                           {}};
        };
        std::optional<std::string> text;
        if (p.in == "path") {
            for (const auto& [name, raw] : m.pathParams) {
                if (name != p.name) continue;
                text = percentDecode(raw, false);
                if (!text) return fail(fmt::format("value {} holds a bad percent escape", quote(raw)));
            }
        } else if (p.in == "query") {
            auto v = queryValue(query, p.name);
            if (v && !*v) return fail("the value holds a bad percent escape");
            if (v) text = std::move(**v);
        } else if (auto h = req.header(p.name)) {
            text = std::string(*h);
        }
        if (!text) {
            if (p.required) return fail("value is required but missing");
            continue;
        }
        auto value = convert(*text, p.type, p.int32);
        if (!value) return fail(value.error().text());
        if (p.schema)
            if (auto why = p.schema->check(*value)) return fail("doesn't match schema: " + *why);
    }
    return std::nullopt;
}

Verdict RequestValidator::checkBody(const Body& body, const Request& req) const {
    auto fail = [](const std::string& reason) {
        return Verdict{400, firstLine("request body has an error: " + reason), {}};
    };
    if (req.body.empty()) {
        if (body.required) return fail("value is required but missing");
        return {};
    }
    std::string_view ct = req.header("Content-Type").value_or("");
    std::string media = lower(trim(ct.substr(0, ct.find(';'))));
    bool known = std::any_of(body.mediaTypes.begin(), body.mediaTypes.end(),
                             [&](const std::string& m) { return mediaMatches(m, media); });
    if (!known) return fail("header Content-Type has unexpected value " + quote(ct));
    if (!body.schema || !jsonMedia(media)) return {};

    // Measured before it is parsed: a parser, the schema check and the
    // writer all recurse once per level.
    if (req.body.size() > maxJsonBody_)
        return Verdict{413, fmt::format("request body has an error: larger than {} bytes", maxJsonBody_), {}};
    if (base::jsonDepth(req.body) > base::kMaxJsonDepth)
        return fail(fmt::format("failed to decode request body: nesting deeper than {} levels", base::kMaxJsonDepth));
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(req.body);
    } catch (const nlohmann::json::exception& e) {
        std::string_view what = e.what();
        if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string_view::npos)
            what.remove_prefix(close + 2);
        return fail("failed to decode request body: " + std::string(what));
    }
    bool filled = fillDefaults(doc_, *body.schema, value);
    if (auto why = body.compiled->check(value)) {
        std::string where = body.schemaName.empty() ? "" : " " + body.schemaName;
        return fail(fmt::format("doesn't match schema{}: {}", where, *why));
    }
    Verdict v;
    if (filled) {
        v.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        // The routes hold the body with its defaults to the same cap.
        if (v.body->size() > maxJsonBody_)
            return Verdict{413, fmt::format("request body has an error: larger than {} bytes", maxJsonBody_), {}};
    }
    return v;
}

}  // namespace api
