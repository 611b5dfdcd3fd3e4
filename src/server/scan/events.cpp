#include "server/scan/events.h"

#include <fmt/format.h>

#include <chrono>
#include <list>
#include <memory>
#include <mutex>

#include "base/log.h"
#include "server/http/stream.h"

namespace server {
namespace {

struct Hub {
    std::mutex mu;
    std::list<std::shared_ptr<StreamClient>> clients;
};

Hub& hub() {
    static Hub* h = new Hub;  // used by threads that may outlive main's objects
    return *h;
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
    for (auto& c : h.clients) c->send(ev);
}

void registerHealthEvents(HttpServer& http, std::chrono::milliseconds heartbeat, std::size_t backlogBytes) {
    http.route(restinio::http_method_get(), "/events", [heartbeat, backlogBytes](const HttpRequest&, const RouteParams&) {
        HttpReply r;
        r.contentType = "text/event-stream; charset=utf-8";
        r.takeover = [heartbeat, backlogBytes](HttpTakenConnection conn) {
            StreamClientOptions o;
            o.name = "http events stream";
            o.backlogBytes = backlogBytes;
            o.heartbeat = heartbeat;
            auto c = StreamClient::make(std::move(conn), std::move(o), [](const StreamClient& gone, StreamGone) {
                Hub& h = hub();
                std::lock_guard lk(h.mu);
                h.clients.remove_if([&](const std::shared_ptr<StreamClient>& c) { return c.get() == &gone; });
            });
            // Started before it is listed: its head goes out before any event.
            c->start();
            Hub& h = hub();
            std::lock_guard lk(h.mu);
            h.clients.push_back(std::move(c));
        };
        return r;
    });
}

}  // namespace server
