#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "server/http.h"
#include "server/http_client.h"
#include "server/rest_routes.h"
#include "server/server.h"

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
        {R"({"user":"u"})", ""},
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

}  // namespace
}  // namespace server
