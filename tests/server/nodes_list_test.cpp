// GET /Nodes, streamed a few records at a time, against the JSON library's
// encoding of the whole table: the bytes of the unpaged answer, compact and
// indented, are the list's dump as it always was.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/gzip.h"
#include "server/http/http.h"
#include "server/http_client.h"
#include "server/rest/rest_routes.h"
#include "server/state/server.h"

namespace server {
namespace {

using namespace testhttp;

std::string header(const std::string& answer, const std::string& name) {
    auto head = answer.substr(0, answer.find("\r\n\r\n"));
    auto p = head.find("\r\n" + name + ": ");
    if (p == std::string::npos) return "";
    p += name.size() + 4;
    return head.substr(p, head.find("\r\n", p) - p);
}

// The body of an answer, its chunks joined when it came chunked; "!" when the chunking is broken.
std::string payload(const std::string& answer) {
    std::string body = bodyOf(answer);
    if (header(answer, "Transfer-Encoding") != "chunked") return body;
    std::string out;
    std::size_t at = 0;
    for (;;) {
        auto eol = body.find("\r\n", at);
        if (eol == std::string::npos) return "!";
        std::size_t n = std::stoul(body.substr(at, eol - at), nullptr, 16);
        if (n == 0) return body.substr(eol + 2) == "\r\n" ? out : "!";
        out += body.substr(eol + 2, n);
        at = eol + 2 + n + 2;
    }
}

std::string gunzip(const std::string& z) {
    auto text = base::gunzip(z, std::size_t(1) << 30);
    return text ? *text : "!";
}

Node node(int i) {
    Node n;
    char mac[18];
    std::snprintf(mac, sizeof mac, "d0:00:00:00:%02x:%02x", (i >> 8) & 0xff, i & 0xff);
    n.MAC = mac;
    n.AnchorList = std::vector<AnchorData>(5, AnchorData{"line1-" + std::to_string(i % 20 + 1), -40 - i % 50,
                                                          1797448042636 + i});
    n.Connectable = i % 2 == 0;
    n.LastAnchor = "line1-3";
    n.LastTime = 1797448042636 + i;
    n.ManufactorData = "4c000215" + std::to_string(i);
    n.Name = "Tag-" + std::to_string(i);
    n.ServiceData = "[{180f 64}]";
    n.Services = "[180f]";
    return n;
}

class NodesList : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterHandlersWithBaseURL(http, std::make_shared<RestServer>(svr), "");
        port = freePort();
        runner = std::thread([this] { served = http.serve(static_cast<uint16_t>(port)); });
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);;) {
            if (int fd = dial(port); fd >= 0) {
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

    // The table's records as one JSON list, as the whole list was encoded.
    std::string dumped(bool pretty) {
        Json list;
        std::lock_guard lk(svr->advMutex);
        for (const auto& [k, n] : svr->Nodes)
            if (n) list.push_back(toJson(*n));
        return list.dump(pretty ? 2 : -1, ' ', false, Json::error_handler_t::replace) + "\n";
    }

    void fill(int count) {
        std::lock_guard lk(svr->advMutex);
        svr->Nodes.clear();
        for (int i = 0; i < count; ++i) {
            auto n = std::make_shared<Node>(node(i));
            svr->Nodes[n->MAC] = n;
        }
        if (count == 0) return;
        // Texts that need escapes or replacements, absent fields, and a key without a record.
        auto odd = std::make_shared<Node>();
        odd->MAC = "c0:00:00:00:00:01";
        odd->Name = std::string("A\xf2" "B\x01\"q\\");
        svr->Nodes[odd->MAC] = odd;
        svr->Nodes["c0:00:00:00:00:02"] = nullptr;
    }

    std::string get(const std::string& target, const std::string& headers = "") {
        // The cached list of an earlier request must not answer this one.
        std::this_thread::sleep_for(kNodesListAge + std::chrono::milliseconds(5));
        return roundTrip(port, "GET " + target + " HTTP/1.1\r\n" + headers);
    }

    std::shared_ptr<Server> svr = NewServer();
    HttpServer http;
    int port = 0;
    base::Error served;
    std::thread runner;
};

TEST_F(NodesList, StreamedAnswerIsTheWholeListsEncoding) {
    // No record, a few (one step), and many (several steps, sent chunked).
    for (int count : {0, 3, 1200}) {
        fill(count);
        for (bool pretty : {false, true}) {
            const std::string want = dumped(pretty);
            const std::string target = pretty ? "/Nodes?pretty" : "/Nodes";
            std::string a = get(target);
            EXPECT_EQ(statusOf(a), "HTTP/1.1 200 OK") << count;
            EXPECT_EQ(payload(a), want) << count << " pretty " << pretty;
            EXPECT_EQ(header(a, "Content-Type"), kJsonContentType);
            // Many records go out in chunks, never as one whole body.
            EXPECT_EQ(header(a, "Transfer-Encoding"), count == 1200 ? "chunked" : "") << count;
            // HEAD is told the length GET sends, and no body.
            std::string h = roundTrip(port, "HEAD " + target + " HTTP/1.1\r\n");
            EXPECT_EQ(header(h, "Content-Length"), std::to_string(want.size())) << count;
            EXPECT_EQ(bodyOf(h), "");
        }
        std::string z = get("/Nodes", "Accept-Encoding: gzip\r\n");
        EXPECT_EQ(header(z, "Content-Encoding"), "gzip");
        EXPECT_EQ(gunzip(payload(z)), dumped(false)) << count;
    }
}

TEST_F(NodesList, PagesJoinToTheWholeList) {
    fill(1200);
    const Json whole = Json::parse(dumped(false));
    for (bool pretty : {false, true}) {
        Json joined = Json::array();
        std::string after;
        for (int pages = 0;; ++pages) {
            ASSERT_LT(pages, 10);
            std::string a = get("/Nodes?limit=500" + (after.empty() ? "" : "&after=" + after) + (pretty ? "&pretty" : ""));
            ASSERT_EQ(statusOf(a), "HTTP/1.1 200 OK");
            Json page = Json::parse(payload(a));
            if (page.is_null()) break;  // past the last record, as an empty table
            ASSERT_LE(page.size(), 500u);
            for (auto& n : page) joined.push_back(n);
            after = page.back()["MAC"].get<std::string>();
        }
        EXPECT_EQ(joined, whole) << "pretty " << pretty;
    }
    // The key after which a page begins need not be in the table, and is taken in any case.
    Json p = Json::parse(payload(get("/Nodes?after=D0:00:00:00:00:FF%7E&limit=2")));
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0]["MAC"], "d0:00:00:00:01:00");
    EXPECT_EQ(p[1]["MAC"], "d0:00:00:00:01:01");
}

TEST_F(NodesList, BadPagingParametersAreRefused) {
    fill(3);
    for (std::string q : {"limit=0", "limit=-1", "limit=x", "limit=", "limit=2147483648", "limit=1.5", "after=%zz"}) {
        std::string a = get("/Nodes?" + q);
        EXPECT_EQ(statusOf(a), "HTTP/1.1 400 Bad Request") << q;
        Json j = Json::parse(bodyOf(a));
        EXPECT_EQ(j["code"], 400) << q;
        EXPECT_TRUE(j["message"].get<std::string>().starts_with("Invalid ")) << q << ": " << j["message"];
    }
    EXPECT_EQ(Json::parse(payload(get("/Nodes?limit=2147483647"))).size(), 4u);
}

}  // namespace
}  // namespace server
