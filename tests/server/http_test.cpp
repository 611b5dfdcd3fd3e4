#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "server/http.h"

namespace server {
namespace {

using namespace std::chrono_literals;

int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

int dial(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    return -1;
}

// One request on its own connection; the whole answer, read until the server closes.
std::string roundTrip(int port, const std::string& head) {
    int fd = dial(port);
    if (fd < 0) return "";
    std::string req = head + "Host: t\r\nConnection: close\r\n\r\n";
    ::send(fd, req.data(), req.size(), 0);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return got;
}

std::string bodyOf(const std::string& answer) {
    auto p = answer.find("\r\n\r\n");
    return p == std::string::npos ? "" : answer.substr(p + 4);
}

class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        http.use([](const HttpRequest& req) -> std::optional<HttpReply> {
            if (req.header().get_field_or("X-Deny", "").empty()) return std::nullopt;
            return HttpReply::message(401, "denied");
        });
        http.route(restinio::http_method_get(), "/lines/:name", [](const HttpRequest&, const RouteParams& p) {
            return HttpReply::json(200, Json{{"line", std::string(p["name"])}});
        });
        http.route(restinio::http_method_put(), "/echo", [](const HttpRequest& req, const RouteParams&) {
            return HttpReply::text(201, req.body());
        });
        http.route(restinio::http_method_get(), "/boom",
                   [](const HttpRequest&, const RouteParams&) -> HttpReply { throw std::runtime_error("boom"); });
        port = freePort();
        runner = std::thread([this] { served = http.serve(static_cast<uint16_t>(port)); });
        auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            int fd = dial(port);
            if (fd >= 0) {
                ::close(fd);
                break;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "server did not listen";
            std::this_thread::yield();
        }
    }
    void TearDown() override {
        http.shutdown();
        runner.join();
        EXPECT_FALSE(served) << served.text();
    }

    HttpServer http;
    int port = 0;
    std::thread runner;
    base::Error served;
};

TEST_F(HttpServerTest, RoutesLayersAndErrors) {
    struct Case {
        std::string head;
        std::string status;
        std::string body;
    };
    const Case cases[] = {
        {"GET /lines/line1 HTTP/1.1\r\n", "HTTP/1.1 200 OK", R"({"line":"line1"})"},
        {"GET /lines/line1 HTTP/1.1\r\nX-Deny: 1\r\n", "HTTP/1.1 401 Unauthorized", R"({"message":"denied"})"},
        {"GET /nowhere HTTP/1.1\r\n", "HTTP/1.1 404 Not Found", R"({"message":"Not Found"})"},
        {"POST /lines/line1 HTTP/1.1\r\nContent-Length: 0\r\n", "HTTP/1.1 404 Not Found", R"({"message":"Not Found"})"},
        {"PUT /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 201 Created", ""},
        {"GET /boom HTTP/1.1\r\n", "HTTP/1.1 500 Internal Server Error", R"({"message":"Internal Server Error"})"},
        {"HEAD /lines/line1 HTTP/1.1\r\n", "HTTP/1.1 200 OK", ""},
    };
    for (const auto& c : cases) {
        std::string head = c.head;
        std::string body = c.body;
        // The echo case carries its body after the head; send it after the common headers.
        std::string payload;
        if (auto p = head.find("\r\n\r\n"); p != std::string::npos) {
            payload = head.substr(p + 4);
            head = head.substr(0, p + 2);
            body = payload;
        }
        int fd = dial(port);
        ASSERT_GE(fd, 0);
        std::string req = head + "Host: t\r\nConnection: close\r\n\r\n" + payload;
        ::send(fd, req.data(), req.size(), 0);
        std::string got;
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        EXPECT_EQ(got.substr(0, got.find("\r\n")), c.status) << c.head;
        EXPECT_EQ(bodyOf(got), body) << c.head;
    }
}

TEST_F(HttpServerTest, LongPaths) {
    // Route matching must not exhaust a request thread's stack near the limit.
    std::string name(2000, 'a');
    std::string got = roundTrip(port, "GET /lines/" + name + " HTTP/1.1\r\n");
    EXPECT_EQ(got.substr(0, got.find("\r\n")), "HTTP/1.1 200 OK");
    EXPECT_EQ(bodyOf(got), R"({"line":")" + name + R"("})");
    // Beyond the limit the request is refused, and the server keeps serving.
    got = roundTrip(port, "GET /lines/" + std::string(100000, 'b') + " HTTP/1.1\r\n");
    EXPECT_EQ(got.find("200 OK"), std::string::npos);
    got = roundTrip(port, "GET /lines/x HTTP/1.1\r\n");
    EXPECT_EQ(got.substr(0, got.find("\r\n")), "HTTP/1.1 200 OK");
}

TEST_F(HttpServerTest, CrossOrigin) {
    std::string pre = roundTrip(port,
                               "OPTIONS /lines/line1 HTTP/1.1\r\nOrigin: http://ui\r\n"
                               "Access-Control-Request-Method: PUT\r\nAccess-Control-Request-Headers: Authorization\r\n");
    EXPECT_EQ(pre.substr(0, pre.find("\r\n")), "HTTP/1.1 204 No Content");
    EXPECT_NE(pre.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos) << pre;
    EXPECT_NE(pre.find("Access-Control-Allow-Methods: GET,HEAD,PUT,POST,DELETE\r\n"), std::string::npos) << pre;
    EXPECT_NE(pre.find("Access-Control-Allow-Headers: Authorization\r\n"), std::string::npos) << pre;

    std::string got = roundTrip(port, "GET /lines/x HTTP/1.1\r\nOrigin: http://ui\r\n");
    EXPECT_NE(got.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos) << got;
    // Errors raised before any handler carry the header too.
    got = roundTrip(port, "GET /none HTTP/1.1\r\nOrigin: http://ui\r\n");
    EXPECT_NE(got.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos) << got;
}

TEST(HttpServer, PortTakenIsAnError) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    HttpServer http;
    base::Error err = http.serve(ntohs(a.sin_port));
    ::close(fd);
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find(std::to_string(ntohs(a.sin_port))), std::string::npos) << err.text();
}

TEST(RequestLog, Durations) {
    struct Case {
        long long ns;
        const char* want;
    };
    const Case cases[] = {
        {0, "0ns"},          {999, "999ns"},           {1000, "1µs"},         {92620, "92.62µs"},
        {1'500'000, "1.5ms"}, {12'345'678, "12.345678ms"}, {2'000'000'000, "2s"}, {61'500'000'000, "61.5s"},
    };
    for (const auto& c : cases) EXPECT_EQ(humanDuration(std::chrono::nanoseconds(c.ns)), c.want) << c.ns;
}

TEST(RequestLog, TimeHasNanoseconds) {
    setenv("TZ", "UTC", 1);
    tzset();
    auto t = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'700'000'000'000'000'042LL));
    EXPECT_EQ(rfc3339Nano(t), "2023-11-14T22:13:20.000000042Z");
    setenv("TZ", "UTC-2", 1);
    tzset();
    EXPECT_EQ(rfc3339Nano(t), "2023-11-15T00:13:20.000000042+02:00");
    unsetenv("TZ");
    tzset();
}

}  // namespace
}  // namespace server
