#include <gtest/gtest.h>

#include <string>

#include "server/http/tls.h"

namespace server {
namespace {

// Feeds `request` in pieces of `step` bytes; the answer, or "" when none came.
std::string answerTo(PlainHttp mode, const std::string& request, std::size_t step = 1 << 20,
                     std::size_t maxHead = 1024) {
    PlainHttpAnswer a(mode, maxHead);
    for (std::size_t off = 0; off < request.size(); off += step)
        if (auto r = a.feed(std::string_view(request).substr(off, step))) return *r;
    return "";
}

std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

TEST(PlainHttpAnswer, RefusesOrRedirectsToTheSameTargetOverHttps) {
    const std::string get = "GET /Lines?pretty HTTP/1.1\r\nUser-Agent: x\r\nhOsT: 10.0.0.5:8080\r\n\r\n";
    struct Case {
        PlainHttp mode;
        std::size_t step;
        const char* status;
        const char* location;  // "" for none
        const char* message;
    } cases[] = {
        {PlainHttp::Refuse, 1 << 20, "HTTP/1.1 400 Bad Request", "",
         "this port speaks HTTPS: use https://10.0.0.5:8080/Lines?pretty"},
        {PlainHttp::Redirect, 1 << 20, "HTTP/1.1 308 Permanent Redirect", "https://10.0.0.5:8080/Lines?pretty",
         "use https://10.0.0.5:8080/Lines?pretty"},
        {PlainHttp::Redirect, 1, "HTTP/1.1 308 Permanent Redirect", "https://10.0.0.5:8080/Lines?pretty",
         "use https://10.0.0.5:8080/Lines?pretty"},  // one byte at a time
    };
    for (const auto& c : cases) {
        std::string a = answerTo(c.mode, get, c.step);
        SCOPED_TRACE(a);
        EXPECT_EQ(statusLine(a), c.status);
        EXPECT_EQ(a.find("Location: ") != std::string::npos, *c.location != '\0');
        if (*c.location) EXPECT_NE(a.find(std::string("\r\nLocation: ") + c.location + "\r\n"), std::string::npos);
        EXPECT_NE(a.find("\r\nConnection: close\r\n"), std::string::npos);
        std::string body = a.substr(a.find("\r\n\r\n") + 4);
        EXPECT_EQ(body, std::string("{\"message\":\"") + c.message + "\"}\n");
        EXPECT_NE(a.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
    }
}

TEST(PlainHttpAnswer, NothingIsAnsweredBeforeTheHeadEnds) {
    PlainHttpAnswer a(PlainHttp::Redirect, 1024);
    EXPECT_FALSE(a.feed("GET / HTTP/1.1\r\nHost: h\r\n"));
    EXPECT_TRUE(a.feed("\r\n"));
}

TEST(PlainHttpAnswer, ABadHeadGetsAPlainRefusalAndNoRedirect) {
    const std::string refused = "{\"message\":\"this port speaks HTTPS\"}\n";
    for (const std::string& request : {
             std::string("GET / HTTP/1.1\r\n\r\n"),                                       // no Host
             std::string("GET / HTTP/1.1\r\nHost: evil.example/x?\r\n\r\n"),              // not a host
             std::string("GET / HTTP/1.1\r\nHost: a\r\nHost: evil.example\r\n\r\n"),     // two hosts
             std::string("GET http://other/ HTTP/1.1\r\nHost: h\r\n\r\n"),                // not a path
             std::string("\x01\x02 garbage\r\n\r\n"),
             std::string("GET /") + std::string(2000, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n",  // past the cap
         }) {
        std::string a = answerTo(PlainHttp::Redirect, request, 7, 64);
        SCOPED_TRACE(request.substr(0, 60));
        EXPECT_EQ(statusLine(a), "HTTP/1.1 400 Bad Request");
        EXPECT_EQ(a.find("Location"), std::string::npos);
        EXPECT_EQ(a.substr(a.find("\r\n\r\n") + 4), refused);
    }
}

TEST(PlainHttpSetting, ParsesEitherWordInAnyCase) {
    EXPECT_EQ(parsePlainHttp("refuse"), PlainHttp::Refuse);
    EXPECT_EQ(parsePlainHttp("Redirect"), PlainHttp::Redirect);
    EXPECT_EQ(parsePlainHttp("allow"), std::nullopt);
    EXPECT_EQ(parsePlainHttp(""), std::nullopt);
}

}  // namespace
}  // namespace server
