#include "server/scan/events.h"

#include <fmt/format.h>

#include <asio.hpp>
#include <chrono>
#include <deque>
#include <list>
#include <memory>
#include <mutex>

#include "base/log.h"

namespace server {
namespace {

using asio::ip::tcp;

struct Client : std::enable_shared_from_this<Client> {
    Client(HttpTakenConnection c, std::chrono::milliseconds beat, std::size_t cap)
        : sock(std::move(c.socket)),
          slot(std::move(c.slot)),
          strand(asio::make_strand(sock.get_executor())),
          heartbeat(strand),
          beatEvery(beat),
          backlogCap(cap) {}

    HttpStream sock;
    std::shared_ptr<void> slot;
    asio::strand<tcp::socket::executor_type> strand;
    asio::steady_timer heartbeat;
    const std::chrono::milliseconds beatEvery;
    const std::size_t backlogCap;

    // Strand only.
    std::deque<std::shared_ptr<const std::string>> pending, inFlight;
    std::size_t backlog = 0;
    bool writing = false;
    bool gone = false;
    char readBuf[256];

    void start(std::string head) {
        push(std::make_shared<const std::string>(std::move(head)));
        readNext();
        armHeartbeat();
    }

    void readNext() {
        sock.async_read_some(asio::buffer(readBuf), asio::bind_executor(strand, [self = shared_from_this()](
                                                                                    const asio::error_code& ec, std::size_t) {
            if (self->gone) return;
            if (ec) return self->drop();  // its end ends the stream; what it sends is ignored
            self->readNext();
        }));
    }

    void armHeartbeat() {
        heartbeat.expires_after(beatEvery);
        heartbeat.async_wait([self = shared_from_this()](const asio::error_code& ec) {
            if (ec || self->gone) return;
            static const auto beat = std::make_shared<const std::string>(": heartbeat\n\n");
            self->push(beat);
            self->armHeartbeat();
        });
    }

    void push(std::shared_ptr<const std::string> text) {
        if (gone) return;
        backlog += text->size();
        pending.push_back(std::move(text));
        if (backlog > backlogCap) {
            base::plogf("http events stream: dropped a client {} bytes behind", backlog);
            return drop();
        }
        if (!writing) writeNext();
    }

    void writeNext() {
        std::vector<asio::const_buffer> bufs;
        for (auto& t : pending) {
            bufs.emplace_back(t->data(), t->size());
            inFlight.push_back(std::move(t));
        }
        pending.clear();
        writing = true;
        asio::async_write(sock, bufs, asio::bind_executor(strand, [self = shared_from_this()](
                                                                      const asio::error_code& ec, std::size_t n) {
            self->writing = false;
            self->inFlight.clear();
            if (self->gone) return;
            if (ec) return self->drop();
            self->backlog -= n;
            if (!self->pending.empty()) self->writeNext();
        }));
    }

    void drop();
};

struct Hub {
    std::mutex mu;
    std::list<std::shared_ptr<Client>> clients;
};

Hub& hub() {
    static Hub* h = new Hub;  // used by threads that may outlive main's objects
    return *h;
}

void Client::drop() {
    if (gone) return;
    gone = true;
    asio::error_code ignored;
    heartbeat.cancel();
    sock.lowest_layer().close(ignored);
    pending.clear();
    backlog = 0;
    Hub& h = hub();
    std::lock_guard lk(h.mu);
    h.clients.remove_if([this](const std::shared_ptr<Client>& c) { return c.get() == this; });
}

}  // namespace

void healthEvent(const std::string& text) {
    base::plog(text);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // One data line: a line end inside the text would start a field.
    std::string flat = text;
    for (char& c : flat)
        if (c == '\n' || c == '\r') c = ' ';
    auto ev = std::make_shared<const std::string>(fmt::format("data: {}: {}\n\n", ms, flat));
    Hub& h = hub();
    std::lock_guard lk(h.mu);
    for (auto& c : h.clients) asio::post(c->strand, [c, ev] { c->push(ev); });
}

void registerHealthEvents(HttpServer& http, std::chrono::milliseconds heartbeat, std::size_t backlogBytes) {
    http.route(restinio::http_method_get(), "/events", [heartbeat, backlogBytes](const HttpRequest&, const RouteParams&) {
        HttpReply r;
        r.contentType = "text/event-stream; charset=utf-8";
        r.takeover = [heartbeat, backlogBytes](HttpTakenConnection conn) {
            std::string head = std::move(conn.head);
            auto c = std::make_shared<Client>(std::move(conn), heartbeat, backlogBytes);
            {
                Hub& h = hub();
                std::lock_guard lk(h.mu);
                h.clients.push_back(c);
            }
            asio::post(c->strand, [c, head = std::move(head)]() mutable { c->start(std::move(head)); });
        };
        return r;
    });
}

}  // namespace server
