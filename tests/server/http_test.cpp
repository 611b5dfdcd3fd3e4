#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <zlib.h>

#include "base/gzip.h"
#include "server/http/http.h"
#include "server/http_client.h"

namespace server {
namespace {

using namespace std::chrono_literals;
using namespace testhttp;

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
// connection into an error return; without it SIGPIPE would end the whole test process. An error
// is not reported, because the server may refuse a request before it has been sent in full, and
// the tests judge by the answer.
void sendAll(int fd, const std::string& data) {
    for (std::size_t off = 0; off < data.size();) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

// Everything the server sends until it closes; gives up after `limit`.
std::string readToEnd(int fd, std::chrono::seconds limit = std::chrono::seconds(30)) {
    // The timeout holds for a single recv, so arriving bytes start it anew.
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[4096];
    // A close, a reset and a timeout all end the loop, and what had arrived by then is returned.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    return got;
}

// One answer on a kept-alive connection: its head and a body of Content-Length bytes.
std::string readAnswer(int fd) {
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Reading byte by byte takes nothing beyond this answer, so the connection can be used for the
    // next one.
    std::string got;
    char c;
    while (got.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) got.push_back(c);
    // The 16 skipped characters are "Content-Length: ", and stoul stops at the carriage return
    // behind the digits. An answer without the header is taken to have no body.
    auto p = got.find("Content-Length: ");
    std::size_t len = p == std::string::npos ? 0 : std::stoul(got.substr(p + 16));
    for (std::size_t i = 0; i < len && ::recv(fd, &c, 1, 0) == 1; ++i) got.push_back(c);
    return got;
}

// Sockets among this process's descriptors.
int socketsOpen() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // The link of a socket descriptor reads "socket:[number]". The error code overload gives
        // an empty path for a descriptor that has gone meanwhile, which is then not counted.
        // Server and tests share one process, so both ends of a connection count.
        n += std::filesystem::read_symlink(e.path(), ec).string().starts_with("socket:");
    }
    return n;
}

class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        http = std::make_unique<HttpServer>(limits);
        http->allowWritesFrom({"http://ui"});
        http->use([](const HttpRequest& req, std::optional<std::string>& body) -> std::optional<HttpReply> {
            if (!req.header().get_field_or("X-Rewrite", "").empty()) body = "rewritten:" + req.body();
            if (req.header().get_field_or("X-Deny", "").empty()) return std::nullopt;
            return HttpReply::message(401, "denied");
        });
        // Sees the body that the first layer wrote.
        http->use([](const HttpRequest& req, std::optional<std::string>&) -> std::optional<HttpReply> {
            if (req.header().get_field_or("X-Show", "").empty()) return std::nullopt;
            return HttpReply::message(400, req.body());
        });
        http->route(restinio::http_method_get(), "/lines/:name", [](const HttpRequest& req, const RouteParams& p) {
            return HttpReply::json(200, Json{{"line", std::string(p["name"])}}, wantsPretty(req));
        });
        http->route(restinio::http_method_put(), "/echo", [](const HttpRequest& req, const RouteParams&) {
            return HttpReply::text(201, req.body());
        });
        http->route(restinio::http_method_get(), "/boom",
                   [](const HttpRequest&, const RouteParams&) -> HttpReply { throw std::runtime_error("boom"); });
        // Answered later, off the request threads, once the test opens the gate.
        http->route(restinio::http_method_get(), "/slow/:id", [this](const HttpRequest& req, const RouteParams& p) {
            HttpReply r;
            r.later = [this, &req, p] {
                std::unique_lock lk(gateMu);
                ++slowStarted;
                gateCv.notify_all();
                if (!gateCv.wait_for(lk, 30s, [this] { return gateOpen; })) return HttpReply::text(504, "gate");
                if (p["id"] == "boom") throw std::runtime_error("late boom");
                return HttpReply::text(200, fmt::format("{} {} {}", p["id"], req.header().get_field_or("X-Who", ""),
                                                        req.body()));
            };
            return r;
        });
        port = freePort();
        runner = std::thread([this] { served = http->serve(static_cast<uint16_t>(port)); });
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
        if (!http) return;
        http->shutdown();
        runner.join();
        EXPECT_FALSE(served) << served.text();
    }

    std::mutex gateMu;
    std::condition_variable gateCv;
    int slowStarted = 0;
    bool gateOpen = false;
    // Derived constructors write to this, and they run before SetUp hands it to the server.
    HttpLimits limits;
    std::unique_ptr<HttpServer> http;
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
    // %79 is an escaped "y", so `prett%79=0` asks for indented output: the key is compared after
    // decoding and its value does not matter. `prettyx` is a different key. HEAD rows expect an
    // empty body even where GET would send one.
    const Case cases[] = {
        {"GET /lines/line1 HTTP/1.1\r\n", "HTTP/1.1 200 OK", "{\"line\":\"line1\"}\n"},
        {"GET /lines/line1?x=1&pretty HTTP/1.1\r\n", "HTTP/1.1 200 OK", "{\n  \"line\": \"line1\"\n}\n"},
        {"GET /lines/line1?prett%79=0 HTTP/1.1\r\n", "HTTP/1.1 200 OK", "{\n  \"line\": \"line1\"\n}\n"},
        {"GET /lines/line1?prettyx HTTP/1.1\r\n", "HTTP/1.1 200 OK", "{\"line\":\"line1\"}\n"},
        // Parameters as sent: a bad escape is the handler's to report.
        {"GET /lines/a%zz%41 HTTP/1.1\r\n", "HTTP/1.1 200 OK", "{\"line\":\"a%zz%41\"}\n"},
        {"GET /lines/line1 HTTP/1.1\r\nX-Deny: 1\r\n", "HTTP/1.1 401 Unauthorized", "{\"message\":\"denied\"}\n"},
        {"GET /nowhere HTTP/1.1\r\n", "HTTP/1.1 404 Not Found", "{\"message\":\"Not Found\"}\n"},
        {"GET /nowhere?pretty HTTP/1.1\r\n", "HTTP/1.1 404 Not Found", "{\n  \"message\": \"Not Found\"\n}\n"},
        // Paths match case for case and without a trailing slash.
        {"GET /LINES/line1 HTTP/1.1\r\n", "HTTP/1.1 404 Not Found", "{\"message\":\"Not Found\"}\n"},
        {"GET /lines/line1/ HTTP/1.1\r\n", "HTTP/1.1 404 Not Found", "{\"message\":\"Not Found\"}\n"},
        {"GET /lines/ HTTP/1.1\r\n", "HTTP/1.1 404 Not Found", "{\"message\":\"Not Found\"}\n"},
        {"POST /lines/line1 HTTP/1.1\r\nContent-Length: 0\r\n", "HTTP/1.1 405 Method Not Allowed",
         "{\"message\":\"Method Not Allowed\"}\n"},
        {"PUT /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 201 Created", ""},
        {"PUT /echo HTTP/1.1\r\nX-Rewrite: 1\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 201 Created",
         "rewritten:hello"},
        {"PUT /echo HTTP/1.1\r\nX-Rewrite: 1\r\nX-Show: 1\r\nContent-Length: 5\r\n\r\nhello",
         "HTTP/1.1 400 Bad Request", "{\"message\":\"rewritten:hello\"}\n"},
        {"GET /boom HTTP/1.1\r\n", "HTTP/1.1 500 Internal Server Error", "{\"message\":\"Internal Server Error\"}\n"},
        {"HEAD /lines/line1 HTTP/1.1\r\n", "HTTP/1.1 200 OK", ""},
        {"HEAD /nowhere HTTP/1.1\r\n", "HTTP/1.1 404 Not Found", ""},
    };
    for (const auto& c : cases) {
        std::string head = c.head;
        std::string body = c.body;
        // The echo case carries its body after the head; send it after the common headers.
        std::string payload;
        // Splits a row such as "...Content-Length: 5\r\n\r\nhello". p + 2 keeps the line end of
        // the last header, so that more headers can follow it, and p + 4 is where "hello" starts.
        // A row with a payload but no wanted body expects the payload back.
        if (auto p = head.find("\r\n\r\n"); p != std::string::npos) {
            payload = head.substr(p + 4);
            head = head.substr(0, p + 2);
            if (body.empty()) body = payload;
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

// Answers that wait are made side by side, more of them than there are
// request threads, and the other routes answer meanwhile.
TEST_F(HttpServerTest, LaterAnswersHoldUpNoRequestThread) {
    const int n = static_cast<int>(kHttpThreads) + 2;
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
        int fd = dial(port);
        ASSERT_GE(fd, 0);
        std::string id = i == 0 ? "boom" : std::to_string(i);
        // The first one's body is rewritten by a layer: the route reads the new one.
        std::string body = i == 1 ? "X-Rewrite: 1\r\nContent-Length: 1\r\n\r\nb" : "\r\n";
        sendAll(fd, "GET /slow/" + id + " HTTP/1.1\r\nHost: t\r\nX-Who: c" + std::to_string(i) + "\r\n" + body);
        fds.push_back(fd);
    }
    {
        std::unique_lock lk(gateMu);
        ASSERT_TRUE(gateCv.wait_for(lk, 30s, [&] { return slowStarted == n; })) << slowStarted;
    }
    EXPECT_EQ(statusOf(roundTrip(port, "GET /lines/l1 HTTP/1.1\r\n")), "HTTP/1.1 200 OK");
    {
        std::lock_guard lk(gateMu);
        gateOpen = true;
    }
    gateCv.notify_all();
    // Each answer on its own connection, with its own request's parameters and headers.
    EXPECT_EQ(statusOf(readAnswer(fds[0])), "HTTP/1.1 500 Internal Server Error");
    for (int i = 1; i < n; ++i) {
        std::string got = readAnswer(fds[i]);
        EXPECT_EQ(statusOf(got), "HTTP/1.1 200 OK");
        EXPECT_TRUE(got.ends_with(fmt::format("\r\n\r\n{} c{} {}", i, i, i == 1 ? "rewritten:b" : ""))) << got;
    }
    // The connection is kept alive for the next request.
    sendAll(fds[1], "GET /lines/l2 HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_NE(readAnswer(fds[1]).find("\"line\":\"l2\""), std::string::npos);
    for (int fd : fds) ::close(fd);
}

TEST_F(HttpServerTest, HeadersOfAnswers) {
    // HEAD tells the length of the GET body without sending it.
    std::string got = roundTrip(port, "HEAD /lines/line1 HTTP/1.1\r\n");
    // {"line":"line1"} is 16 characters, and the newline behind it makes 17.
    EXPECT_NE(got.find("Content-Length: 17\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find("Content-Type: application/json; charset=UTF-8\r\n"), std::string::npos) << got;
    // 405 names the methods the path has.
    got = roundTrip(port, "DELETE /lines/x HTTP/1.1\r\n");
    EXPECT_EQ(statusOf(got), "HTTP/1.1 405 Method Not Allowed");
    // Only GET was registered for this path; HEAD comes with it and is listed too.
    EXPECT_NE(got.find("Allow: GET, HEAD\r\n"), std::string::npos) << got;
    got = roundTrip(port, "PUT /echo HTTP/1.1\r\nContent-Length: 0\r\n");
    // The content type is sent even when the echoed body is empty.
    EXPECT_NE(got.find("Content-Type: text/plain; charset=UTF-8\r\n"), std::string::npos) << got;
}

TEST_F(HttpServerTest, LongPaths) {
    // Route matching must not exhaust a request thread's stack near the limit.
    std::string name(2000, 'a');
    // 2000 characters are within the limit and must come back complete in the answer.
    std::string got = roundTrip(port, "GET /lines/" + name + " HTTP/1.1\r\n");
    EXPECT_EQ(got.substr(0, got.find("\r\n")), "HTTP/1.1 200 OK");
    EXPECT_EQ(bodyOf(got), R"({"line":")" + name + "\"}\n");
    // Beyond the limit the request is refused, and the server keeps serving.
    got = roundTrip(port, "GET /lines/" + std::string(100000, 'b') + " HTTP/1.1\r\n");
    EXPECT_EQ(statusOf(got), "HTTP/1.1 414 URI Too Long");
    got = roundTrip(port, "GET /lines/x HTTP/1.1\r\n");
    EXPECT_EQ(got.substr(0, got.find("\r\n")), "HTTP/1.1 200 OK");
}

TEST_F(HttpServerTest, CrossOrigin) {
    // No route handles OPTIONS, so the preflight is answered ahead of the routes. It asks about
    // PUT on a path that has only GET and still gets 204 with the full list of methods: the answer
    // does not depend on the path. The requested header name is sent back as allowed.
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

// Writes from an origin that is neither listed nor the server itself end
// before any layer or route; reads and clients without Origin are untouched.
TEST_F(HttpServerTest, CrossOriginWrites) {
    const std::string body = "x";
    struct Case {
        std::string head;
        std::string status;
    } cases[] = {
        {"OPTIONS /echo HTTP/1.1\r\nOrigin: http://evil\r\nAccess-Control-Request-Method: PUT\r\n",
         "HTTP/1.1 403 Forbidden"},
        {"OPTIONS /echo HTTP/1.1\r\nOrigin: http://evil\r\nAccess-Control-Request-Method: GET\r\n",
         "HTTP/1.1 204 No Content"},
        {"PUT /echo HTTP/1.1\r\nOrigin: http://evil\r\n", "HTTP/1.1 403 Forbidden"},
        {"PUT /echo HTTP/1.1\r\nOrigin: null\r\n", "HTTP/1.1 403 Forbidden"},
        {"PUT /echo HTTP/1.1\r\nOrigin: HTTP://UI\r\n", "HTTP/1.1 201 Created"},
        {"PUT /echo HTTP/1.1\r\nOrigin: http://t\r\n", "HTTP/1.1 201 Created"},  // the Host it was asked at
        {"PUT /echo HTTP/1.1\r\n", "HTTP/1.1 201 Created"},
        {"GET /lines/x HTTP/1.1\r\nOrigin: http://evil\r\n", "HTTP/1.1 200 OK"},
    };
    for (const auto& c : cases) {
        std::string got = roundTrip(port, c.head, c.head.starts_with("PUT") ? &body : nullptr);
        EXPECT_EQ(statusOf(got), c.status) << c.head;
        if (c.status.ends_with("Forbidden")) {
            std::string origin = c.head.find("null") != std::string::npos ? "null" : "http://evil";
            EXPECT_EQ(bodyOf(got), "{\"message\":\"cross-origin write from " + origin + " refused\"}\n");
        }
    }
    std::string pre = roundTrip(port, cases[1].head);
    EXPECT_NE(pre.find("Access-Control-Allow-Methods: GET,HEAD\r\n"), std::string::npos) << pre;
}

// A request past a limit is answered with its status when the limit is
// passed, and its connection closed. Requests that are refused end at the
// byte that passes the limit, so that nothing the server does not read is
// left behind.
TEST_F(HttpServerTest, Limits) {
    constexpr std::size_t kMiB = 1 << 20;
    // A chunk is its length in hexadecimal, the data and a line end; 524288 bytes start with
    // "80000". Leaving out the last line end makes a refused request stop at its last data byte.
    auto chunk = [](std::size_t n, bool lineEnd = true) {
        return fmt::format("{:x}\r\n", n) + std::string(n, 'c') + (lineEnd ? "\r\n" : "");
    };
    auto repeat = [](const std::string& piece, std::size_t n) {
        std::string all;
        for (std::size_t i = 0; i < n; ++i) all += piece;
        return all;
    };
    // Header lines count as "Name: value" and the line end: "Host: t" is 9 bytes.
    const std::string host = "Host: t\r\n";
    // Builds header lines that count as `bytes`, without the final line end. Host takes 9, and
    // "X-Fill: " with its line end takes 10, so `bytes` must be at least 19. block(16384 - 19)
    // leaves room for "Connection: close" and its line end, 17 + 2 bytes, and lands exactly on
    // 16384.
    auto block = [&](std::size_t bytes) { return host + "X-Fill: " + std::string(bytes - 9 - 10, 'h'); };
    const std::string tooLarge = "HTTP/1.1 413 Request Entity Too Large";
    const std::string tooLong = "HTTP/1.1 431 Request Header Fields Too Large";
    // `echoed` is the wanted body length of an accepted request; 0 leaves the body unchecked.
    struct Case {
        const char* name;
        std::string request;
        std::string status;
        std::size_t echoed;
    };
    // Accepted rows ask for "Connection: close" because readToEnd waits for the end; after a
    // refusal the server closes by itself. The number of chunks is limited as well as their bytes:
    // 16384 chunks of one byte pass although they hold only 16 KiB, and the size line of the next
    // one is refused. The last row counts 5 + 2 + 16376 + 2 = 16385 bytes for X-Big alone.
    const Case cases[] = {
        {"body at the limit", "PUT /echo HTTP/1.1\r\n" + host + "Content-Length: 1048576\r\nConnection: close\r\n\r\n" +
                                  std::string(kMiB, 'b'),
         "HTTP/1.1 201 Created", kMiB},
        {"declared length one past", "PUT /echo HTTP/1.1\r\n" + host + "Content-Length: 1048577\r\n\r\n", tooLarge, 0},
        {"declared length of 10 GB", "PUT /echo HTTP/1.1\r\n" + host + "Content-Length: 10000000000\r\n\r\n", tooLarge, 0},
        {"chunks at the limit",
         "PUT /echo HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + chunk(kMiB / 2) +
             chunk(kMiB / 2) + "0\r\n\r\n",
         "HTTP/1.1 201 Created", kMiB},
        {"chunks one past",
         "PUT /echo HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n" + chunk(kMiB / 2) +
             chunk(kMiB / 2 + 1, false),
         tooLarge, 0},
        {"tiny chunks at the limit",
         "PUT /echo HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
             repeat(chunk(1), kMiB / 64) + "0\r\n\r\n",
         "HTTP/1.1 201 Created", kMiB / 64},
        {"tiny chunks one past",
         "PUT /echo HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n" + repeat(chunk(1), kMiB / 64) + "1\r\n",
         tooLarge, 0},
        {"header lines at the limit", "GET /lines/x HTTP/1.1\r\n" + block(16384 - 19) + "\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK", 0},
        {"header lines one past", "GET /lines/x HTTP/1.1\r\n" + block(16385), tooLong, 0},
        {"one value past the limit", "GET /lines/x HTTP/1.1\r\nX-Big: " + std::string(16384 - 9 + 1, 'v'), tooLong, 0},
    };
    for (const auto& c : cases) {
        int fd = dial(port);
        ASSERT_GE(fd, 0);
        // The whole request goes out before anything is read. If the server closed with input
        // still unread, TCP would send a reset, and that can destroy an answer the client has not
        // read yet.
        sendAll(fd, c.request);
        std::string got = readToEnd(fd);
        ::close(fd);
        EXPECT_EQ(statusOf(got), c.status) << c.name;
        if (c.status == tooLarge || c.status == tooLong) {
            // "HTTP/1.1 413 " is 13 characters long, so the reason phrase remains, and the message
            // in the body must be the same words.
            EXPECT_EQ(bodyOf(got), Json({{"message", c.status.substr(13)}}).dump() + "\n") << c.name;
        } else if (c.echoed) {
            EXPECT_EQ(bodyOf(got).size(), c.echoed) << c.name;
        }
    }
    // The refusals must not have harmed the server for later connections.
    EXPECT_EQ(statusOf(roundTrip(port, "GET /lines/x HTTP/1.1\r\n")), "HTTP/1.1 200 OK");
}

TEST_F(HttpServerTest, RequestLogHidesCredentials) {
    // The capture redirects standard output for the whole process, so it also catches what the
    // server's thread logs.
    testing::internal::CaptureStdout();
    std::string got = roundTrip(port,
                                "GET /lines/x HTTP/1.1\r\nAuthorization: Bearer secret1\r\n"
                                "proxy-AUTHORIZATION: Basic secret2\r\ncOOkie: a=secret3\r\ncOOkie: b=secret4\r\n"
                                "X-Other: visible\r\nUser-Agent: t\r\n");
    // A refused request is logged too, with its credentials hidden as well.
    int fd = dial(port);
    // 20000 bytes pass the limit of 16384 for header lines, so this request is refused before its
    // head is complete.
    sendAll(fd, "GET /lines/y HTTP/1.1\r\nAUTHORIZATION: Bearer secret5\r\nX-Fill: " + std::string(20000, 'h'));
    std::string refused = readToEnd(fd);
    ::close(fd);
    // Both log lines have to be written by the time the client sees its connection close, since
    // the capture ends here.
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(statusOf(got), "HTTP/1.1 200 OK");
    EXPECT_EQ(statusOf(refused), "HTTP/1.1 431 Request Header Fields Too Large");
    EXPECT_EQ(out.find("secret"), std::string::npos) << out;

    std::vector<Json> lines;
    // Cuts the output at newlines and parses the pieces. Other output on the stream would make
    // Json::parse throw.
    for (std::size_t p = 0, e; (e = out.find('\n', p)) != std::string::npos; p = e + 1)
        lines.push_back(Json::parse(out.substr(p, e - p)));
    ASSERT_EQ(lines.size(), 2u) << out;
    EXPECT_EQ(lines[0]["status"], 200);
    // Names keep the spelling they were sent with, although they are matched without regard to
    // case. The two cookie lines are joined into one entry, with each value hidden separately.
    // Host and Connection were added by roundTrip.
    EXPECT_EQ(lines[0]["header"], Json({{"Authorization", "[redacted]"},
                                        {"proxy-AUTHORIZATION", "[redacted]"},
                                        {"cOOkie", "[redacted], [redacted]"},
                                        {"X-Other", "visible"},
                                        {"User-Agent", "t"},
                                        {"Host", "t"},
                                        {"Connection", "close"}}));
    EXPECT_EQ(lines[1]["status"], 431);
    EXPECT_EQ(lines[1]["uri"], "/lines/y");
    EXPECT_EQ(lines[1]["header"]["AUTHORIZATION"], "[redacted]");
    // This request was sent raw, without the headers that roundTrip adds, so it has just two
    // header names.
    EXPECT_EQ(lines[1]["header"].size(), 2u) << lines[1]["header"].dump();
}

class HttpSlowClientTest : public HttpServerTest {
protected:
    // Runs before SetUp, so the server is created with the short timeout.
    HttpSlowClientTest() { limits.readTimeout = 300ms; }
};

TEST_F(HttpSlowClientTest, TricklingRequestGets408) {
    struct Case {
        const char* name;
        std::string start;
    };
    // Neither request can finish in time: the first stops inside a header value, and at one byte
    // every 20 ms the declared 100000 bytes would take more than half an hour.
    const Case cases[] = {
        {"head", "GET /lines/x HTTP/1.1\r\nHost: t\r\nX-Slow: "},
        {"body", "PUT /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n"},
    };
    for (const auto& c : cases) {
        int fd = dial(port);
        ASSERT_GE(fd, 0);
        auto start = std::chrono::steady_clock::now();
        sendAll(fd, c.start);
        // One byte every 20 ms until the server answers or closes.
        std::string got;
        for (auto deadline = start + 30s; std::chrono::steady_clock::now() < deadline;) {
            pollfd pfd{fd, POLLIN, 0};
            // poll both waits for the answer and sets the pace. Pauses of 20 ms are far below the
            // 300 ms timeout, so a timeout that started anew with each byte would not fire; the
            // time for the whole request has to be limited.
            if (::poll(&pfd, 1, 20) > 0) {
                got = readToEnd(fd);
                break;
            }
            ::send(fd, "a", 1, MSG_NOSIGNAL);
        }
        auto took = std::chrono::steady_clock::now() - start;
        ::close(fd);
        EXPECT_EQ(statusOf(got), "HTTP/1.1 408 Request Timeout") << c.name;
        // An answer before the timeout would mean that something else ended the request.
        EXPECT_GE(took, limits.readTimeout) << c.name;
    }
}

TEST_F(HttpSlowClientTest, SilentClientIsClosed) {
    int fd = dial(port);
    ASSERT_GE(fd, 0);
    // The blank line that ends the head is missing and nothing more is sent. Such a connection is
    // closed without an answer, unlike the trickling one, which gets 408.
    sendAll(fd, "GET /lines/x HTTP/1.1\r\nHost: t\r\n");
    EXPECT_EQ(readToEnd(fd), "");
    ::close(fd);
    // A request that arrives in time is served as ever.
    EXPECT_EQ(statusOf(roundTrip(port, "GET /lines/x HTTP/1.1\r\n")), "HTTP/1.1 200 OK");
}

class HttpCapTest : public HttpServerTest {
protected:
    HttpCapTest() {
        limits.maxConnections = 6;
        limits.reservedConnections = 2;
        limits.idleTimeout = 60s;
    }

    // A connection that the server serves and keeps open; -1 if it is closed
    // at once (the connection of an earlier test may still be counted).
    int holdOne() {
        int fd = dial(port);
        // Without "Connection: close" the connection stays open after the answer and keeps its
        // place under the cap. If the server closes it instead, the answer is empty and the status
        // does not match.
        sendAll(fd, "GET /lines/x HTTP/1.1\r\nHost: t\r\n\r\n");
        if (statusOf(readAnswer(fd)) == "HTTP/1.1 200 OK") return fd;
        ::close(fd);
        return -1;
    }
};

TEST_F(HttpCapTest, ConnectionsPastTheCapAreClosed) {
    std::vector<int> held;
    for (auto deadline = std::chrono::steady_clock::now() + 30s; held.size() < 4;) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "held " << held.size();
        if (int fd = holdOne(); fd >= 0) held.push_back(fd);
        else std::this_thread::sleep_for(10ms);
    }
    // The last two slots serve health checks only, and close after the answer.
    int kept = dial(port);
    sendAll(kept, "GET /lines/x HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(statusOf(readToEnd(kept)), "HTTP/1.1 503 Service Unavailable");
    ::close(kept);
    std::vector<int> idle;
    int extra = -1;
    for (auto deadline = std::chrono::steady_clock::now() + 30s;;) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "never closed at once";
        extra = dial(port);
        ASSERT_GE(extra, 0);
        sendAll(extra, "GET /lines/x HTTP/1.1\r\nHost: t\r\n\r\n");
        if (readToEnd(extra).empty()) break;
        ::close(extra);
        idle.push_back(dial(port));  // takes a kept-back slot and sends nothing
    }
    ::close(extra);
    for (int fd : idle) ::close(fd);

    // The held connections are served on.
    sendAll(held[0], "GET /lines/y HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(statusOf(readAnswer(held[0])), "HTTP/1.1 200 OK");

    // Once one of them closes, a new connection is served again.
    ::close(held.back());
    held.pop_back();
    int again = -1;
    for (auto deadline = std::chrono::steady_clock::now() + 30s; again < 0 && std::chrono::steady_clock::now() < deadline;)
        if ((again = holdOne()) < 0) std::this_thread::sleep_for(10ms);
    EXPECT_GE(again, 0);
    if (again >= 0) ::close(again);
    for (int fd : held) ::close(fd);
}

// Running out of descriptors makes accept fail; the server keeps trying and
// serves the waiting connection once descriptors are free again.
TEST_F(HttpServerTest, AcceptsAgainWhenDescriptorsAreFree) {
    // The fixture's probe may still hold a descriptor on the server's side:
    // freed while the test holds all others, it would let the accept below
    // succeed at once. An answer means the probe was accepted (the listen
    // queue is in order); then only the listener may be left.
    ASSERT_EQ(statusOf(roundTrip(port, "GET /lines/p HTTP/1.1\r\n")), "HTTP/1.1 200 OK");
    for (auto deadline = std::chrono::steady_clock::now() + 30s; socketsOpen() > 1;) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << socketsOpen() << " sockets open";
        std::this_thread::sleep_for(5ms);
    }
    // The socket, the pipe and the copy of standard error are made now, because no descriptor can
    // be created once the limit is reached.
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    int logPipe[2];
    ASSERT_EQ(::pipe(logPipe), 0);
    ::fcntl(logPipe[0], F_SETFL, O_NONBLOCK);
    // Standard error is led into the pipe so that the test can read the server's message, and the
    // copy serves to restore it. The read end does not block, which lets the loops below check
    // their deadline and stop when the pipe is empty.
    int savedErr = ::dup(2);
    ::dup2(logPipe[1], 2);
    rlimit old{};
    ::getrlimit(RLIMIT_NOFILE, &old);
    // open returns the lowest free number, and the limit is one above the highest number allowed.
    // With top at 10 the limit becomes 26, so at most the numbers 10 to 25 have to be filled.
    int top = ::open("/dev/null", O_RDONLY);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(top + 16);
    ::setrlimit(RLIMIT_NOFILE, &low);
    std::vector<int> fillers{top};
    // Runs until open fails, after which accept finds no free number either.
    for (int f; (f = ::open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(f);

    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // This needs no new descriptor: the client's socket exists already, and the system puts the
    // connection in the listen queue without the server's help.
    bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    std::string log;
    char buf[512];
    // Descriptors are freed only after the message has appeared, which proves that accept really
    // failed while the connection was waiting.
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         log.find("http server: accept: ") == std::string::npos && std::chrono::steady_clock::now() < deadline;) {
        ssize_t n = ::read(logPipe[0], buf, sizeof buf);
        if (n > 0) log.append(buf, static_cast<std::size_t>(n));
        else std::this_thread::sleep_for(5ms);
    }
    for (int f : fillers) ::close(f);
    ::setrlimit(RLIMIT_NOFILE, &old);

    std::string got;
    if (connected) {
        // The connection is still the one that accept failed on; the client does not dial again.
        sendAll(client, "GET /lines/x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
        got = readToEnd(client);
    }
    ::close(client);
    // Collects what was logged during recovery. The write end is still open, so there is no end of
    // file; the loop stops because the read end does not block.
    for (ssize_t n; (n = ::read(logPipe[0], buf, sizeof buf)) > 0;) log.append(buf, static_cast<std::size_t>(n));
    ::dup2(savedErr, 2);
    ::close(savedErr);
    ::close(logPipe[0]);
    ::close(logPipe[1]);

    // Checked only after the limit and standard error are restored, since a failed assertion
    // leaves the test at once.
    ASSERT_TRUE(connected);
    EXPECT_NE(log.find("http server: accept: Too many open files; trying again"), std::string::npos) << log;
    // Once per burst, however often the server tried.
    EXPECT_EQ(log.find("http server: accept: ", log.find("http server: accept: ") + 1), std::string::npos) << log;
    EXPECT_EQ(statusOf(got), "HTTP/1.1 200 OK");
}

TEST(HttpServer, PortTakenIsAnError) {
    // Port 0 lets the system choose a free port, and getsockname tells which one. It stays in use
    // while the server tries to take it.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    HttpServer http;
    // serve must return here instead of blocking, and its error has to name the port.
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
    // The unit is the largest that gives at least 1, and trailing zeros are dropped: 92620 ns is
    // 92.62µs. Seconds are the largest unit, so 61.5 s does not turn into minutes.
    const Case cases[] = {
        {0, "0ns"},          {999, "999ns"},           {1000, "1µs"},         {92620, "92.62µs"},
        {1'500'000, "1.5ms"}, {12'345'678, "12.345678ms"}, {2'000'000'000, "2s"}, {61'500'000'000, "61.5s"},
    };
    for (const auto& c : cases) EXPECT_EQ(humanDuration(std::chrono::nanoseconds(c.ns)), c.want) << c.ns;
}

// A token in the query never reaches the log, however the key is written.
TEST(RequestLog, AccessTokenIsRedacted) {
    struct Case {
        const char* target;
        const char* want;
    };
    // Keys are compared after decoding, and %5F is an underscore, but the key is written back as
    // it was sent. A key without "=" gets the mark as well. Other parameters, their order and even
    // an empty one between two "&" are left alone, and a longer key that merely ends in
    // access_token is not matched.
    const Case cases[] = {
        {"/scan", "/scan"},
        {"/scan?mac=d0:07", "/scan?mac=d0:07"},
        {"/scan?access_token=abc.def", "/scan?access_token=[redacted]"},
        {"/scan?mac=d0&access_token=abc&rssi=-70", "/scan?mac=d0&access_token=[redacted]&rssi=-70"},
        {"/scan?access%5Ftoken=abc", "/scan?access%5Ftoken=[redacted]"},
        {"/scan?access_token=a&access_token=b", "/scan?access_token=[redacted]&access_token=[redacted]"},
        {"/Lines?access_token", "/Lines?access_token=[redacted]"},
        {"/scan?my_access_token=abc&&x", "/scan?my_access_token=abc&&x"},
    };
    for (const auto& c : cases) EXPECT_EQ(redactedTarget(c.target), c.want) << c.target;
}

TEST(RequestLog, TimeHasNanoseconds) {
    setenv("TZ", "UTC", 1);
    tzset();
    // 42 nanoseconds past the second must be padded to nine digits.
    auto t = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'700'000'000'000'000'042LL));
    EXPECT_EQ(rfc3339Nano(t), "2023-11-14T22:13:20.000000042Z");
    // The sign in TZ is reversed: UTC-2 is two hours ahead of UTC, so 22:13:20 becomes 00:13:20 on
    // the next day with offset +02:00. tzset makes the C library read the changed variable.
    setenv("TZ", "UTC-2", 1);
    tzset();
    EXPECT_EQ(rfc3339Nano(t), "2023-11-15T00:13:20.000000042+02:00");
    unsetenv("TZ");
    tzset();
}

}  // namespace
}  // namespace server

TEST(Gzip, AcceptEncodingAndRoundTrip) {
    struct Case {
        const char* header;
        bool takes;
    };
    const Case cases[] = {
        {"", false},          {"gzip", true},         {"GZIP", true},          {"deflate, gzip", true},
        {"gzip;q=0", false},  {"gzip; q=0.000", false}, {"gzip;q=0.5", true},  {"br, x-gzip ;q=1", true},
        {"gzipx", false},     {"identity", false},    {" deflate , gzip ", true}, {"*", false},
    };
    for (const auto& c : cases) EXPECT_EQ(server::acceptsGzip(c.header), c.takes) << c.header;

    std::string text;
    for (int i = 0; i < 2000; ++i) text += "{\"MAC\":\"d3:9a:de:eb:21:f7\",\"RSSI\":" + std::to_string(-i % 90) + "},";
    std::string z = base::gzip(text);
    ASSERT_GE(z.size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>(z[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(z[1]), 0x8b);
    EXPECT_LT(z.size(), text.size() / 4);
    z_stream zs{};
    ASSERT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
    std::string back(text.size() + 16, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(z.data());
    zs.avail_in = static_cast<uInt>(z.size());
    zs.next_out = reinterpret_cast<Bytef*>(back.data());
    zs.avail_out = static_cast<uInt>(back.size());
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
    back.resize(zs.total_out);
    inflateEnd(&zs);
    EXPECT_EQ(back, text);
}
