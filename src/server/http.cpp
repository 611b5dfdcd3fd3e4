#include "server/http.h"

#include <fmt/format.h>
#include <pthread.h>

#include <ctime>
#include <mutex>
#include <exception>
#include <thread>

#include "base/log.h"

namespace server {
namespace {

// Long paths make the router's regex matching recurse deeply; no route of
// the API comes near this length.
constexpr std::size_t kMaxUrl = 2048;
// Request threads get more stack than the process default for the same
// reason: a path at the limit needs about 1 MiB in a sanitizer build.
constexpr std::size_t kHttpThreadStack = 4 * 1024 * 1024;

// The reply of the route that is running on this thread.
thread_local HttpReply* tlReply = nullptr;

const char* reason(int status) {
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
    case 409: return "Conflict";
    case 415: return "Unsupported Media Type";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

std::string jsonText(std::string_view s) {
    return Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

void* runThread(void* arg) {
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
    (*fn)();
    return nullptr;
}

}  // namespace

HttpReply HttpReply::json(int status, const Json& j) {
    HttpReply r;
    r.status = status;
    r.body = j.dump(-1, ' ', false, Json::error_handler_t::replace);
    return r;
}

HttpReply HttpReply::text(int status, std::string s) {
    HttpReply r;
    r.status = status;
    r.contentType = "text/plain; charset=UTF-8";
    r.body = std::move(s);
    return r;
}

HttpReply HttpReply::message(int status, std::string text) {
    HttpReply r = json(status, Json{{"message", text}});
    r.error = std::move(text);
    return r;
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
    std::mutex mu;
    restinio::asio_ns::io_context* running = nullptr;
    bool stopped = false;
    std::vector<HttpLayer> layers;
    restinio::router::express_router_t<> router;

    restinio::request_handling_status_t handle(const restinio::request_handle_t& req) {
        auto start = std::chrono::steady_clock::now();
        const auto& h = req->header();
        bool fromOrigin = h.has_field("Origin");

        // Cross-origin layer: preflight requests end here.
        if (h.method() == restinio::http_method_options()) {
            auto resp = req->create_response(restinio::http_status_line_t{restinio::http_status_code_t{204}, "No Content"});
            resp.append_header("Vary", "Origin");
            resp.append_header("Vary", "Access-Control-Request-Method");
            resp.append_header("Vary", "Access-Control-Request-Headers");
            resp.append_header("Access-Control-Allow-Origin", "*");
            resp.append_header("Access-Control-Allow-Methods", "GET,HEAD,PUT,POST,DELETE");
            std::string asked = h.get_field_or("Access-Control-Request-Headers", "");
            if (!asked.empty()) resp.append_header("Access-Control-Allow-Headers", asked);
            resp.done();
            return restinio::request_accepted();
        }

        HttpReply reply;
        try {
            bool answered = false;
            for (auto& layer : layers) {
                if (auto r = layer(*req)) {
                    reply = std::move(*r);
                    answered = true;
                    break;
                }
            }
            if (!answered) {
                tlReply = &reply;
                auto st = router(req);
                tlReply = nullptr;
                if (st == restinio::request_not_handled()) reply = HttpReply::message(404, "Not Found");
            }
        } catch (const std::exception& e) {
            tlReply = nullptr;
            reply = HttpReply::message(500, "Internal Server Error");
            reply.error = e.what();
        }

        bool head = h.method() == restinio::http_method_head();
        std::size_t bytesOut = head ? 0 : reply.body.size();
        auto resp = req->create_response(restinio::http_status_line_t{
            restinio::http_status_code_t{static_cast<std::uint16_t>(reply.status)}, reason(reply.status)});
        if (fromOrigin) {
            resp.append_header("Vary", "Origin");
            resp.append_header("Access-Control-Allow-Origin", "*");
        }
        resp.append_header("Content-Type", reply.contentType);
        for (const auto& [k, v] : reply.headers) resp.append_header(k, v);
        if (!head) resp.set_body(reply.body);
        resp.done();

        logLine(*req, reply, bytesOut, std::chrono::steady_clock::now() - start);
        return restinio::request_accepted();
    }

    static void logLine(const HttpRequest& req, const HttpReply& reply, std::size_t bytesOut,
                        std::chrono::steady_clock::duration took) {
        const auto& h = req.header();
        std::string id = h.get_field_or("X-Request-Id", "");
        if (id.empty())
            for (const auto& [k, v] : reply.headers)
                if (restinio::impl::is_equal_caseless(k, "X-Request-Id")) id = v;
        Json headers = Json::object();
        h.for_each_field([&](const restinio::http_header_field_t& f) {
            auto& slot = headers[f.name()];
            if (slot.is_null()) slot = f.value();
            else slot = slot.get<std::string>() + ", " + f.value();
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
            jsonText(h.request_target()), jsonText(h.get_field_or("User-Agent", "")), reply.status, jsonText(reply.error),
            ns.count(), jsonText(humanDuration(ns)), req.body().size(), bytesOut,
            headers.dump(-1, ' ', false, Json::error_handler_t::replace));
        base::out(line);
    }
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {}
HttpServer::~HttpServer() = default;

void HttpServer::shutdown() {
    std::lock_guard lk(impl_->mu);
    impl_->stopped = true;
    if (impl_->running) impl_->running->stop();
}

void HttpServer::use(HttpLayer layer) { impl_->layers.push_back(std::move(layer)); }

void HttpServer::route(restinio::http_method_id_t method, std::string_view path, HttpHandler handler) {
    auto call = [handler = std::move(handler)](const restinio::request_handle_t& req, RouteParams params) {
        *tlReply = handler(*req, params);
        return restinio::request_accepted();
    };
    // HEAD is answered like GET, without the body.
    if (method == restinio::http_method_get()) impl_->router.add_handler(restinio::http_method_head(), std::string(path), call);
    impl_->router.add_handler(method, std::string(path), std::move(call));
}

base::Error HttpServer::serve(uint16_t port) {
    using traits = restinio::default_traits_t;
    restinio::asio_ns::io_context ioctx;
    Impl* impl = impl_.get();
    restinio::http_server_t<traits> srv{
        restinio::external_io_context(ioctx),
        restinio::server_settings_t<traits>{}
            .port(port)
            .address("0.0.0.0")
            .handle_request_timeout(std::chrono::minutes(5))
            .incoming_http_msg_limits(restinio::incoming_http_msg_limits_t{}.max_url_size(kMaxUrl))
            .request_handler([impl](restinio::request_handle_t req) { return impl->handle(req); })};
    try {
        srv.open_sync();
    } catch (const std::exception& e) {
        return base::Error(fmt::format("http server on port {}: {}", port, e.what()));
    }

    {
        std::lock_guard lk(impl->mu);
        if (impl->stopped) return {};
        impl->running = &ioctx;
    }
    auto run = [&ioctx] {
        while (!ioctx.stopped()) {
            try {
                ioctx.run();
                return;
            } catch (const std::exception& e) {
                base::plogf("http server: {}", e.what());
            }
        }
    };
    std::vector<pthread_t> threads;
    for (std::size_t i = 1; i < kHttpThreads; ++i) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, kHttpThreadStack);
        auto* fn = new std::function<void()>(run);
        pthread_t t;
        if (pthread_create(&t, &attr, runThread, fn) == 0) threads.push_back(t);
        else delete fn;
        pthread_attr_destroy(&attr);
    }
    run();
    for (auto t : threads) pthread_join(t, nullptr);
    std::lock_guard lk(impl->mu);
    impl->running = nullptr;
    if (impl->stopped) return {};
    return base::Error("http server stopped");
}

}  // namespace server
