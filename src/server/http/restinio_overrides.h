// Every place the HTTP server reaches into RESTinio's internal templates, in
// this one file: the specialisations below, and the few internal members that
// the server's own code uses. Only http.cpp and the test of the library's
// shape include it; everything here stays private to the including file.
//
// What http.cpp uses from here:
//   HttpTraits               the server type's traits (methods, connection
//                            count limiter, acceptor, parser settings)
//   HttpConnTable, HttpConnSlot
//                            connection counting, per server
//   tlLimits, tlConnTable    set on the threads that build and run a server
//   limits(), readState()    the limits in force, a request's read state
//   takeConnection(), connectionOf(), postOnConnection()
//                            a request's connection, taken or shared
//   equalCaseless()          header text comparison
//
// What RESTinio must provide for it (tests/server/restinio_shape_test.cpp
// checks it): the parser context's members, its parser callbacks, the
// connection's time-out members and its upgrade internals, the acceptor's
// and connection-count-limit's template parameters.
#pragma once

#include <atomic>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>

#include <sys/socket.h>

#include <restinio/all.hpp>
#include <restinio/tls.hpp>

#include "base/log.h"
#include "server/http/http.h"

// The server runs on RESTinio with three pieces of its own, each put in
// through a traits type that only this file uses:
// - parser callbacks that wrap RESTinio's and enforce the limits. RESTinio
//   drops the connection without an answer when a limit is passed; these
//   instead end the message where the limit is passed, so that the request
//   handler answers the status and closes the connection, and the rest of
//   the request is never read.
// - an acceptor that closes connections past the cap at once (RESTinio's
//   leaves them waiting in the listen queue) and keeps accepting after an
//   accept error (RESTinio's stops for good after one, so running out of
//   descriptors once would end HTTP service).
// - a connection slot that counts open connections for the acceptor.
// - a read time-out that tells an idle connection (closed after the short
//   idle time) from one whose request has begun (given the read time-out).
namespace server {
namespace {

struct HttpMethods : restinio::default_http_methods_t {};

// The server's connections: how many are open, from which client address,
// which hold a kept-back slot, and how many were taken over by a streamed
// answer. The acceptor admits connections here; each one's slot gives its
// place back when the connection ends.
struct HttpConnTable {
    using Address = restinio::asio_ns::ip::address;
    using Endpoint = restinio::asio_ns::ip::tcp::endpoint;
    enum class Admit { Open, Kept, Full, ClientFull };

    std::size_t cap = 0, perClient = 0, reserved = 0, maxStreams = 0;

    std::mutex mu;
    std::size_t open = 0, streams = 0;
    std::map<Address, std::size_t> perAddress;
    std::set<Endpoint> kept;  // remote ends of connections in a kept-back slot
    std::atomic<std::size_t> keptCount{0};

    Admit admit(const Endpoint& remote) {
        std::lock_guard lk(mu);
        auto& mine = perAddress[remote.address()];
        Admit a = open >= cap                ? Admit::Full
                  : mine >= perClient        ? Admit::ClientFull
                  : open + reserved >= cap   ? Admit::Kept
                                             : Admit::Open;
        if (a == Admit::Full || a == Admit::ClientFull) {
            if (mine == 0) perAddress.erase(remote.address());
            return a;
        }
        ++mine;
        ++open;
        if (a == Admit::Kept) {
            kept.insert(remote);
            ++keptCount;
        }
        return a;
    }

    void release(const Endpoint& remote, bool keptSlot, bool stream) {
        std::lock_guard lk(mu);
        --open;
        if (auto it = perAddress.find(remote.address()); it != perAddress.end() && --it->second == 0)
            perAddress.erase(it);
        if (keptSlot && kept.erase(remote)) --keptCount;
        if (stream) --streams;
    }

    bool isKept(const Endpoint& remote) {
        if (keptCount.load() == 0) return false;
        std::lock_guard lk(mu);
        return kept.contains(remote);
    }

    bool startStream() {
        std::lock_guard lk(mu);
        if (streams >= maxStreams) return false;
        ++streams;
        return true;
    }

    void endStream() {
        std::lock_guard lk(mu);
        --streams;
    }
};

// Keeps one connection counted in the table while it lives.
class HttpConnSlot {
public:
    HttpConnSlot(std::shared_ptr<HttpConnTable> table, HttpConnTable::Endpoint remote, bool kept)
        : table_(std::move(table)), remote_(std::move(remote)), kept_(kept) {}
    HttpConnSlot(HttpConnSlot&& o) noexcept
        : table_(std::move(o.table_)), remote_(o.remote_), kept_(o.kept_), stream_(o.stream_) {}
    HttpConnSlot& operator=(HttpConnSlot&& o) noexcept {
        if (this != &o) {
            release();
            table_ = std::move(o.table_);
            remote_ = o.remote_;
            kept_ = o.kept_;
            stream_ = o.stream_;
        }
        return *this;
    }
    HttpConnSlot(const HttpConnSlot&) = delete;
    HttpConnSlot& operator=(const HttpConnSlot&) = delete;
    ~HttpConnSlot() { release(); }

    // The connection now carries a streamed answer that startStream() counted.
    void streaming() { stream_ = true; }

private:
    void release() noexcept {
        if (table_) table_->release(remote_, kept_, stream_);
        table_.reset();
    }
    std::shared_ptr<HttpConnTable> table_;
    HttpConnTable::Endpoint remote_;
    bool kept_ = false;
    bool stream_ = false;
};

// Names the settings' connection cap; the acceptor below does the counting.
struct HttpConnCap {};

struct HttpTraits : restinio::default_traits_t {
    using http_methods_mapper_t = HttpMethods;
    static constexpr bool use_connection_count_limiter = true;
};

// A TLS connection whose handshake the acceptor has already made, under its
// deadline (the framework's own handshake has none).
struct HttpsSocket : restinio::tls_socket_t {
    using restinio::tls_socket_t::tls_socket_t;
};

// Found by argument lookup in place of the framework's, which would shake hands again.
template <typename Connection, typename StartRead, typename Failed>
void prepare_connection_and_start_read(HttpsSocket&, Connection&, StartRead startRead, Failed) {
    startRead();
}

struct HttpsTraits : restinio::traits_t<restinio::asio_timer_manager_t, restinio::null_logger_t,
                                        restinio::default_request_handler_t, restinio::default_strand_t, HttpsSocket> {
    using http_methods_mapper_t = HttpMethods;
    static constexpr bool use_connection_count_limiter = true;
};

// What the acceptor of an HTTPS server needs beside its settings.
struct HttpsSetup {
    std::shared_ptr<restinio::asio_ns::ssl::context> context;
    PlainHttp plain = PlainHttp::Refuse;
};

}  // namespace
}  // namespace server

namespace restinio {

template <>
struct connection_count_limit_types<server::HttpTraits> {
    using limiter_t = server::HttpConnCap;
    using lifetime_monitor_t = server::HttpConnSlot;
};

template <>
struct connection_count_limit_types<server::HttpsTraits> {
    using limiter_t = server::HttpConnCap;
    using lifetime_monitor_t = server::HttpConnSlot;
};

}  // namespace restinio

namespace server {
namespace {

using ParserCtx = restinio::impl::http_parser_ctx_t;

// The limits of the server that runs on this thread; set on each of its threads.
thread_local const HttpLimits* tlLimits = nullptr;

const HttpLimits& limits() {
    static const HttpLimits defaults;
    return tlLimits ? *tlLimits : defaults;
}

// Silence mid-request closes the connection this long after the request began.
std::chrono::steady_clock::duration readBackstop() { return limits().readTimeout + limits().readTimeout / 2; }

// The connection table of the server whose framework is being built on this
// thread: the framework makes the acceptor from its own settings alone.
thread_local std::shared_ptr<HttpConnTable> tlConnTable;
thread_local HttpsSetup tlHttps;

// Long paths make the router's regex matching recurse deeply; no route of
// the API comes near this length.
constexpr std::size_t kMaxUrl = 2048;

// Where a request stands while it is read. It travels as the first header
// field of the message being parsed, under a name that no client can send
// (a field name never holds a colon); it is taken out when the message is
// complete, and stays only on a refused request, to carry the status.
constexpr std::string_view kReadState = ":read-state";

struct ReadState {
    std::int64_t startNs = 0;
    std::uint64_t headBytes = 0;
    std::int64_t refused = 0;
};

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

ParserCtx* ctxOf(http_parser* p) { return static_cast<ParserCtx*>(p->data); }

std::optional<ReadState> readState(const restinio::http_header_fields_t& h) {
    if (h.begin() == h.end() || h.begin()->name() != kReadState) return std::nullopt;
    const std::string& v = h.begin()->value();
    ReadState st;
    if (v.size() != sizeof st) return std::nullopt;
    std::memcpy(&st, v.data(), sizeof st);
    return st;
}

std::string encode(const ReadState& st) {
    std::string v(sizeof st, '\0');
    std::memcpy(v.data(), &st, sizeof st);
    return v;
}

void keep(ParserCtx* ctx, const ReadState& st) { ctx->m_header.set_field(std::string(kReadState), encode(st)); }

bool late(const ReadState& st) {
    return nowNs() - st.startNs > std::chrono::nanoseconds(limits().readTimeout).count();
}

// Ends the message here as if it were complete: the request handler answers
// `status` and the connection closes without reading further.
int refuse(http_parser* p, ReadState st, int status) {
    ParserCtx* ctx = ctxOf(p);
    st.refused = status;
    keep(ctx, st);
    ctx->m_header.method(HttpMethods::from_nodejs(p->method));
    ctx->m_header.should_keep_alive(false);
    p->upgrade = 0;
    ctx->m_message_complete = true;
    http_parser_pause(p, 1);
    return 0;
}

int onMessageBegin(http_parser* p) {
    ReadState st;
    st.startNs = nowNs();
    ctxOf(p)->m_header.add_field(std::string(kReadState), encode(st));
    return 0;
}

int onUrl(http_parser* p, const char* at, std::size_t n) {
    auto st = readState(ctxOf(p)->m_header);
    if (st) {
        if (late(*st)) return refuse(p, *st, 408);
        if (ctxOf(p)->m_header.request_target().size() + n > kMaxUrl) return refuse(p, *st, 414);
    }
    return restinio::impl::restinio_url_cb(p, at, n);
}

// Names and values count toward the header limit, each line with its ": "
// and line end. False when the request was refused here.
bool headerPiece(http_parser* p, std::size_t n, bool name) {
    ParserCtx* ctx = ctxOf(p);
    auto st = readState(ctx->m_header);
    if (!st) return true;
    st->headBytes += n + (name && ctx->m_last_was_value ? 4 : 0);
    int status = late(*st) ? 408 : st->headBytes > limits().maxHeader ? 431 : 0;
    if (status != 0) {
        refuse(p, *st, status);
        return false;
    }
    keep(ctx, *st);
    return true;
}

int onHeaderField(http_parser* p, const char* at, std::size_t n) {
    if (!headerPiece(p, n, true)) return 0;
    return restinio::impl::restinio_header_field_cb(p, at, n);
}

int onHeaderValue(http_parser* p, const char* at, std::size_t n) {
    if (!headerPiece(p, n, false)) return 0;
    return restinio::impl::restinio_header_value_cb(p, at, n);
}

int onHeadersComplete(http_parser* p) {
    if (auto st = readState(ctxOf(p)->m_header)) {
        if (late(*st)) return refuse(p, *st, 408);
        // A declared length is refused before any of the body is read.
        if (p->content_length != ULLONG_MAX && p->content_length > limits().maxBody) return refuse(p, *st, 413);
    }
    return restinio::impl::restinio_headers_complete_cb(p);
}

int onBody(http_parser* p, const char* at, std::size_t n) {
    if (auto st = readState(ctxOf(p)->m_header)) {
        if (late(*st)) return refuse(p, *st, 408);
        if (ctxOf(p)->m_body.size() + n > limits().maxBody) return refuse(p, *st, 413);
    }
    return restinio::impl::restinio_body_cb(p, at, n);
}

// Each chunk costs a record beside the body; tiny chunks would make that
// cost many times the body's.
int onChunkHeader(http_parser* p) {
    ParserCtx* ctx = ctxOf(p);
    if (auto st = readState(ctx->m_header); st && p->content_length != 0) {
        if (late(*st)) return refuse(p, *st, 408);
        if (ctx->m_chunked_info_block.m_chunks.size() >= limits().maxBody / 64) return refuse(p, *st, 413);
    }
    return restinio::impl::restinio_chunk_header_cb(p);
}

int onMessageComplete(http_parser* p) {
    int r = restinio::impl::restinio_message_complete_cb<HttpMethods>(p);
    ctxOf(p)->m_header.remove_field(kReadState);
    return r;
}

}  // namespace
}  // namespace server

namespace restinio::impl {

template <>
inline http_parser_settings create_parser_settings<server::HttpMethods>() noexcept {
    http_parser_settings s;
    http_parser_settings_init(&s);
    s.on_message_begin = server::onMessageBegin;
    s.on_url = server::onUrl;
    s.on_header_field = server::onHeaderField;
    s.on_header_value = server::onHeaderValue;
    s.on_headers_complete = server::onHeadersComplete;
    s.on_body = server::onBody;
    s.on_chunk_header = server::onChunkHeader;
    s.on_chunk_complete = [](http_parser* p) { return restinio_chunk_complete_cb(p); };
    s.on_message_complete = server::onMessageComplete;
    return s;
}

// The framework's read limit (set to the idle time) runs from the moment the
// connection waits for a request. When it passes and a request has begun,
// that request gets until the backstop after its first byte instead.
#define TAVIK_READ_TIMEOUT(Traits)                                                                              \
    template <>                                                                                                 \
    void connection_t<Traits>::handle_read_timeout() {                                                          \
        if (auto st = server::readState(m_input.m_parser_ctx.m_header)) {                                       \
            auto until =                                                                                        \
                std::chrono::steady_clock::time_point(std::chrono::nanoseconds(st->startNs)) + server::readBackstop(); \
            if (std::chrono::steady_clock::now() < until) {                                                     \
                schedule_operation_timeout_callback(until, &connection_t::handle_read_timeout);                 \
                init_next_timeout_checking();                                                                   \
                return;                                                                                         \
            }                                                                                                   \
        }                                                                                                       \
        handle_xxx_timeout("wait for request");                                                                 \
    }
TAVIK_READ_TIMEOUT(server::HttpTraits)
TAVIK_READ_TIMEOUT(server::HttpsTraits)
#undef TAVIK_READ_TIMEOUT

// The acceptor of both servers. The HTTPS one looks at the first byte a
// client sends: a TLS record starts the handshake, anything else is taken
// for plain HTTP and answered (refused or redirected) without a connection.
template <typename Traits>
class gateway_acceptor_t : public std::enable_shared_from_this<gateway_acceptor_t<Traits>> {
    using Socket = asio_ns::ip::tcp::socket;
    static constexpr bool kTls = std::is_same_v<Traits, server::HttpsTraits>;

public:
    template <typename Settings>
    gateway_acceptor_t(Settings& settings, asio_ns::io_context& io,
                       std::shared_ptr<connection_factory_t<Traits>> factory, typename Traits::logger_t&)
        : endpoint_(settings.protocol(), settings.port()),
          io_(io),
          acceptor_(io),
          strand_(io.get_executor()),
          pause_(io),
          factory_(std::move(factory)),
          conns_(server::tlConnTable),
          https_(server::tlHttps) {
        if (const auto* a = get_if<std::string>(&settings.address())) endpoint_.address(asio_ns::ip::make_address(*a));
        else if (const auto* b = get_if<asio_ns::ip::address>(&settings.address())) endpoint_.address(*b);
    }

    void open() {
        try {
            acceptor_.open(endpoint_.protocol());
            acceptor_.set_option(asio_ns::ip::tcp::acceptor::reuse_address(true));
            acceptor_.bind(endpoint_);
            acceptor_.listen(asio_ns::socket_base::max_connections);
        } catch (...) {
            asio_ns::error_code ignored;
            acceptor_.close(ignored);
            throw;
        }
        acceptNext();
    }

    void close() {
        asio_ns::error_code ignored;
        acceptor_.close(ignored);
        pause_.cancel();
    }

    default_strand_t& get_open_close_operations_executor() noexcept { return strand_; }

private:
    // After an accept error the pending connection stays queued; trying at
    // once would spin on it until descriptors are free again.
    static constexpr auto kAcceptPause = std::chrono::milliseconds(50);

    void acceptNext() {
        acceptor_.async_accept(asio_ns::bind_executor(
            strand_, [self = this->shared_from_this()](const asio_ns::error_code& ec, Socket sock) {
                self->onAccept(ec, std::move(sock));
            }));
    }

    void onAccept(const asio_ns::error_code& ec, Socket sock) {
        if (!acceptor_.is_open() || ec == asio_ns::error::operation_aborted) return;
        if (ec) {
            if (!failing_) ::base::plogf("http server: accept: {}; trying again", ec.message());
            failing_ = true;
            pause_.expires_after(kAcceptPause);
            pause_.async_wait(asio_ns::bind_executor(strand_, [self = this->shared_from_this()](const asio_ns::error_code& e) {
                if (!e && self->acceptor_.is_open()) self->acceptNext();
            }));
            return;
        }
        failing_ = false;
        asio_ns::error_code ignored;
        auto remote = sock.remote_endpoint(ignored);
        if (ignored) {  // the peer is gone already
            acceptNext();
            return;
        }
        using Admit = server::HttpConnTable::Admit;
        switch (Admit a = conns_->admit(remote)) {
        case Admit::Full:
            if (refused_++ == 0) ::base::plogf("http server: {} connections open, closing new ones", conns_->cap);
            sock.close(ignored);
            break;
        case Admit::ClientFull:
            if (refusedClient_++ == 0)
                ::base::plogf("http server: {} connections open from {}, closing new ones from it", conns_->perClient,
                              remote.address().to_string());
            sock.close(ignored);
            break;
        default:
            if (refused_ > 0) ::base::plogf("http server: closed {} connections past the cap", refused_);
            if (refusedClient_ > 0)
                ::base::plogf("http server: closed {} connections past the cap per client", refusedClient_);
            refused_ = refusedClient_ = 0;
            start(std::move(sock), remote, a == Admit::Kept);
        }
        acceptNext();
    }

    void start(Socket sock, const asio_ns::ip::tcp::endpoint& remote, bool kept) {
        server::HttpConnSlot slot(conns_, remote, kept);
        if constexpr (kTls) {
            auto p = std::make_shared<Pending>(this->shared_from_this(), std::move(sock), remote, std::move(slot));
            asio_ns::post(p->strand, [p] { p->sniff(); });
        } else {
            create(std::move(sock), remote, std::move(slot));
        }
    }

    template <typename S>
    void create(S sock, const asio_ns::ip::tcp::endpoint& remote, server::HttpConnSlot slot) {
        try {
            factory_->create_new_connection(std::move(sock), remote, std::move(slot))->init();
        } catch (const std::exception& e) {
            ::base::plogf("http server: new connection: {}", e.what());
        }
    }

    // A connection on the HTTPS port before it is one: its first byte, then
    // its handshake or its plain request, each under a deadline. It holds its
    // slot meanwhile, so that clients that never finish count against the cap.
    struct Pending : std::enable_shared_from_this<Pending> {
        Pending(std::shared_ptr<gateway_acceptor_t> a, Socket s, asio_ns::ip::tcp::endpoint r, server::HttpConnSlot sl)
            : owner(std::move(a)),
              sock(std::move(s)),
              remote(std::move(r)),
              slot(std::move(sl)),
              strand(asio_ns::make_strand(sock.get_executor())),
              timer(strand) {}

        std::shared_ptr<gateway_acceptor_t> owner;
        Socket sock;
        std::optional<server::HttpsSocket> tls;
        asio_ns::ip::tcp::endpoint remote;
        server::HttpConnSlot slot;
        asio_ns::strand<Socket::executor_type> strand;
        asio_ns::steady_timer timer;
        std::unique_ptr<server::PlainHttpAnswer> plain;
        std::string answer;
        char buf[4096];

        Socket& raw() { return tls ? tls->asio_ssl_stream().next_layer() : sock; }

        void deadline(std::chrono::milliseconds d) {
            timer.expires_after(d);
            timer.async_wait([self = this->shared_from_this()](const asio_ns::error_code& ec) {
                if (ec) return;
                asio_ns::error_code ignored;
                self->raw().close(ignored);
            });
        }

        void sniff() {
            deadline(server::limits().idleTimeout);
            sock.async_wait(Socket::wait_read, asio_ns::bind_executor(strand, [self = this->shared_from_this()](
                                                                                 const asio_ns::error_code& ec) {
                if (ec || !self->sock.is_open()) return;
                unsigned char first = 0;
                ssize_t n = ::recv(self->sock.native_handle(), &first, 1, MSG_PEEK);
                if (n <= 0) return self->end();
                if (first == 0x16) return self->handshake();  // a TLS handshake record
                self->plain = std::make_unique<server::PlainHttpAnswer>(self->owner->https_.plain,
                                                                       server::kMaxUrl + server::limits().maxHeader);
                self->readPlain();
            }));
        }

        void handshake() {
            tls.emplace(owner->io_, owner->https_.context);
            tls->asio_ssl_stream().next_layer() = std::move(sock);
            deadline(server::limits().readTimeout);
            tls->async_handshake(asio_ns::ssl::stream_base::server,
                                 asio_ns::bind_executor(strand, [self = this->shared_from_this()](
                                                                    const asio_ns::error_code& ec) {
                                     self->timer.cancel();
                                     if (ec) return self->end();
                                     self->owner->create(std::move(*self->tls), self->remote, std::move(self->slot));
                                 }));
        }

        void readPlain() {
            sock.async_read_some(asio_ns::buffer(buf), asio_ns::bind_executor(strand, [self = this->shared_from_this()](
                                                                                          const asio_ns::error_code& ec,
                                                                                          std::size_t n) {
                if (ec) return self->end();
                auto a = self->plain->feed(std::string_view(self->buf, n));
                if (!a) return self->readPlain();
                self->answer = std::move(*a);
                asio_ns::async_write(self->sock, asio_ns::buffer(self->answer),
                                     asio_ns::bind_executor(self->strand, [self](const asio_ns::error_code&, std::size_t) {
                                         asio_ns::error_code ignored;
                                         self->sock.shutdown(Socket::shutdown_send, ignored);
                                         self->end();
                                     }));
            }));
        }

        void end() {
            timer.cancel();
            asio_ns::error_code ignored;
            raw().close(ignored);
        }
    };

    asio_ns::ip::tcp::endpoint endpoint_;
    asio_ns::io_context& io_;
    asio_ns::ip::tcp::acceptor acceptor_;
    default_strand_t strand_;
    asio_ns::steady_timer pause_;
    std::shared_ptr<connection_factory_t<Traits>> factory_;
    // Shared with the connections, which may outlive the acceptor.
    std::shared_ptr<server::HttpConnTable> conns_;
    server::HttpsSetup https_;
    bool failing_ = false;
    std::size_t refused_ = 0, refusedClient_ = 0;
};

template <>
class acceptor_t<server::HttpTraits> final : public gateway_acceptor_t<server::HttpTraits> {
public:
    using gateway_acceptor_t::gateway_acceptor_t;
};

template <>
class acceptor_t<server::HttpsTraits> final : public gateway_acceptor_t<server::HttpsTraits> {
public:
    using gateway_acceptor_t::gateway_acceptor_t;
};

}  // namespace restinio::impl

namespace server {
namespace {

// Whether two header texts match, ignoring ASCII case.
inline bool equalCaseless(std::string_view a, std::string_view b) { return restinio::impl::is_equal_caseless(a, b); }

// The framework's handle on the connection that `req` came in on.
inline auto& connectionOf(restinio::request_t& req) { return restinio::impl::access_req_connection(req); }

// The connection of `req` taken from the framework, which lets go of it: its
// socket, and its slot now counted as carrying a stream. Nullopt when the
// connection is gone or not one of this server's.
struct TakenConnection {
    HttpStream socket;
    std::shared_ptr<HttpConnSlot> slot;
};
template <typename Traits>
std::optional<TakenConnection> takeConnectionOf(restinio::impl::connection_handle_t& handle) {
    auto* conn = dynamic_cast<restinio::impl::connection_t<Traits>*>(handle.get());
    if (!conn) return std::nullopt;
    auto inner = conn->move_upgrade_internals();
    auto slot = std::make_shared<HttpConnSlot>(std::move(inner.m_lifetime_monitor));
    slot->streaming();
    handle.reset();
    if constexpr (std::is_same_v<Traits, HttpsTraits>)
        return TakenConnection{HttpStream(restinio::tls_socket_t(std::move(inner.m_socket))), std::move(slot)};
    else
        return TakenConnection{HttpStream(std::move(inner.m_socket)), std::move(slot)};
}
template <typename Traits, typename F>
bool postOnConnectionOf(restinio::impl::connection_handle_t& handle, F& f) {
    auto* conn = dynamic_cast<restinio::impl::connection_t<Traits>*>(handle.get());
    if (!conn) return false;
    restinio::asio_ns::post(conn->get_executor(), [keep = handle, f = std::move(f)]() mutable { f(); });
    return true;
}
// Runs `f` on the strand of the request's connection; false when it has none.
template <typename F>
bool postOnConnection(const restinio::request_handle_t& req, F f) {
    auto& handle = connectionOf(*req);
    if (!handle) return false;
    return postOnConnectionOf<HttpTraits>(handle, f) || postOnConnectionOf<HttpsTraits>(handle, f);
}
inline std::optional<TakenConnection> takeConnection(const restinio::request_handle_t& req) {
    auto& handle = connectionOf(*req);
    if (!handle) return std::nullopt;
    if (auto t = takeConnectionOf<HttpTraits>(handle)) return t;
    return takeConnectionOf<HttpsTraits>(handle);
}

}  // namespace
}  // namespace server
