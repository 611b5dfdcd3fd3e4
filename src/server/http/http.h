// The gateway's HTTP server: routes with :param paths answered by handlers
// that return their reply, a cross-origin layer, and one request log line
// per request on standard output.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <restinio/all.hpp>
#include <restinio/tls.hpp>

#include "base/error.h"
#include "server/http/tls.h"
#include "server/state/records.h"

namespace server {

using HttpRequest = restinio::request_t;

// The path parameters of a matched route, as the client wrote them (still
// percent-escaped: a bad escape is the handler's to report).
class RouteParams {
public:
    void add(std::string name, std::string value) { params_.emplace_back(std::move(name), std::move(value)); }
    // Empty when the route has no such parameter.
    std::string_view operator[](std::string_view name) const;
    bool has(std::string_view name) const;

private:
    std::vector<std::pair<std::string, std::string>> params_;
};

// A connection that a route took over from the server to stream its answer:
// `head` (status line and headers, up to the empty line) is to be sent first;
// `slot` keeps the connection counted against the server's cap and is to be
// kept as long as the socket.
// The byte stream of a taken connection: the socket itself, or TLS over it.
// Reads and writes go through Asio's stream functions; socket options,
// the remote end and closing through lowest_layer().
class HttpStream {
public:
    using Socket = restinio::asio_ns::ip::tcp::socket;
    using executor_type = Socket::executor_type;

    explicit HttpStream(Socket s) : s_(std::move(s)) {}
    explicit HttpStream(restinio::tls_socket_t s) : s_(std::move(s)) {}

    executor_type get_executor() { return lowest_layer().get_executor(); }
    Socket& lowest_layer() {
        if (auto* p = std::get_if<Socket>(&s_)) return *p;
        return std::get<restinio::tls_socket_t>(s_).asio_ssl_stream().next_layer();
    }

    template <typename Buffers, typename Handler>
    void async_read_some(const Buffers& b, Handler&& h) {
        if (auto* p = std::get_if<Socket>(&s_)) p->async_read_some(b, std::forward<Handler>(h));
        else std::get<restinio::tls_socket_t>(s_).async_read_some(b, std::forward<Handler>(h));
    }
    template <typename Buffers, typename Handler>
    void async_write_some(const Buffers& b, Handler&& h) {
        if (auto* p = std::get_if<Socket>(&s_)) p->async_write_some(b, std::forward<Handler>(h));
        else std::get<restinio::tls_socket_t>(s_).async_write_some(b, std::forward<Handler>(h));
    }

private:
    std::variant<Socket, restinio::tls_socket_t> s_;
};

struct HttpTakenConnection {
    HttpStream socket;
    std::string head;
    std::shared_ptr<void> slot;
};
using HttpTakeover = std::function<void(HttpTakenConnection)>;

inline constexpr const char* kJsonContentType = "application/json; charset=UTF-8";
inline constexpr const char* kTextContentType = "text/plain; charset=UTF-8";

struct HttpReply {
    int status = 200;
    // Empty: no Content-Type header (a reply without a body).
    std::string contentType = kJsonContentType;
    std::string body;
    // A body shared by several replies, sent instead of `body` when set.
    std::shared_ptr<const std::string> shared;
    // Error text of the handler; it appears in the request log line.
    std::string error;
    std::vector<std::pair<std::string, std::string>> headers;
    // Set on a 200 answer to GET: the head (status, contentType, headers,
    // "Connection: close") goes out with the connection, which `takeover` then
    // owns; its body ends when it closes. A HEAD request gets the head alone.
    HttpTakeover takeover;
    // Set on a 200 answer: the body is made piece by piece, each asked for
    // once the one before is written, so that a long body never waits whole
    // in memory. Each call appends the next piece to `out` and returns false
    // with the last. A body that ends with its first piece goes out as any
    // other; a longer one chunked, and a HEAD request is told its length.
    std::function<bool(std::string& out)> stream;
    // Set by a route whose answer waits on something outside the gateway (a
    // node, an anchor): the answer is made by calling it on a thread of its
    // own, so that no request thread waits and the other routes answer
    // meanwhile. The route's request and parameters live until it returns.
    std::function<HttpReply()> later;

    // The JSON text and a line break; indented by two blanks when `pretty`.
    static HttpReply json(int status, const Json& j, bool pretty = false);
    static HttpReply text(int status, std::string s);
    // Status only, no body.
    static HttpReply empty(int status);
    // {"message": text}, the body of errors raised before a handler runs;
    // `text` is also the logged error.
    static HttpReply message(int status, std::string text, bool pretty = false);

    std::size_t bodySize() const { return shared ? shared->size() : body.size(); }
};

// True when the query string holds a parameter named pretty, whatever its
// value; pieces of the query that do not decode are skipped.
bool wantsPretty(const HttpRequest& req);
bool wantsPretty(std::string_view query);

// Whether the Accept-Encoding header text takes gzip (a q of 0 refuses it).
bool acceptsGzip(std::string_view acceptEncoding);

// The standard reason phrase of a status ("Not Found"); "Status" for one
// this server never answers.
const char* reasonPhrase(int status);

using HttpHandler = std::function<HttpReply(const HttpRequest&, const RouteParams&)>;
// A layer in front of the routes: a reply ends the request there. A layer
// that lets the request pass may set `body` to the body that the layers after
// it and the route read in place of the client's.
using HttpLayer = std::function<std::optional<HttpReply>(const HttpRequest&, std::optional<std::string>& body)>;

// Threads that serve requests; one of them is the caller of serve().
inline constexpr std::size_t kHttpThreads = 4;

// What one client may cost the server. A request past a limit is answered
// with its status (413, 431, 408) and its connection closed; the rest of the
// request is never read.
struct HttpLimits {
    // A chunked body may also have no more than maxBody / 64 chunks.
    std::uint64_t maxBody = 1 << 20;
    // Header lines ("Name: value" and the line end) of one request.
    std::size_t maxHeader = 16 << 10;
    // Head and body of one request, from its first byte. A client that goes
    // silent instead is closed without an answer half of this later.
    std::chrono::milliseconds readTimeout{20000};
    // A connection with no request begun (a new one, or a kept-alive one
    // after its answer) is closed after this long.
    std::chrono::milliseconds idleTimeout{5000};
    // Parallel connections; past it a new connection is closed at once.
    // 0: a quarter of the descriptor limit, at least 16 and at most 1024.
    std::size_t maxConnections = 0;
    // Connections from one client address; past it its new ones are closed
    // at once. 0: a quarter of maxConnections, at least 8.
    std::size_t maxPerClient = 0;
    // The last of the maxConnections slots: a connection that gets one is
    // served GET /metrics and GET /status only (others are answered 503),
    // then closed, so that health checks get through a full server.
    // 0: a sixteenth of maxConnections, 2 to 8.
    std::size_t reservedConnections = 0;
    // Answers streamed on a taken-over connection (GET /scan) at once, within
    // maxConnections; past it such a request is answered 503. 0: a quarter of
    // maxConnections.
    std::size_t maxStreams = 0;
};

class HttpServer {
public:
    explicit HttpServer(HttpLimits limits = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Layers run after the cross-origin layer and the request logger, in the
    // order added, before the route is looked up.
    void use(HttpLayer layer);
    // `path` segments that begin with a colon are parameters (":name", or
    // ":name(regex)" to say what the segment may hold). Paths match case for
    // case and without a trailing slash, on the path as sent, before any
    // percent-decoding. A GET route answers HEAD too, without the body. A
    // path that matches a route but not its method is answered 405.
    void route(restinio::http_method_id_t method, std::string_view path, HttpHandler handler);

    // Cross-origin writes (every method but GET, HEAD and OPTIONS, and their
    // preflights) are refused with 403 unless the Origin is listed here or
    // is the gateway itself; "*" allows every origin. Reads stay open to all.
    void allowWritesFrom(std::vector<std::string> origins);

    // HTTPS from then on: the port speaks TLS, and a plain HTTP request to
    // it is answered as `files.plain` says. The error names a missing,
    // unreadable or mismatched file, or a key that others may read.
    base::Error useTls(const HttpTlsFiles& files);
    void useTls(std::shared_ptr<asio::ssl::context> context, PlainHttp plain);

    // Serves at `address` (all interfaces by default) and `port`; returns an
    // error when it cannot listen, success after shutdown().
    base::Error serve(uint16_t port, const std::string& address = "0.0.0.0");
    // Ends a running serve(); tests use it, the gateway serves until it exits.
    void shutdown();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Pieces of the request log line, exposed for tests.
// The request target with the value of every access_token query parameter
// replaced by "[redacted]".
std::string redactedTarget(std::string_view target);
std::string rfc3339Nano(std::chrono::system_clock::time_point t);
std::string humanDuration(std::chrono::nanoseconds d);

}  // namespace server
