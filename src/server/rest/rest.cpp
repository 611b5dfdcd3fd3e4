#include "server/rest/rest.h"
#include "server/rest/rest_routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <mutex>
#include <optional>

#include "base/jsondepth.h"
#include "base/gzip.h"
#include "base/log.h"
#include "base/text.h"
#include "server/lines/cmd.h"
#include "server/lines/node.h"
#include "server/state/records_text.h"

namespace server {
namespace {

using base::lower;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Every record of a table in its order; null, not [], when there is none.
template <class Map>
Json listOf(const Map& table) {
    Json list;
    for (const auto& [key, rec] : table)
        if (rec) list.push_back(toJson(*rec));
    return list;
}

// A record as JSON; written straight into the reply unless it is to be indented.
template <class T>
base::Error replyRecord(RestContext& ctx, int status, const T& rec) {
    if (ctx.pretty()) return ctx.JSON(status, toJson(rec));
    std::string out;
    appendJson(out, rec);
    return ctx.JSONText(status, std::move(out));
}

// The same for every record of a table; `perRecord` guesses a record's size.
template <class Map>
base::Error replyList(RestContext& ctx, const Map& table, std::size_t perRecord) {
    if (ctx.pretty()) return ctx.JSON(200, listOf(table));
    std::string out;
    out.reserve(table.size() * perRecord + 8);
    for (const auto& [key, rec] : table) {
        if (!rec) continue;
        out.push_back(out.empty() ? '[' : ',');
        appendJson(out, *rec);
    }
    if (out.empty()) return ctx.JSONText(200, "null");
    out.push_back(']');
    return ctx.JSONText(200, std::move(out));
}

std::optional<bool> onOffWord(const std::string& word) {
    std::string w = lower(word);
    if (w == "on" || w == "1" || w == "true") return true;
    if (w == "off" || w == "0" || w == "false") return false;
    return std::nullopt;
}

// Whether the JSON object `body` has `key` (in any case) with a value.
bool hasKey(std::string_view body, std::string_view key) {
    if (body.empty()) return false;
    Json j = Json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object()) return false;
    for (const auto& [k, v] : j.items())
        if (!v.is_null() && restinio::impl::is_equal_caseless(k, key)) return true;
    return false;
}

Mqtt masked(Mqtt m) {
    if (!m.Passwd.empty()) m.Passwd = kMqttPasswdMask;
    return m;
}

template <class T>
base::Result<T> decodeBody(std::string_view contentType, std::string_view body,
                           base::Result<T> (*fromJson)(const Json&)) {
    if (body.empty()) return T{};
    std::string_view media = trim(contentType.substr(0, contentType.find(';')));
    if (!restinio::impl::is_equal_caseless(media, "application/json"))
        return base::Error(fmt::format("unsupported media type {}", base::debugQuote(media)));
    if (base::jsonDepth(body) > base::kMaxJsonDepth)
        return base::Error(fmt::format("nesting deeper than {} levels", base::kMaxJsonDepth));
    Json j = Json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return base::Error("invalid JSON");
    if (j.is_null()) return T{};
    return fromJson(j);
}

}  // namespace

// ---- context ----------------------------------------------------------------

RestContext::RestContext(const HttpRequest& req) : req_(req), pretty_(wantsPretty(req)) {}

std::string_view RestContext::body() const { return req_.body(); }

std::string RestContext::contentType() const { return req_.header().get_field_or("Content-Type", ""); }

base::Error RestContext::JSON(int status, const Json& j) {
    reply_ = HttpReply::json(status, j, pretty_);
    return {};
}

base::Error RestContext::JSONText(int status, std::string compact) {
    reply_ = HttpReply{};
    reply_.status = status;
    reply_.body = std::move(compact);
    reply_.body.push_back('\n');
    return {};
}

base::Error RestContext::String(int status, std::string text) {
    reply_ = HttpReply::text(status, std::move(text));
    return {};
}

base::Error RestContext::NoContent(int status) {
    reply_ = HttpReply::empty(status);
    return {};
}

base::Error RestContext::Fail(int status, std::string message) {
    return JSON(status, toJson(Error{status, std::move(message)}));
}

void RestContext::Refuse(int status, std::string text) { reply_ = HttpReply::message(status, std::move(text), pretty_); }

base::Result<Line> decodeLine(std::string_view contentType, std::string_view body) {
    return decodeBody<Line>(contentType, body, lineFromJson);
}

base::Result<Mqtt> decodeMqtt(std::string_view contentType, std::string_view body) {
    return decodeBody<Mqtt>(contentType, body, mqttFromJson);
}

// ---- tables -----------------------------------------------------------------

base::Error RestServer::GetRouters(RestContext& ctx) {
    base::out("GetRouters called!\n");
    std::lock_guard lk(s_->Lock);
    return replyList(ctx, s_->Routers, 64);
}

base::Error RestServer::GetLines(RestContext& ctx) {
    base::out("GetLines called!\n");
    std::lock_guard lk(s_->Lock);
    return replyList(ctx, s_->Lines, 128);
}

base::Error RestServer::GetLine(RestContext& ctx, const std::string& name) {
    base::out("GetLine called!\n");
    std::lock_guard lk(s_->Lock);
    auto it = s_->Lines.find(lower(name));
    if (it == s_->Lines.end() || !it->second)
        return ctx.Fail(404, fmt::format("Could not find Link with name: {}", name));
    return replyRecord(ctx, 200, *it->second);
}

base::Error RestServer::PutLine(RestContext& ctx, const std::string& name) {
    // Control bytes in the name are shown escaped: it cannot break the output's lines.
    base::out(fmt::format("PutLine called! ({})\n", base::escapeControls(name)));
    if (ctx.body().size() > limits_.maxBody) {
        std::lock_guard lk(s_->Lock);
        return ctx.Fail(413, fmt::format("Line larger than {} bytes", limits_.maxBody));
    }
    auto line = decodeLine(ctx.contentType(), ctx.body());
    std::lock_guard lk(s_->Lock);
    if (!line) return ctx.Fail(400, "Invalid format for Line");
    line->Name = lower(name);
    if (s_->Lines.size() >= limits_.maxLines && !s_->Lines.contains(line->Name))
        return ctx.Fail(400, fmt::format("Too many lines: at most {}", limits_.maxLines));
    auto rec = std::make_shared<Line>(std::move(*line));
    s_->Lines.erase(rec->Name);
    s_->Lines[rec->Name] = rec;
    return replyRecord(ctx, 201, *rec);
}

base::Error RestServer::DeleteLine(RestContext& ctx, const std::string& name) {
    base::out("DeleteLine called!\n");
    std::lock_guard lk(s_->Lock);
    auto it = s_->Lines.find(lower(name));
    if (it == s_->Lines.end()) return ctx.Fail(404, fmt::format("Could not find Link with name: {}", name));
    s_->Lines.erase(it);
    return ctx.NoContent(204);
}

base::Error RestServer::GetAnchors(RestContext& ctx, const std::string&) {
    base::out("GetAnchors called!\n");
    std::lock_guard lk(s_->Lock);
    return ctx.JSON(200, listOf(s_->Anchors));
}

base::Error RestServer::GetAnchor(RestContext& ctx, const std::string&) {
    base::out("GetAnchor called!\n");
    std::lock_guard lk(s_->Lock);
    return ctx.JSON(200, listOf(s_->Anchors));
}

base::Error RestServer::GetMqtt(RestContext& ctx) {
    base::out("GetMqtt called!\n");
    std::lock_guard lk(s_->Lock);
    return ctx.JSON(200, toJson(masked(s_->Mqtt ? *s_->Mqtt : Mqtt{})));
}

base::Error RestServer::PutMqtt(RestContext& ctx) {
    base::out("PutMqtt called!\n");
    if (ctx.body().size() > limits_.maxBody) {
        std::lock_guard lk(s_->Lock);
        return ctx.Fail(413, fmt::format("MQTT Settings larger than {} bytes", limits_.maxBody));
    }
    auto m = decodeMqtt(ctx.contentType(), ctx.body());
    const bool hasPasswd = m && hasKey(ctx.body(), "passwd");
    std::lock_guard lk(s_->Lock);
    if (!m) return ctx.Fail(400, "Invalid format for MQTT Settings");
    // A client that read the settings and writes them back, or leaves the
    // password out, keeps the password.
    if (!hasPasswd || m->Passwd == kMqttPasswdMask) m->Passwd = s_->Mqtt ? s_->Mqtt->Passwd : "";
    s_->Mqtt = std::make_shared<Mqtt>(std::move(*m));
    if (s_->MqttChanged) s_->MqttChanged(*s_->Mqtt);
    ctx.JSON(201, toJson(masked(*s_->Mqtt)));
    // Running settings differ from the file's until the console writes it.
    ctx.reply().headers.emplace_back(kMqttKeptHeader, *s_->Mqtt == s_->MqttInFile ? "yes" : "no");
    return {};
}

// ---- anchors ----------------------------------------------------------------

namespace {

using AnchorCommand = base::Error (*)(const std::shared_ptr<Server>&, bool, const std::string&, int);

base::Error switchAnchor(Server& s, const std::shared_ptr<Server>& sp, RestContext& ctx, const std::string& anchorID,
                         const std::string& onOff, AnchorCommand cmd, const char* onText, const char* offText) {
    std::lock_guard lk(s.Lock);
    auto on = onOffWord(onOff);
    if (!on) return ctx.Fail(400, fmt::format("Invalid OnOff parameter: {}", onOff));
    auto ref = s.getAnchor(anchorID);
    if (!ref) return ctx.Fail(400, ref.error().text());
    if (base::Error err = cmd(sp, *on, ref->line, ref->number)) return ctx.Fail(400, err.text());
    return ctx.String(200, fmt::format(fmt::runtime(*on ? onText : offText), anchorID));
}

}  // namespace

base::Error RestServer::PutAnchorScan(RestContext& ctx, const std::string& anchorID, const std::string& onOff) {
    base::out("PutAnchorScan called!\n");
    return switchAnchor(*s_, s_, ctx, anchorID, onOff, CmdScan, "Anchor: {} is scanning!", "Anchor: {} doesn`t scan!");
}

base::Error RestServer::PutAnchorBroadcast(RestContext& ctx, const std::string& anchorID, const std::string& onOff) {
    base::out("PutAnchorBroadcast called!\n");
    return switchAnchor(*s_, s_, ctx, anchorID, onOff, CmdAdv, "Anchor: {} is broadcasting!",
                        "Anchor: {} doesn`t broadcast!");
}

// The connection commands take the gateway lock only to name the anchor and
// to read or change its slot: a dial or a read holds its anchor's own lock.
base::Result<AnchorRef> RestServer::anchorRef(const std::string& anchorID) {
    std::lock_guard lk(s_->Lock);
    return s_->getAnchor(anchorID);
}

base::Error RestServer::PutAnchorConnect(RestContext& ctx, const std::string& anchorID, const std::string& mac) {
    base::out("PutAnchorConnect called!\n");
    const std::string key = lower(mac);
    auto ref = anchorRef(anchorID);
    if (!ref) return ctx.Fail(400, ref.error().text());
    if (base::Error err = CmdConnect(s_, key, ref->line, ref->number)) return ctx.Fail(400, err.text());
    return ctx.String(200, fmt::format("Anchor: {} is connected to Node: {}!", anchorID, mac));
}

base::Error RestServer::PutAnchorDisconnect(RestContext& ctx, const std::string& anchorID, const std::string& mac) {
    base::out("PutAnchorDisconnect called!\n");
    const std::string key = lower(mac);
    auto ref = anchorRef(anchorID);
    if (!ref) return ctx.Fail(400, ref.error().text());
    if (base::Error err = CmdDisconnect(s_, key, ref->line, ref->number)) return ctx.Fail(400, err.text());
    return ctx.String(200, fmt::format("Anchor: {} is disconnected from Node: {}!", anchorID, mac));
}

base::Error RestServer::GetAnchorHandle(RestContext& ctx, const std::string& anchorID, const std::string& mac,
                                        int32_t handle) {
    base::out("GetAnchorHandle called!\n");
    const std::string key = lower(mac);
    auto ref = anchorRef(anchorID);
    if (!ref) return ctx.Fail(400, ref.error().text());
    auto value = cmdReadHandle(s_, key, ref->line, ref->number, handle);
    if (!value) return ctx.Fail(400, value.error().text());
    return ctx.String(200, base::hexLower(*value));
}

// Writes nothing: it ends the connection like the disconnect route.
base::Error RestServer::PutAnchorHandle(RestContext& ctx, const std::string& anchorID, const std::string& mac,
                                        int32_t) {
    base::out("PutAnchorHandle called!\n");
    const std::string key = lower(mac);
    auto ref = anchorRef(anchorID);
    if (!ref) return ctx.Fail(400, ref.error().text());
    if (base::Error err = CmdDisconnect(s_, key, ref->line, ref->number)) return ctx.Fail(400, err.text());
    return ctx.String(200, fmt::format("Anchor: {} is disconnected from Node: {}!", anchorID, mac));
}

// ---- nodes ------------------------------------------------------------------

struct RestServer::NodesCache {
    // Taken before Lock, and only for a moment: never while a list is encoded.
    std::mutex mu;
    std::chrono::steady_clock::time_point built;
    std::shared_ptr<const std::string> plain;  // null until a whole list was kept
    std::shared_ptr<const std::string> gzip;   // made on the first request that takes it
};

namespace {

// The node list, read from the table a step at a time: each step takes the
// locks, writes a few records and lets go, so the scan path waits for one
// step at most and the list is never whole in memory. Records come in the
// table's order; each is as it was when its step read it.
class NodesStream {
public:
    struct Options {
        bool pretty = false;
        bool gzip = false;
        std::optional<std::string> after;  // the records after this key
        std::size_t limit = SIZE_MAX;
        // A whole compact list up to kNodesKeptBytes is kept here for the requests that follow.
        std::shared_ptr<RestServer::NodesCache> keep;
    };

    NodesStream(std::shared_ptr<Server> s, Options o)
        : s_(std::move(s)), o_(std::move(o)), cursor_(o_.after), started_(std::chrono::steady_clock::now()) {}
    NodesStream(const NodesStream&) = delete;
    NodesStream& operator=(const NodesStream&) = delete;

    // The next piece of the body; false with the last one.
    bool next(std::string& out) {
        while (!done_) {
            text_.clear();
            step(text_);
            if (!o_.gzip) {
                out += text_;
                return !done_;
            }
            if (!zip_.add(text_, done_, out)) {
                // The list goes out as it is when it cannot be compressed; the route said it would be gzipped.
                throw std::runtime_error("gzip failed");
            }
            if (!out.empty() || done_) return !done_;
        }
        return false;
    }

private:
    // Records per step: about 256 KiB of text, half a millisecond under the locks.
    static constexpr std::size_t kStepRecords = 512;

    void step(std::string& out) {
        nodes_.clear();
        bool end = false;
        {
            std::lock_guard lk(s_->Lock);
            std::lock_guard scan(s_->advMutex);
            const auto& table = s_->Nodes;
            auto it = cursor_ ? table.upper_bound(*cursor_) : table.begin();
            std::size_t n = 0;
            for (; it != table.end() && n < kStepRecords && count_ < o_.limit; ++it) {
                if (!it->second) continue;
                ++n;
                ++count_;
                if (o_.pretty) {
                    nodes_.push_back(*it->second);  // encoded below, without the locks
                } else {
                    out += count_ == 1 ? '[' : ',';
                    appendJson(out, *it->second);
                }
                cursor_ = it->first;
            }
            end = it == table.end() || count_ >= o_.limit;
        }
        for (const Node& n : nodes_) {
            out += pretty1st_ ? "[\n  " : ",\n  ";
            pretty1st_ = false;
            // An element of the list is indented one level deeper than the node alone.
            std::string one = toJson(n).dump(2, ' ', false, Json::error_handler_t::replace);
            for (char c : one) {
                out += c;
                if (c == '\n') out += "  ";
            }
        }
        if (end) {
            done_ = true;
            if (count_ == 0) out += "null";
            else out += o_.pretty ? "\n]" : "]";
            out += '\n';
        }
        if (o_.keep) keepText(out);
    }

    void keepText(const std::string& piece) {
        if (kept_.size() + piece.size() > kNodesKeptBytes) {
            o_.keep.reset();
            kept_ = std::string();
            return;
        }
        kept_ += piece;
        if (!done_) return;
        std::lock_guard lk(o_.keep->mu);
        if (o_.keep->plain && o_.keep->built >= started_) return;
        o_.keep->plain = std::make_shared<const std::string>(std::move(kept_));
        o_.keep->gzip.reset();
        o_.keep->built = started_;
    }

    std::shared_ptr<Server> s_;
    Options o_;
    std::optional<std::string> cursor_;  // key of the last record written
    std::size_t count_ = 0;
    bool done_ = false;
    bool pretty1st_ = true;
    std::vector<Node> nodes_;  // a pretty step's copies
    std::string text_;
    std::string kept_;
    std::chrono::steady_clock::time_point started_;
    base::GzipStream zip_;
};

}  // namespace

RestServer::RestServer(std::shared_ptr<Server> s, RestLimits limits)
    : s_(std::move(s)), limits_(limits), nodes_(std::make_shared<NodesCache>()) {}
RestServer::~RestServer() = default;

base::Error RestServer::GetNodes(RestContext& ctx) {
    base::out("GetNodes called!\n");
    const std::string_view query = ctx.request().header().query();
    NodesStream::Options o;
    o.pretty = ctx.pretty();
    if (auto v = queryValue(query, "limit")) {
        int64_t n = 0;
        const std::string& t = v->value_or("");
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
        if (!*v || t.empty() || ec != std::errc() || end != t.data() + t.size() || n < 1 || n > INT32_MAX)
            return ctx.Fail(400, fmt::format("Invalid limit parameter: {} (a whole number from 1 to {})",
                                             base::escapeControls(v->value_or("")), INT32_MAX));
        o.limit = static_cast<std::size_t>(n);
    }
    if (auto v = queryValue(query, "after")) {
        if (!*v) return ctx.Fail(400, "Invalid after parameter: a bad percent escape");
        o.after = lower(**v);
    }
    const bool paged = o.after || o.limit != SIZE_MAX;
    HttpReply& r = ctx.reply();
    r = HttpReply{};
    r.status = 200;
    if (o.pretty || paged) {
        auto st = std::make_shared<NodesStream>(s_, std::move(o));
        r.stream = [st](std::string& out) { return st->next(out); };
        return {};
    }
    o.gzip = acceptsGzip(ctx.request().header().get_field_or("Accept-Encoding", ""));
    r.headers.emplace_back("Vary", "Accept-Encoding");
    if (o.gzip) r.headers.emplace_back("Content-Encoding", "gzip");
    {
        // A list kept less than kNodesListAge ago is answered as it is.
        std::lock_guard cache(nodes_->mu);
        if (nodes_->plain && std::chrono::steady_clock::now() - nodes_->built < kNodesListAge) {
            if (!o.gzip) {
                r.shared = nodes_->plain;
                return {};
            }
            if (!nodes_->gzip) nodes_->gzip = std::make_shared<const std::string>(base::gzip(*nodes_->plain));
            if (!nodes_->gzip->empty()) {
                r.shared = nodes_->gzip;
                return {};
            }
        }
    }
    o.keep = nodes_;
    auto st = std::make_shared<NodesStream>(s_, std::move(o));
    r.stream = [st](std::string& out) { return st->next(out); };
    return {};
}

namespace {

base::Error replyNode(Server& s, RestContext& ctx, const std::string& mac, const char* notFound) {
    const std::string key = lower(mac);
    std::lock_guard lk(s.Lock);
    std::lock_guard scan(s.advMutex);
    auto it = s.Nodes.find(key);
    if (it == s.Nodes.end() || !it->second) return ctx.Fail(404, fmt::format(fmt::runtime(notFound), key));
    return replyRecord(ctx, 200, *it->second);
}

}  // namespace

base::Error RestServer::GetNode(RestContext& ctx, const std::string& mac) {
    base::out("GetNode called!\n");
    return replyNode(*s_, ctx, mac, "Could not find Node with MAC: {}");
}

base::Error RestServer::GetNodeBroadcast(RestContext& ctx, const std::string& mac) {
    base::out("GetNodeBroadcast called!\n");
    return replyNode(*s_, ctx, mac, "Could not find Node with Addr: {}");
}

// Changes nothing: neither the header nor the body is used.
base::Error RestServer::PutNodeBroadcast(RestContext& ctx, const std::string& mac, const PutNodeBroadcastParams&) {
    base::out("PutNodeBroadcast called!\n");
    return replyNode(*s_, ctx, mac, "Could not find Node with Address: {}");
}

}  // namespace server
