#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "server/http/http.h"
#include "server/http_client.h"
#include "server/rest/rest_routes.h"
#include "server/state/server.h"

namespace server {
namespace {

using namespace testhttp;

// What the REST API keeps but never shows: only the stored state tells a
// password kept from one replaced by the mask.
TEST(RestMqtt, MaskedPasswordKeepsTheStoredOne) {
    auto svr = NewServer();
    HttpServer http;
    RegisterHandlersWithBaseURL(http, std::make_shared<RestServer>(svr), "");
    int port = freePort();
    base::Error served;
    std::thread runner([&] { served = http.serve(static_cast<uint16_t>(port)); });
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);;) {
        if (int fd = dial(port); fd >= 0) {
            ::close(fd);
            break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "server did not listen";
        std::this_thread::yield();
    }
    auto put = [&](const std::string& body) {
        return statusOf(roundTrip(port, "PUT /Mqtt HTTP/1.1\r\nContent-Type: application/json\r\n", &body));
    };
    struct Step {
        std::string body;
        std::string stored;
    };
    const Step steps[] = {
        {R"({"passwd":"********"})", ""},  // nothing stored: nothing to keep
        {R"({"passwd":"s3cret"})", "s3cret"},
        {R"({"passwd":"********","user":"u"})", "s3cret"},
        {R"({"PASSWD":"********"})", "s3cret"},
        {R"({"passwd":"*******"})", "*******"},
        {R"({"user":"u"})", "*******"},  // no passwd: the stored one stays
        {R"({"passwd":null})", "*******"},
        {R"({"passwd":""})", ""},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(put(s.body), "HTTP/1.1 201 Created") << s.body;
        std::lock_guard lk(svr->Lock);
        EXPECT_EQ(svr->Mqtt->Passwd, s.stored) << s.body;
    }
    http.shutdown();
    runner.join();
    EXPECT_FALSE(served) << served.text();
}

// Every handler's reply status, through the HTTP layer as a client sees it,
// in an order where each step sees what the earlier ones stored.
TEST(RestStatus, EachReply) {
    auto svr = NewServer();
    {
        auto l = std::make_shared<Line>();
        l->Name = "line1";
        l->Anchors = 2;
        std::lock_guard lk(svr->Lock);
        svr->Lines["line1"] = l;
        auto n = std::make_shared<Node>();
        n->MAC = "d3:9a:de:eb:21:f7";
        svr->Nodes[n->MAC] = n;
    }
    HttpServer http;
    RegisterHandlersWithBaseURL(http, std::make_shared<RestServer>(svr), "");
    int port = freePort();
    base::Error served;
    std::thread runner([&] { served = http.serve(static_cast<uint16_t>(port)); });
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);;) {
        if (int fd = dial(port); fd >= 0) {
            ::close(fd);
            break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "server did not listen";
        std::this_thread::yield();
    }
    struct Case {
        const char* method;
        const char* target;
        const char* body;  // null: none
        int status;
    };
    const Case cases[] = {
        {"GET", "/Lines", nullptr, 200},
        {"GET", "/Line/line1", nullptr, 200},
        {"GET", "/Line/LINE1", nullptr, 200},
        {"GET", "/Line/nope", nullptr, 404},
        {"PUT", "/Line/line2", R"({"anchors":1,"url":"127.0.0.1:1"})", 201},
        {"PUT", "/Line/line2", R"({"anchors":"one"})", 400},
        {"GET", "/Line/line2", nullptr, 200},
        {"DELETE", "/Line/line2", nullptr, 204},
        {"DELETE", "/Line/line2", nullptr, 404},
        {"GET", "/Mqtt", nullptr, 200},
        {"PUT", "/Mqtt", R"({"user":"u"})", 201},
        {"PUT", "/Mqtt", R"({"user":5})", 400},
        {"GET", "/Anchors/line1", nullptr, 200},
        {"GET", "/Anchor/line1-01", nullptr, 200},
        {"PUT", "/Anchor/line1-01/Scan/maybe", nullptr, 400},
        {"PUT", "/Anchor/line9-01/Scan/on", nullptr, 400},
        {"PUT", "/Anchor/line1-03/Broadcast/on", nullptr, 400},
        {"PUT", "/Anchor/line9-01/Connect/d3:9a:de:eb:21:f7", nullptr, 400},
        {"PUT", "/Anchor/line9-01/Disconnect/d3:9a:de:eb:21:f7", nullptr, 400},
        {"GET", "/Anchor/line9-01/Handle/d3:9a:de:eb:21:f7/3", nullptr, 400},
        {"GET", "/Nodes", nullptr, 200},
        {"GET", "/Node/d3:9a:de:eb:21:f7", nullptr, 200},
        {"GET", "/Node/D3:9A:DE:EB:21:F7", nullptr, 200},
        {"GET", "/Node/d3:9a:de:eb:21:f8", nullptr, 404},
        {"GET", "/Node/d3:9a:de:eb:21:f7/Broadcast", nullptr, 200},
        {"GET", "/Node/d3:9a:de:eb:21:f8/Broadcast", nullptr, 404},
        {"GET", "/Routers", nullptr, 200},
    };
    for (const auto& c : cases) {
        std::string head = std::string(c.method) + " " + c.target + " HTTP/1.1\r\n";
        std::string body = c.body ? c.body : "";
        if (c.body) head += "Content-Type: application/json\r\n";
        const std::string answer = roundTrip(port, head, c.body ? &body : nullptr);
        EXPECT_TRUE(statusOf(answer).starts_with("HTTP/1.1 " + std::to_string(c.status) + " "))
            << c.method << " " << c.target << ": " << statusOf(answer) << " " << bodyOf(answer);
    }
    http.shutdown();
    runner.join();
    EXPECT_FALSE(served) << served.text();
}

}  // namespace
}  // namespace server
