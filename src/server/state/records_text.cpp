#include "server/state/records_text.h"

#include <charconv>
#include <string_view>

namespace server {
namespace {

std::string dumped(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

void putString(std::string& out, std::string_view s) { appendJsonString(out, s); }

void putInt(std::string& out, int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void putValue(std::string& out, const Json& j) {
    if (j.is_string()) putString(out, j.get_ref<const std::string&>());
    else out += dumped(j);
}

// Members of one object, with the commas between them.
class Members {
public:
    explicit Members(std::string& out) : out_(out) { out_.push_back('{'); }
    ~Members() { out_.push_back('}'); }
    Members(const Members&) = delete;
    Members& operator=(const Members&) = delete;

    // `key` is written as it is: the records' keys need no escapes.
    std::string& key(std::string_view key) {
        if (!first_) out_.push_back(',');
        first_ = false;
        out_.push_back('"');
        out_.append(key);
        out_.append("\":");
        return out_;
    }
    void text(std::string_view k, const std::string& v) { putString(key(k), v); }
    void text(std::string_view k, const std::optional<std::string>& v) {
        if (v) putString(key(k), *v);
    }
    void boolean(std::string_view k, bool v) { key(k).append(v ? "true" : "false"); }
    void boolean(std::string_view k, const std::optional<bool>& v) {
        if (v) boolean(k, *v);
    }
    void integer(std::string_view k, int64_t v) { putInt(key(k), v); }
    template <class I>
    void integer(std::string_view k, const std::optional<I>& v) {
        if (v) integer(k, *v);
    }
    void value(std::string_view k, const Json& v) { putValue(key(k), v); }

private:
    std::string& out_;
    bool first_ = true;
};

void appendJson(std::string& out, const AnchorData& d) {
    Members m(out);
    m.value("AnchorID", d.AnchorID);
    m.integer("RSSI", d.RSSI);
    m.integer("Timestamp", d.Timestamp);
}

}  // namespace

// Texts that need no escape are copied as they are; any other goes through
// the JSON library, so escapes and replacements are its own.
void appendJsonString(std::string& out, std::string_view s) {
    for (unsigned char c : s) {
        if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
            out += dumped(Json(std::string(s)));
            return;
        }
    }
    out.push_back('"');
    out.append(s);
    out.push_back('"');
}

void appendJson(std::string& out, const Router& r) {
    Members m(out);
    m.text("Name", r.Name);
    m.text("description", r.Description);
    m.boolean("enabled", r.Enabled);
    m.text("url", r.Url);
}

void appendJson(std::string& out, const Line& l) {
    Members m(out);
    m.text("Name", l.Name);
    m.boolean("advertise", l.Advertise);
    if (l.Anchor) {
        std::string& o = m.key("anchor");
        o.push_back('[');
        for (std::size_t i = 0; i < l.Anchor->size(); ++i) {
            if (i) o.push_back(',');
            o += dumped(toJson((*l.Anchor)[i]));
        }
        o.push_back(']');
    }
    m.integer("anchors", l.Anchors);
    m.text("description", l.Description);
    m.boolean("enabled", l.Enabled);
    m.boolean("scan", l.Scan);
    m.boolean("udp", l.Udp);
    m.text("url", l.Url);
}

void appendJson(std::string& out, const Node& n) {
    Members m(out);
    if (n.AnchorList) {
        std::string& o = m.key("AnchorList");
        o.push_back('[');
        for (std::size_t i = 0; i < n.AnchorList->size(); ++i) {
            if (i) o.push_back(',');
            appendJson(o, (*n.AnchorList)[i]);
        }
        o.push_back(']');
    }
    m.boolean("Connectable", n.Connectable);
    m.text("LastAnchor", n.LastAnchor);
    m.integer("LastTime", n.LastTime);
    m.text("MAC", n.MAC);
    m.text("ManufactorData", n.ManufactorData);
    m.text("Name", n.Name);
    m.text("ServiceData", n.ServiceData);
    m.text("Services", n.Services);
}

}  // namespace server
