#include "server/state/records.h"

#include <fmt/format.h>

#include <cctype>
#include <limits>
#include <type_traits>

#include "base/text.h"
#include "base/jsondepth.h"

namespace server {
namespace {

template <class T>
void putOpt(Json& j, const char* key, const std::optional<T>& v) {
    if (v) j[key] = *v;
}

const char* kindOf(const Json& v) {
    switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "text";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "object";
    case Json::value_t::number_float: return "number";
    default: return "integer";
    }
}

// Reads the fields of one JSON object; keeps the first error.
class Fields {
public:
    explicit Fields(const Json& j) : j_(j) {
        if (!j.is_object()) err = base::Error(fmt::format("want object, got {}", kindOf(j)));
    }

    // The value under `key` (exact, then case-folded), or null when absent or null.
    const Json* find(std::string_view key) const {
        if (err) return nullptr;
        const Json* hit = nullptr;
        auto it = j_.find(key);
        if (it != j_.end()) {
            hit = &*it;
        } else {
            for (auto i = j_.begin(); i != j_.end(); ++i)
                if (base::equalFold(i.key(), key)) {
                    hit = &i.value();
                    break;
                }
        }
        return hit && !hit->is_null() ? hit : nullptr;
    }

    void fail(std::string_view key, const char* want, const Json& got) {
        if (!err)
            err = base::Error(fmt::format("{}: want {}, got {}", base::debugQuote(key), want, kindOf(got)));
    }
    void failIn(std::string_view key, const base::Error& inner) {
        if (!err) err = base::Error::wrap(base::debugQuote(key), inner);
    }

    void any(std::string_view key, Json& out) {
        if (const Json* v = find(key)) out = *v;
    }
    void text(std::string_view key, std::string& out) {
        if (const Json* v = find(key)) {
            if (v->is_string()) out = v->get<std::string>();
            else fail(key, "text", *v);
        }
    }
    void text(std::string_view key, std::optional<std::string>& out) {
        std::string s;
        if (find(key)) {
            text(key, s);
            if (!err) out = std::move(s);
        }
    }
    void boolean(std::string_view key, bool& out) {
        if (const Json* v = find(key)) {
            if (v->is_boolean()) out = v->get<bool>();
            else fail(key, "boolean", *v);
        }
    }
    void boolean(std::string_view key, std::optional<bool>& out) {
        bool b = false;
        if (find(key)) {
            boolean(key, b);
            if (!err) out = b;
        }
    }
    template <class I>
    void integer(std::string_view key, I& out) {
        if (const Json* v = find(key)) {
            if (v->is_number_integer()) {
                if (v->is_number_unsigned()) {
                    auto u = v->get<uint64_t>();
                    if (u <= static_cast<uint64_t>(std::numeric_limits<I>::max())) {
                        out = static_cast<I>(u);
                        return;
                    }
                } else {
                    auto s = v->get<int64_t>();
                    if (s >= std::numeric_limits<I>::min() && s <= std::numeric_limits<I>::max()) {
                        out = static_cast<I>(s);
                        return;
                    }
                }
                if (!err) err = base::Error(fmt::format("{}: integer out of range", base::debugQuote(key)));
                return;
            }
            fail(key, "integer", *v);
        }
    }
    template <class I>
    void integer(std::string_view key, std::optional<I>& out) {
        I n{};
        if (find(key)) {
            integer(key, n);
            if (!err) out = n;
        }
    }
    template <class T, class F>
    void list(std::string_view key, std::optional<std::vector<T>>& out, F parse) {
        const Json* v = find(key);
        if (!v) return;
        if (!v->is_array()) return fail(key, "list", *v);
        std::vector<T> items;
        for (std::size_t i = 0; i < v->size(); ++i) {
            auto r = parse((*v)[i]);
            if (!r) return failIn(fmt::format("{}[{}]", key, i), r.error());
            items.push_back(std::move(*r));
        }
        out = std::move(items);
    }
    template <class T, class F>
    void table(std::string_view key, std::optional<std::map<std::string, T>>& out, F parse) {
        const Json* v = find(key);
        if (!v) return;
        if (!v->is_object()) return fail(key, "object", *v);
        std::map<std::string, T> items;
        for (auto it = v->begin(); it != v->end(); ++it) {
            auto r = parse(it.value());
            if (!r) return failIn(fmt::format("{}[{}]", key, it.key()), r.error());
            items[it.key()] = std::move(*r);
        }
        out = std::move(items);
    }

    base::Error err;

private:
    const Json& j_;
};

template <class T>
base::Result<T> done(Fields& f, T v) {
    if (f.err) return f.err;
    return v;
}

}  // namespace

Json toJson(const Router& r) {
    Json j = Json::object();
    j["Name"] = r.Name;
    j["description"] = r.Description;
    j["enabled"] = r.Enabled;
    j["url"] = r.Url;
    return j;
}

Json toJson(const AnchorData& d) {
    Json j = Json::object();
    j["AnchorID"] = d.AnchorID;
    putOpt(j, "RSSI", d.RSSI);
    putOpt(j, "Timestamp", d.Timestamp);
    return j;
}

Json toJson(const Anchor& a) {
    Json j = Json::object();
    j["AnchorID"] = a.AnchorID;
    putOpt(j, "Broadcasting", a.Broadcasting);
    putOpt(j, "Connected", a.Connected);
    putOpt(j, "Location", a.Location);
    putOpt(j, "MAC", a.MAC);
    if (a.NodeMap) {
        Json m = Json::object();
        for (const auto& [k, v] : *a.NodeMap) m[k] = toJson(v);
        j["NodeMap"] = std::move(m);
    }
    putOpt(j, "Scanning", a.Scanning);
    putOpt(j, "Streaming", a.Streaming);
    putOpt(j, "Version", a.Version);
    return j;
}

Json toJson(const Line& l) {
    Json j = Json::object();
    j["Name"] = l.Name;
    j["advertise"] = l.Advertise;
    if (l.Anchor) {
        Json a = Json::array();
        for (const auto& x : *l.Anchor) a.push_back(toJson(x));
        j["anchor"] = std::move(a);
    }
    j["anchors"] = l.Anchors;
    j["description"] = l.Description;
    j["enabled"] = l.Enabled;
    j["scan"] = l.Scan;
    j["udp"] = l.Udp;
    j["url"] = l.Url;
    return j;
}

Json toJson(const Node& n) {
    Json j = Json::object();
    if (n.AnchorList) {
        Json a = Json::array();
        for (const auto& x : *n.AnchorList) a.push_back(toJson(x));
        j["AnchorList"] = std::move(a);
    }
    putOpt(j, "Connectable", n.Connectable);
    putOpt(j, "LastAnchor", n.LastAnchor);
    putOpt(j, "LastTime", n.LastTime);
    j["MAC"] = n.MAC;
    putOpt(j, "ManufactorData", n.ManufactorData);
    putOpt(j, "Name", n.Name);
    putOpt(j, "ServiceData", n.ServiceData);
    putOpt(j, "Services", n.Services);
    return j;
}

Json toJson(const Mqtt& m) {
    Json j = Json::object();
    j["enabled"] = m.Enabled;
    j["passwd"] = m.Passwd;
    j["port"] = m.Port;
    j["qos"] = m.Qos;
    j["topic"] = m.Topic;
    j["url"] = m.Url;
    j["user"] = m.User;
    return j;
}

Json toJson(const Error& e) {
    Json j = Json::object();
    j["code"] = e.Code;
    j["message"] = e.Message;
    return j;
}

base::Result<Router> routerFromJson(const Json& j) {
    Fields f(j);
    Router r;
    f.text("Name", r.Name);
    f.text("description", r.Description);
    f.boolean("enabled", r.Enabled);
    f.text("url", r.Url);
    return done(f, std::move(r));
}

base::Result<AnchorData> anchorDataFromJson(const Json& j) {
    Fields f(j);
    AnchorData d;
    f.any("AnchorID", d.AnchorID);
    f.integer("RSSI", d.RSSI);
    f.integer("Timestamp", d.Timestamp);
    return done(f, std::move(d));
}

base::Result<Anchor> anchorFromJson(const Json& j) {
    Fields f(j);
    Anchor a;
    f.any("AnchorID", a.AnchorID);
    f.boolean("Broadcasting", a.Broadcasting);
    f.boolean("Connected", a.Connected);
    f.text("Location", a.Location);
    f.text("MAC", a.MAC);
    f.table("NodeMap", a.NodeMap, anchorDataFromJson);
    f.boolean("Scanning", a.Scanning);
    f.boolean("Streaming", a.Streaming);
    f.text("Version", a.Version);
    return done(f, std::move(a));
}

base::Result<Line> lineFromJson(const Json& j) {
    Fields f(j);
    Line l;
    f.text("Name", l.Name);
    f.boolean("advertise", l.Advertise);
    f.list("anchor", l.Anchor, anchorFromJson);
    f.integer("anchors", l.Anchors);
    f.text("description", l.Description);
    f.boolean("enabled", l.Enabled);
    f.boolean("scan", l.Scan);
    f.boolean("udp", l.Udp);
    f.text("url", l.Url);
    return done(f, std::move(l));
}

base::Result<Node> nodeFromJson(const Json& j) {
    Fields f(j);
    Node n;
    f.list("AnchorList", n.AnchorList, anchorDataFromJson);
    f.boolean("Connectable", n.Connectable);
    f.text("LastAnchor", n.LastAnchor);
    f.integer("LastTime", n.LastTime);
    f.text("MAC", n.MAC);
    f.text("ManufactorData", n.ManufactorData);
    f.text("Name", n.Name);
    f.text("ServiceData", n.ServiceData);
    f.text("Services", n.Services);
    return done(f, std::move(n));
}

base::Result<Mqtt> mqttFromJson(const Json& j) {
    Fields f(j);
    Mqtt m;
    f.boolean("enabled", m.Enabled);
    f.text("passwd", m.Passwd);
    f.integer("port", m.Port);
    f.integer("qos", m.Qos);
    f.text("topic", m.Topic);
    f.text("url", m.Url);
    f.text("user", m.User);
    return done(f, std::move(m));
}

base::Result<Error> errorFromJson(const Json& j) {
    Fields f(j);
    Error e;
    f.integer("code", e.Code);
    f.text("message", e.Message);
    return done(f, std::move(e));
}

template <class T>
base::Result<T> parseJson(std::string_view text) {
    if (base::jsonDepth(text) > base::kMaxJsonDepth) return base::Error("invalid JSON: nested too deep");
    Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return base::Error("invalid JSON");
    if constexpr (std::is_same_v<T, Router>) return routerFromJson(j);
    else if constexpr (std::is_same_v<T, AnchorData>) return anchorDataFromJson(j);
    else if constexpr (std::is_same_v<T, Anchor>) return anchorFromJson(j);
    else if constexpr (std::is_same_v<T, Line>) return lineFromJson(j);
    else if constexpr (std::is_same_v<T, Node>) return nodeFromJson(j);
    else if constexpr (std::is_same_v<T, Mqtt>) return mqttFromJson(j);
    else return errorFromJson(j);
}

template base::Result<Router> parseJson<Router>(std::string_view);
template base::Result<AnchorData> parseJson<AnchorData>(std::string_view);
template base::Result<Anchor> parseJson<Anchor>(std::string_view);
template base::Result<Line> parseJson<Line>(std::string_view);
template base::Result<Node> parseJson<Node>(std::string_view);
template base::Result<Mqtt> parseJson<Mqtt>(std::string_view);
template base::Result<Error> parseJson<Error>(std::string_view);

}  // namespace server
