#include "server/http/stream.h"

#include <fmt/format.h>

#include <asio.hpp>
#include <deque>
#include <vector>

#include "base/log.h"

namespace server {

using tcp = restinio::asio_ns::ip::tcp;

struct StreamClient::Impl {
    Impl(HttpTakenConnection c)
        : sock(std::move(c.socket)),
          slot(std::move(c.slot)),
          head(std::move(c.head)),
          strand(asio::make_strand(sock.get_executor())),
          heartbeat(strand),
          writeTimer(strand) {}

    HttpStream sock;
    std::shared_ptr<void> slot;  // held as long as the socket
    std::string head;
    asio::strand<tcp::socket::executor_type> strand;
    asio::steady_timer heartbeat;
    asio::steady_timer writeTimer;
    GoneHandler onGone;
    BehindRule behind;

    // Strand only.
    std::deque<Piece> pending;
    std::vector<Piece> inFlight;
    std::size_t backlog = 0;
    uint64_t writes = 0;  // which write the deadline timer is for
    bool writing = false, gone = false, ending = false;
    char readBuf[512];
};

std::shared_ptr<StreamClient> StreamClient::make(HttpTakenConnection conn, StreamClientOptions opts,
                                                 GoneHandler onGone, BehindRule behind) {
    std::shared_ptr<StreamClient> c(new StreamClient());
    c->impl_ = std::make_unique<Impl>(std::move(conn));
    c->impl_->onGone = std::move(onGone);
    c->impl_->behind = std::move(behind);
    c->opts_ = std::move(opts);
    asio::error_code ec;
    auto ep = c->impl_->sock.lowest_layer().remote_endpoint(ec);
    c->addr_ = ec ? std::string("?") : fmt::format("{}:{}", ep.address().to_string(), ep.port());
    return c;
}

StreamClient::~StreamClient() = default;

namespace {

// The strand's side of a client; every function runs on its strand.
struct Run {
    static void start(const std::shared_ptr<StreamClient>& c, StreamClient::Impl& m) {
        const StreamClientOptions& o = c->options();
        asio::error_code ignored;
        if (o.noDelay) m.sock.lowest_layer().set_option(tcp::no_delay(true), ignored);
        // The backlog is counted here; the kernel's buffer stays small for a stalled client.
        if (o.sendBuffer > 0)
            m.sock.lowest_layer().set_option(asio::socket_base::send_buffer_size(o.sendBuffer), ignored);
        push(c, m, std::make_shared<const std::string>(std::move(m.head)));
        readNext(c, m);
        armHeartbeat(c, m);
    }

    static void readNext(const std::shared_ptr<StreamClient>& c, StreamClient::Impl& m) {
        m.sock.async_read_some(asio::buffer(m.readBuf),
                               asio::bind_executor(m.strand, [c, &m](const asio::error_code& ec, std::size_t) {
                                   if (m.gone) return;
                                   // Anything the client sends is ignored; its end ends the stream.
                                   if (ec) return drop(c, m, StreamGone::Left);
                                   readNext(c, m);
                               }));
    }

    static void armHeartbeat(const std::shared_ptr<StreamClient>& c, StreamClient::Impl& m) {
        if (c->options().heartbeat.count() <= 0) return;
        m.heartbeat.expires_after(c->options().heartbeat);
        m.heartbeat.async_wait([c, &m](const asio::error_code& ec) {
            if (ec || m.gone || m.ending) return;
            push(c, m, std::make_shared<const std::string>(c->options().heartbeatText));
            armHeartbeat(c, m);
        });
    }

    static void push(const std::shared_ptr<StreamClient>& c, StreamClient::Impl& m, StreamClient::Piece p) {
        if (m.gone || m.ending || !p) return;
        m.backlog += p->size();
        m.pending.push_back(std::move(p));
        const StreamClientOptions& o = c->options();
        bool drop_ = false;
        if (m.behind) {
            drop_ = m.behind(*c, m.backlog, m.writing);
        } else if (m.backlog > o.backlogBytes) {
            base::plogf("{}: dropped a client {} bytes behind", o.name, m.backlog);
            drop_ = true;
        }
        if (drop_) return drop(c, m, StreamGone::Behind);
        if (!m.writing) writeNext(c, m);
    }

    static void writeNext(const std::shared_ptr<StreamClient>& c, StreamClient::Impl& m) {
        std::vector<asio::const_buffer> bufs;
        bufs.reserve(m.pending.size());
        for (auto& p : m.pending) {
            bufs.emplace_back(p->data(), p->size());
            m.inFlight.push_back(std::move(p));
        }
        m.pending.clear();
        m.writing = true;
        const uint64_t write = ++m.writes;
        if (const auto deadline = c->options().writeDeadline; deadline.count() > 0) {
            m.writeTimer.expires_after(deadline);
            m.writeTimer.async_wait([c, &m, write, deadline](const asio::error_code& ec) {
                if (ec || m.gone || !m.writing || m.writes != write) return;
                base::plogf("{}: dropped client {}: a write did not go through in {} ms", c->options().name,
                            c->addr(), deadline.count());
                drop(c, m, StreamGone::Stalled);
            });
        }
        asio::async_write(m.sock, bufs,
                          asio::bind_executor(m.strand, [c, &m](const asio::error_code& ec, std::size_t n) {
                              m.writing = false;
                              m.inFlight.clear();
                              if (m.gone) return;
                              m.writeTimer.cancel();
                              if (ec) return drop(c, m, StreamGone::Left);
                              m.backlog -= n;
                              if (!m.pending.empty()) writeNext(c, m);
                              else if (m.ending) drop(c, m, StreamGone::Ended);
                          }));
    }

    static void end(const std::shared_ptr<StreamClient>& c, StreamClient::Impl& m) {
        if (m.gone || m.ending) return;
        m.ending = true;
        m.heartbeat.cancel();
        if (!m.writing) drop(c, m, StreamGone::Ended);
    }

    static void drop(const std::shared_ptr<StreamClient>& c, StreamClient::Impl& m, StreamGone why) {
        if (m.gone) return;
        m.gone = true;
        asio::error_code ignored;
        const bool reset = why == StreamGone::Stalled || (why == StreamGone::Behind && c->options().resetWhenBehind);
        if (reset) m.sock.lowest_layer().set_option(asio::socket_base::linger(true, 0), ignored);
        else m.sock.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
        m.heartbeat.cancel();
        m.writeTimer.cancel();
        m.sock.lowest_layer().close(ignored);
        m.pending.clear();
        m.backlog = 0;
        if (auto f = std::move(m.onGone)) f(*c, why);
    }
};

}  // namespace

void StreamClient::start() {
    asio::post(impl_->strand, [c = shared_from_this()] { Run::start(c, *c->impl_); });
}

void StreamClient::send(Piece p) {
    asio::post(impl_->strand, [c = shared_from_this(), p = std::move(p)]() mutable { Run::push(c, *c->impl_, std::move(p)); });
}

void StreamClient::end() {
    asio::post(impl_->strand, [c = shared_from_this()] { Run::end(c, *c->impl_); });
}

void StreamClient::close() {
    asio::post(impl_->strand, [c = shared_from_this()] { Run::drop(c, *c->impl_, StreamGone::Closed); });
}

}  // namespace server
