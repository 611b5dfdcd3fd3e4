#include "server/http/http.h"

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <ctime>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>


#include "base/log.h"
#include "base/query.h"
#include "base/tasks.h"
#include "base/thread.h"

#include "server/http/restinio_overrides.h"

namespace server {
namespace {

// Request threads get more stack than the process default for the same
// reason: a path at the limit needs about 1 MiB in a sanitizer build.
constexpr std::size_t kHttpThreadStack = 4 * 1024 * 1024;

// Route matching sees the path with every '%' swapped for this byte, which
// no request line can hold: the framework's matcher throws on a bad escape
// before it matches anything, and a bad escape in a parameter is the
// handler's to report.
constexpr char kPercentStandIn = '\x01';

// Route paths are matched first and their methods looked up after, so that
// a known path with another method gets 405 rather than 404.
struct AnyMethod final : restinio::router::method_matcher_t {
    bool match(const restinio::http_method_id_t&) const noexcept override { return true; }
};

// Credentials never reach the request log.
bool secretHeader(std::string_view name) {
    return equalCaseless(name, "Authorization") ||
           equalCaseless(name, "Proxy-Authorization") ||
           equalCaseless(name, "Cookie");
}

std::size_t defaultMaxConnections() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1024;
    return std::clamp<std::size_t>(static_cast<std::size_t>(rl.rlim_cur / 4), 16, 1024);
}

std::string jsonText(std::string_view s) {
    return Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

const char* reasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

std::string_view RouteParams::operator[](std::string_view name) const {
    for (const auto& [k, v] : params_)
        if (k == name) return v;
    return {};
}

bool RouteParams::has(std::string_view name) const {
    for (const auto& [k, v] : params_)
        if (k == name) return true;
    return false;
}

bool wantsPretty(std::string_view query) {
    for (base::QueryWalk q(query); auto p = q.next();) {
        const std::string_view key = p->key;
        if (key == "pretty") return true;
        if (key.find('%') == std::string_view::npos && key.find('+') == std::string_view::npos) continue;
        auto decoded = restinio::utils::try_unescape_percent_encoding<restinio::utils::relaxed_unescape_traits>(key);
        if (decoded && *decoded == "pretty") return true;
    }
    return false;
}

namespace {
std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}
}  // namespace

bool acceptsGzip(std::string_view header) {
    while (!header.empty()) {
        auto comma = header.find(',');
        std::string_view item = header.substr(0, comma);
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
        auto semi = item.find(';');
        std::string_view coding = trimBlanks(item.substr(0, semi));
        if (!equalCaseless(coding, "gzip") && !equalCaseless(coding, "x-gzip"))
            continue;
        if (semi == std::string_view::npos) return true;
        std::string_view param = trimBlanks(item.substr(semi + 1));
        if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') return true;
        // q=0, q=0.0, q=0.000: refused; any other weight takes it.
        std::string_view q = trimBlanks(param.substr(2));
        return q.find_first_not_of("0.") != std::string_view::npos;
    }
    return false;
}

bool wantsPretty(const HttpRequest& req) { return wantsPretty(req.header().query()); }

HttpReply HttpReply::json(int status, const Json& j, bool pretty) {
    HttpReply r;
    r.status = status;
    r.body = j.dump(pretty ? 2 : -1, ' ', false, Json::error_handler_t::replace);
    r.body.push_back('\n');
    return r;
}

HttpReply HttpReply::empty(int status) {
    HttpReply r;
    r.status = status;
    r.contentType.clear();
    return r;
}

HttpReply HttpReply::text(int status, std::string s) {
    HttpReply r;
    r.status = status;
    r.contentType = kTextContentType;
    r.body = std::move(s);
    return r;
}

HttpReply HttpReply::message(int status, std::string text, bool pretty) {
    HttpReply r = json(status, Json{{"message", text}}, pretty);
    r.error = std::move(text);
    return r;
}

std::string redactedTarget(std::string_view target) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return std::string(target);
    std::string out(target.substr(0, q + 1));
    std::string_view query = target.substr(q + 1);
    bool first = true;
    while (true) {
        auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        if (!first) out.push_back('&');
        first = false;
        std::string_view key = piece.substr(0, piece.find('='));
        auto decoded = restinio::utils::try_unescape_percent_encoding<restinio::utils::relaxed_unescape_traits>(key);
        if ((decoded && *decoded == "access_token") || key == "access_token") {
            out.append(key);
            out.append("=[redacted]");
        } else {
            out.append(piece);
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

std::string rfc3339Nano(std::chrono::system_clock::time_point t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
    long frac = static_cast<long>(ns % 1'000'000'000);
    if (frac < 0) {
        frac += 1'000'000'000;
        --secs;
    }
    std::tm tm{};
    localtime_r(&secs, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string zone = "Z";
    if (tm.tm_gmtoff != 0) {
        long off = tm.tm_gmtoff / 60;
        char sign = off < 0 ? '-' : '+';
        if (off < 0) off = -off;
        zone = fmt::format("{}{:02d}:{:02d}", sign, off / 60, off % 60);
    }
    return fmt::format("{}.{:09d}{}", stamp, frac, zone);
}

std::string humanDuration(std::chrono::nanoseconds d) {
    auto ns = d.count();
    if (ns < 0) return "-" + humanDuration(-d);
    auto trim = [](std::string s) {
        if (s.find('.') != std::string::npos) {
            while (s.back() == '0') s.pop_back();
            if (s.back() == '.') s.pop_back();
        }
        return s;
    };
    if (ns < 1000) return fmt::format("{}ns", ns);
    if (ns < 1'000'000) return trim(fmt::format("{:.3f}", ns / 1e3)) + "µs";
    if (ns < 1'000'000'000) return trim(fmt::format("{:.6f}", ns / 1e6)) + "ms";
    return trim(fmt::format("{:.9f}", ns / 1e9)) + "s";
}

struct HttpServer::Impl {
    explicit Impl(HttpLimits l) : limits(l), conns(std::make_shared<HttpConnTable>()) {
        std::size_t& cap = limits.maxConnections;
        if (cap == 0) cap = defaultMaxConnections();
        if (limits.maxPerClient == 0) limits.maxPerClient = std::max<std::size_t>(cap / 4, 8);
        if (limits.reservedConnections == 0) limits.reservedConnections = std::clamp<std::size_t>(cap / 16, 2, 8);
        if (limits.maxStreams == 0) limits.maxStreams = std::max<std::size_t>(cap / 4, 1);
        limits.maxPerClient = std::min(limits.maxPerClient, cap);
        // Most of the slots stay open to every request.
        limits.reservedConnections = std::min(limits.reservedConnections, cap / 2);
        if (limits.idleTimeout <= std::chrono::milliseconds::zero()) limits.idleTimeout = HttpLimits{}.idleTimeout;
        conns->cap = cap;
        conns->perClient = limits.maxPerClient;
        conns->reserved = limits.reservedConnections;
        conns->maxStreams = limits.maxStreams;
    }

    HttpLimits limits;
    std::shared_ptr<HttpConnTable> conns;
    std::mutex mu;
    restinio::asio_ns::io_context* running = nullptr;
    bool stopped = false;
    std::vector<HttpLayer> layers;
    // Set: the port speaks TLS.
    std::shared_ptr<restinio::asio_ns::ssl::context> tls;
    PlainHttp plain = PlainHttp::Refuse;
    // Answers made off the request threads; joined before the server's I/O goes.
    base::TaskGroup laterTasks;

    // One path of the route table with the handlers of its methods.
    struct PathRoute {
        PathRoute(std::string p, std::string pre)
            : path(std::move(p)),
              prefix(std::move(pre)),
              matcher(AnyMethod{}, path,
                      restinio::path2regex::options_t{}.sensitive(true).strict(true),
                      [](const restinio::request_handle_t&, restinio::router::route_params_t) {
                          return restinio::request_rejected();
                      }) {}
        std::string path;
        // The text before the first parameter: most paths fail on it without
        // running the matcher's regular expression.
        std::string prefix;
        restinio::router::express_route_entry_t<> matcher;  // matches the path, any method
        std::vector<std::pair<restinio::http_method_id_t, HttpHandler>> methods;
    };
    std::vector<std::unique_ptr<PathRoute>> paths;

    void addRoute(restinio::http_method_id_t method, std::string_view path, HttpHandler handler) {
        PathRoute* pr = nullptr;
        for (auto& p : paths)
            if (p->path == path) pr = p.get();
        if (!pr) {
            std::string prefix(path.substr(0, path.find(':')));
            paths.push_back(std::make_unique<PathRoute>(std::string(path), std::move(prefix)));
            pr = paths.back().get();
        }
        pr->methods.emplace_back(method, std::move(handler));
    }

    HttpReply dispatch(const HttpRequest& req) const {
        const auto& h = req.header();
        std::string path(h.path());
        std::replace(path.begin(), path.end(), '%', kPercentStandIn);
        std::string allow;
        for (const auto& pr : paths) {
            if (!std::string_view(path).starts_with(pr->prefix)) continue;
            restinio::router::impl::target_path_holder_t holder{path};
            restinio::router::route_params_t matched;
            if (!pr->matcher.match(h, holder, matched)) continue;
            for (const auto& [method, handler] : pr->methods) {
                if (method != h.method()) continue;
                RouteParams params;
                for (const auto& [name, value] :
                     restinio::router::impl::route_params_accessor_t::named_parameters(matched)) {
                    std::string v(value);
                    std::replace(v.begin(), v.end(), kPercentStandIn, '%');
                    params.add(std::string(name), std::move(v));
                }
                return handler(req, params);
            }
            for (const auto& m : pr->methods) {
                if (!allow.empty()) allow += ", ";
                allow += m.first.c_str();
            }
        }
        bool pretty = wantsPretty(req);
        if (allow.empty()) return HttpReply::message(404, reasonPhrase(404), pretty);
        HttpReply r = HttpReply::message(405, reasonPhrase(405), pretty);
        r.headers.emplace_back("Allow", std::move(allow));
        return r;
    }

    // Origins that may write besides the gateway's own; "*" lets every one.
    std::vector<std::string> writeOrigins;

    static bool readMethod(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

    // A request without Origin is no browser's cross-origin request; a page
    // the gateway served itself names the Host it was fetched from.
    bool writeAllowed(const restinio::http_request_header_t& h) const {
        if (!h.has_field("Origin")) return true;
        std::string origin = h.get_field("Origin");
        std::string self = (tls ? "https://" : "http://") + h.get_field_or("Host", "");
        if (restinio::impl::is_equal_caseless(origin, self)) return true;
        for (const auto& o : writeOrigins)
            if (o == "*" || restinio::impl::is_equal_caseless(o, origin)) return true;
        return false;
    }

    static restinio::request_handling_status_t refuseOrigin(const restinio::request_handle_t& req,
                                                            std::chrono::steady_clock::time_point start) {
        HttpReply reply = HttpReply::message(
            403, fmt::format("cross-origin write from {} refused", req->header().get_field_or("Origin", "")),
            wantsPretty(*req));
        std::size_t bytesOut = reply.bodySize();
        respond(req, reply, true);
        logLine(*req, reply, bytesOut, std::chrono::steady_clock::now() - start);
        return restinio::request_accepted();
    }

    restinio::request_handling_status_t handle(const restinio::request_handle_t& req) {
        auto start = std::chrono::steady_clock::now();
        const auto& h = req->header();

        // A request refused while it was read: only its status is answered.
        if (auto st = readState(h); st && st->refused != 0) {
            int status = static_cast<int>(st->refused);
            HttpReply reply = HttpReply::message(status, reasonPhrase(status));
            std::size_t bytesOut = reply.body.size();
            respond(req, reply, true);
            logLine(*req, reply, bytesOut, std::chrono::steady_clock::now() - start);
            return restinio::request_accepted();
        }

        // A connection in a kept-back slot is for health checks, once.
        if (conns->isKept(req->remote_endpoint())) {
            std::string_view path = h.path();
            bool health = (h.method() == restinio::http_method_get() || h.method() == restinio::http_method_head()) &&
                          (path == "/metrics" || path == "/status");
            HttpReply reply = health ? dispatch(*req) : HttpReply::message(503, reasonPhrase(503), wantsPretty(*req));
            if (!health) reply.error = "a kept-back slot serves health checks only";
            std::size_t bytesOut = h.method() == restinio::http_method_head() ? 0 : reply.bodySize();
            respond(req, reply, true);
            logLine(*req, reply, bytesOut, std::chrono::steady_clock::now() - start);
            return restinio::request_accepted();
        }

        // Cross-origin layer: preflight requests end here. Any page may read;
        // only the listed origins (and the gateway's own pages) may write.
        bool writeOk = writeAllowed(h);
        if (h.method() == restinio::http_method_options()) {
            std::string method = h.get_field_or("Access-Control-Request-Method", "");
            if (!method.empty() && !readMethod(method) && !writeOk)
                return refuseOrigin(req, start);
            auto resp = req->create_response(restinio::http_status_line_t{restinio::http_status_code_t{204}, "No Content"});
            resp.append_header("Vary", "Origin");
            resp.append_header("Vary", "Access-Control-Request-Method");
            resp.append_header("Vary", "Access-Control-Request-Headers");
            resp.append_header("Access-Control-Allow-Origin", "*");
            resp.append_header("Access-Control-Allow-Methods", writeOk ? "GET,HEAD,PUT,POST,DELETE" : "GET,HEAD");
            std::string asked = h.get_field_or("Access-Control-Request-Headers", "");
            if (!asked.empty()) resp.append_header("Access-Control-Allow-Headers", asked);
            resp.done();
            return restinio::request_accepted();
        }
        if (!writeOk && !readMethod(h.method().c_str())) return refuseOrigin(req, start);

        HttpReply reply;
        bool answered = false;
        try {
            restinio::request_handle_t routed = req;
            for (auto& layer : layers) {
                std::optional<std::string> body;
                if (auto r = layer(*routed, body)) {
                    reply = std::move(*r);
                    answered = true;
                    break;
                }
                if (body) routed = withBody(routed, std::move(*body));
            }
            if (!answered) reply = dispatch(*routed);
            if (reply.later) return answerLater(req, routed, std::move(reply.later), start);
        } catch (const std::exception& e) {
            reply = HttpReply::message(500, "Internal Server Error");
            reply.error = e.what();
        }

        bool head = h.method() == restinio::http_method_head();
        // A request a layer refused costs its connection: a client without a
        // valid token cannot hold one open by asking again.
        bool close = answered && reply.status >= 400;
        if (reply.stream && reply.status == 200) return streamOut(req, std::move(reply), head, start);
        if (reply.takeover && reply.status == 200) {
            if (head) {
                reply.headers.emplace_back("Cache-Control", "no-cache");
            } else if (!conns->startStream()) {
                reply = HttpReply::message(503, reasonPhrase(503), wantsPretty(*req));
                reply.error = fmt::format("{} streams open", conns->maxStreams);
                close = true;
            } else if (std::size_t sent = takeOver(req, reply)) {
                logLine(*req, reply, sent, std::chrono::steady_clock::now() - start);
                return restinio::request_accepted();
            } else {
                conns->endStream();
            }
        }
        std::size_t bytesOut = head ? 0 : reply.bodySize();
        respond(req, reply, close);
        logLine(*req, reply, bytesOut, std::chrono::steady_clock::now() - start);
        return restinio::request_accepted();
    }

    // `routed`: the request the route read (a layer may have given it another
    // body), kept for `make`.
    restinio::request_handling_status_t answerLater(const restinio::request_handle_t& req,
                                                    const restinio::request_handle_t& routed,
                                                    std::function<HttpReply()> make,
                                                    std::chrono::steady_clock::time_point start) {
        auto answer = [req, routed, make = std::move(make), start, conns = conns] {
            HttpReply reply;
            try {
                reply = make();
            } catch (const std::exception& e) {
                reply = HttpReply::message(500, "Internal Server Error");
                reply.error = e.what();
            }
            // A stream that could start only after a wait: its connection is
            // taken on the connection's own strand, as on a request thread.
            if (reply.takeover && reply.status == 200 && req->header().method() != restinio::http_method_head()) {
                auto r = std::make_shared<HttpReply>(std::move(reply));
                if (postOnConnection(req, [req, r, start, conns] {
                        if (conns->startStream()) {
                            if (std::size_t sent = takeOver(req, *r)) {
                                logLine(*req, *r, sent, std::chrono::steady_clock::now() - start);
                                return;
                            }
                            conns->endStream();
                        } else {
                            *r = HttpReply::message(503, reasonPhrase(503), wantsPretty(*req));
                            r->error = fmt::format("{} streams open", conns->maxStreams);
                        }
                        r->takeover = nullptr;
                        respond(req, *r, true);
                        logLine(*req, *r, r->bodySize(), std::chrono::steady_clock::now() - start);
                    }))
                    return;
                reply = std::move(*r);
            }
            std::size_t bytesOut = req->header().method() == restinio::http_method_head() ? 0 : reply.bodySize();
            respond(req, reply, false);
            logLine(*req, reply, bytesOut, std::chrono::steady_clock::now() - start);
        };
        bool started = false;
        try {
            started = laterTasks.spawn("http later", answer);
        } catch (const std::system_error& e) {
            base::plogf("http server: {}", e.what());
        }
        // No thread to be had, or the server is ending: answered here.
        if (!started) answer();
        return restinio::request_accepted();
    }

    // A streamed body: its pieces go out as chunks, the next made once the
    // last is written. RESTinio's write time-limit then applies to one piece,
    // so a slow reader is cut off only when it takes less than a piece in that time.
    struct Streamed {
        restinio::request_handle_t req;
        restinio::response_builder_t<restinio::chunked_output_t> resp;
        HttpReply reply;  // headers and the producer
        std::chrono::steady_clock::time_point start;
        std::size_t sent = 0;
    };

    static restinio::request_handling_status_t streamOut(const restinio::request_handle_t& req, HttpReply reply,
                                                         bool head, std::chrono::steady_clock::time_point start) {
        std::string first;
        bool more = false;
        try {
            more = reply.stream(first);
            if (head) {
                // The length a GET would be told, counted piece by piece.
                std::size_t length = first.size();
                for (std::string piece; more; piece.clear()) {
                    more = reply.stream(piece);
                    length += piece.size();
                }
                first.clear();
                reply.stream = nullptr;
                respond(req, reply, false, length);
                logLine(*req, reply, 0, std::chrono::steady_clock::now() - start);
                return restinio::request_accepted();
            }
        } catch (const std::exception& e) {
            reply = HttpReply::message(500, "Internal Server Error");
            reply.error = e.what();
            more = false;
            first = std::move(reply.body);
        }
        if (!more) {
            reply.stream = nullptr;
            reply.body = std::move(first);
            std::size_t bytesOut = head ? 0 : reply.body.size();
            respond(req, reply, false);
            logLine(*req, reply, bytesOut, std::chrono::steady_clock::now() - start);
            return restinio::request_accepted();
        }
        auto resp = req->create_response<restinio::chunked_output_t>(
            restinio::http_status_line_t{restinio::http_status_code_t{200}, reasonPhrase(200)});
        if (req->header().has_field("Origin")) {
            resp.append_header("Vary", "Origin");
            resp.append_header("Access-Control-Allow-Origin", "*");
        }
        if (!reply.contentType.empty()) resp.append_header("Content-Type", reply.contentType);
        for (const auto& [k, v] : reply.headers) resp.append_header(k, v);
        auto st = std::make_shared<Streamed>(Streamed{req, std::move(resp), std::move(reply), start});
        st->sent = first.size();
        st->resp.append_chunk(std::move(first));
        pump(st);
        return restinio::request_accepted();
    }

    static void pump(const std::shared_ptr<Streamed>& st) {
        st->resp.flush([st](const restinio::asio_ns::error_code& ec) {
            if (ec) {
                // The client went away: nothing more is made for it.
                st->reply.error = ec.message();
                logLine(*st->req, st->reply, st->sent, std::chrono::steady_clock::now() - st->start);
                return;
            }
            std::string piece;
            bool more = false;
            try {
                more = st->reply.stream(piece);
            } catch (const std::exception& e) {
                st->reply.error = e.what();  // the body ends short: its JSON does not parse
            }
            st->sent += piece.size();
            if (!piece.empty()) st->resp.append_chunk(std::move(piece));
            if (more) return pump(st);
            st->resp.done();
            logLine(*st->req, st->reply, st->sent, std::chrono::steady_clock::now() - st->start);
        });
    }

    // Hands the connection of `req` to the reply's takeover with the answer
    // head; returns the head's size, 0 when the connection could not be taken.
    // The connection serves one request at a time and reads no further while
    // this one is answered, so its socket is idle here.
    static std::size_t takeOver(const restinio::request_handle_t& req, HttpReply& reply) {
        std::string head = fmt::format("HTTP/1.1 200 {}\r\n", reasonPhrase(200));
        if (req->header().has_field("Origin")) head += "Vary: Origin\r\nAccess-Control-Allow-Origin: *\r\n";
        if (!reply.contentType.empty()) head += fmt::format("Content-Type: {}\r\n", reply.contentType);
        head += "Cache-Control: no-cache\r\n";
        for (const auto& [k, v] : reply.headers) head += fmt::format("{}: {}\r\n", k, v);
        head += "Connection: close\r\n\r\n";
        auto conn = takeConnection(req);
        if (!conn) return 0;
        HttpTakenConnection taken{std::move(conn->socket), std::move(head), std::move(conn->slot)};
        std::size_t size = taken.head.size();
        reply.takeover(std::move(taken));
        return size;
    }

    // The same request with another body. Only routes see it: the answer is
    // made from the original, whose connection handle this one shares.
    static restinio::request_handle_t withBody(const restinio::request_handle_t& req, std::string body) {
        restinio::no_extra_data_factory_t extra;
        return std::make_shared<restinio::request_t>(req->request_id(), req->header(), std::move(body),
                                                     connectionOf(*req),
                                                     req->remote_endpoint(), extra);
    }

    // A HEAD answer says how long the GET body is, and sends none.
    static void respond(const restinio::request_handle_t& req, HttpReply& reply, bool close,
                        std::optional<std::size_t> length = std::nullopt) {
        const auto& h = req->header();
        auto resp = req->create_response<restinio::user_controlled_output_t>(restinio::http_status_line_t{
            restinio::http_status_code_t{static_cast<std::uint16_t>(reply.status)}, reasonPhrase(reply.status)});
        if (h.has_field("Origin")) {
            resp.append_header("Vary", "Origin");
            resp.append_header("Access-Control-Allow-Origin", "*");
        }
        if (!reply.contentType.empty()) resp.append_header("Content-Type", reply.contentType);
        for (const auto& [k, v] : reply.headers) resp.append_header(k, v);
        resp.set_content_length(length.value_or(reply.bodySize()));
        if (h.method() != restinio::http_method_head()) {
            if (reply.shared && !reply.shared->empty()) resp.set_body(reply.shared);
            else if (!reply.shared && !reply.body.empty()) resp.set_body(std::move(reply.body));
        }
        if (close) resp.connection_close();
        resp.done();
    }

    static void logLine(const HttpRequest& req, const HttpReply& reply, std::size_t bytesOut,
                        std::chrono::steady_clock::duration took) {
        const auto& h = req.header();
        std::string id = h.get_field_or("X-Request-Id", "");
        if (id.empty())
            for (const auto& [k, v] : reply.headers)
                if (equalCaseless(k, "X-Request-Id")) id = v;
        Json headers = Json::object();
        h.for_each_field([&](const restinio::http_header_field_t& f) {
            if (f.name() == kReadState) return;
            std::string value = secretHeader(f.name()) ? "[redacted]" : f.value();
            auto& slot = headers[f.name()];
            if (slot.is_null()) slot = value;
            else slot = slot.get<std::string>() + ", " + value;
        });
        std::string remote;
        try {
            remote = req.remote_endpoint().address().to_string();
        } catch (const std::exception&) {
        }
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(took);
        std::string line = fmt::format(
            "{{\"time\":{},\"id\":{},\"remote_ip\":{},\"host\":{},\"method\":{},\"uri\":{},\"user_agent\":{},"
            "\"status\":{},\"error\":{},\"latency\":{},\"latency_human\":{},\"bytes_in\":{},\"bytes_out\":{}, "
            "\"header\":{}}}\n",
            jsonText(rfc3339Nano(std::chrono::system_clock::now())), jsonText(id), jsonText(remote),
            jsonText(h.get_field_or("Host", "")), jsonText(std::string(h.method().c_str())),
            jsonText(redactedTarget(h.request_target())), jsonText(h.get_field_or("User-Agent", "")), reply.status, jsonText(reply.error),
            ns.count(), jsonText(humanDuration(ns)), req.body().size(), bytesOut,
            headers.dump(-1, ' ', false, Json::error_handler_t::replace));
        base::out(line);
    }
};

HttpServer::HttpServer(HttpLimits limits) : impl_(std::make_unique<Impl>(limits)) {}
HttpServer::~HttpServer() = default;

void HttpServer::shutdown() {
    std::lock_guard lk(impl_->mu);
    impl_->stopped = true;
    if (impl_->running) impl_->running->stop();
}

base::Error HttpServer::useTls(const HttpTlsFiles& files) {
    auto ctx = makeTlsContext(files);
    if (!ctx) return ctx.error();
    useTls(std::move(*ctx), files.plain);
    return {};
}

void HttpServer::useTls(std::shared_ptr<asio::ssl::context> context, PlainHttp plain) {
    impl_->tls = std::move(context);
    impl_->plain = plain;
}

void HttpServer::use(HttpLayer layer) { impl_->layers.push_back(std::move(layer)); }

void HttpServer::allowWritesFrom(std::vector<std::string> origins) { impl_->writeOrigins = std::move(origins); }

void HttpServer::route(restinio::http_method_id_t method, std::string_view path, HttpHandler handler) {
    // HEAD is answered like GET, without the body.
    if (method == restinio::http_method_get()) impl_->addRoute(method, path, handler);
    impl_->addRoute(method == restinio::http_method_get() ? restinio::http_method_head() : method, path,
                    std::move(handler));
}

base::Error HttpServer::serve(uint16_t port, const std::string& address) {
    restinio::asio_ns::io_context ioctx;
    Impl* impl = impl_.get();
    const HttpLimits& lim = impl->limits;
    // The framework's own read limit is the backstop for a client that goes
    // silent; one that keeps sending past the time-out is answered 408 by the
    // parser callbacks first.
    // It runs from the moment a connection waits for a request: at the idle
    // time a connection without a request begun is closed, and one with a
    // request begun gets until the backstop (see handle_read_timeout above).
    std::chrono::steady_clock::duration backstop = lim.readTimeout + lim.readTimeout / 2;
    auto readLimit = std::min<std::chrono::steady_clock::duration>(lim.idleTimeout, backstop);
    auto checkEvery = std::clamp<std::chrono::steady_clock::duration>(readLimit / 8, std::chrono::milliseconds(10),
                                                                      std::chrono::seconds(1));
    auto settings = [&]<typename Traits>(restinio::server_settings_t<Traits> s) {
        return std::move(s)
            .port(port)
            .address(address)
            .read_next_http_message_timelimit(readLimit)
            .handle_request_timeout(std::chrono::minutes(5))
            .timer_manager(checkEvery)
            .max_parallel_connections(lim.maxConnections)
            .incoming_http_msg_limits(restinio::incoming_http_msg_limits_t{}
                                          .max_url_size(kMaxUrl)
                                          .max_field_name_size(lim.maxHeader)
                                          .max_field_value_size(lim.maxHeader)
                                          .max_body_size(lim.maxBody))
            .request_handler([impl](restinio::request_handle_t req) { return impl->handle(req); });
    };
    tlConnTable = impl->conns;
    tlHttps = HttpsSetup{impl->tls, impl->plain};
    std::unique_ptr<restinio::http_server_t<HttpTraits>> plainSrv;
    std::unique_ptr<restinio::http_server_t<HttpsTraits>> tlsSrv;
    if (impl->tls)
        tlsSrv = std::make_unique<restinio::http_server_t<HttpsTraits>>(
            restinio::external_io_context(ioctx), settings(restinio::server_settings_t<HttpsTraits>{}));
    else
        plainSrv = std::make_unique<restinio::http_server_t<HttpTraits>>(
            restinio::external_io_context(ioctx), settings(restinio::server_settings_t<HttpTraits>{}));
    tlConnTable.reset();
    tlHttps = {};
    {
        std::lock_guard lk(impl->mu);
        if (impl->stopped) return {};
        impl->running = &ioctx;
    }
    auto run = [&ioctx, &lim] {
        tlLimits = &lim;
        while (!ioctx.stopped()) {
            try {
                ioctx.run();
                break;
            } catch (const std::exception& e) {
                base::plogf("http server: {}", e.what());
            }
        }
        tlLimits = nullptr;
    };
    // Every thread is serving before the port opens; the guard keeps them
    // waiting for work until then.
    auto work = restinio::asio_ns::make_work_guard(ioctx);
    std::vector<base::Thread> threads;
    for (std::size_t i = 1; i < kHttpThreads; ++i) {
        try {
            threads.emplace_back("http", run, kHttpThreadStack);
        } catch (const std::system_error&) {
            break;  // fewer threads serve
        }
    }
    base::Error err;
    try {
        if (tlsSrv) tlsSrv->open_sync();
        else plainSrv->open_sync();
    } catch (const std::exception& e) {
        err = base::Error(address == "0.0.0.0" ? fmt::format("http server on port {}: {}", port, e.what())
                                               : fmt::format("http server on {} port {}: {}", address, port, e.what()));
        ioctx.stop();
    }
    if (!err) run();
    for (auto& t : threads) t.join();
    impl->laterTasks.stop();
    std::lock_guard lk(impl->mu);
    impl->running = nullptr;
    if (err) return err;
    if (impl->stopped) return {};
    return base::Error("http server stopped");
}

}  // namespace server
