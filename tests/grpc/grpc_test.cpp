#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fmt/format.h>
#include <thread>

#include "server/links/grpc.h"
#include "server/links/routers.h"
#include "support/wait.h"

namespace server {
namespace {

std::shared_ptr<Line> line(const std::string& name, int anchors, bool scan) {
    auto l = std::make_shared<Line>();
    l->Name = name;
    l->Description = "not sent";
    l->Url = fmt::format("bridge-{}:4000", name);
    l->Anchors = anchors;
    l->Enabled = true;
    l->Scan = scan;
    return l;
}

std::vector<RemoteLine> list(TavikHciClient& c, ListResult* res = nullptr) {
    std::vector<RemoteLine> rows;
    ListResult r = c.GetLines(std::chrono::seconds(20), [&](const RemoteLine& l) { rows.push_back(l); });
    if (res)
        *res = r;
    else
        EXPECT_FALSE(r.err) << r.err.text();
    return rows;
}

TEST(Grpc, ListsEveryLineWhileTheTableChanges) {
    auto s = NewServer();
    for (int i = 0; i < 10; ++i) s->Lines[fmt::format("l{}", i)] = line(fmt::format("l{}", i), i + 1, false);
    auto svc = GrpcService::Start(s, 0);
    ASSERT_TRUE(svc) << svc.error().text();
    auto c = TavikHciClient::Dial(fmt::format("localhost:{}", (*svc)->port()));
    ASSERT_TRUE(c) << c.error().text();

    auto rows = list(**c);
    ASSERT_EQ(rows.size(), 10u);
    EXPECT_EQ(rows[3].name, "l3");
    EXPECT_EQ(rows[3].url, "bridge-l3:4000");
    EXPECT_EQ(rows[3].anchors, 4);

    // Lines are replaced whole under the gateway lock, as the REST routes do;
    // every listing sees one table, never a torn record.
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int round = 0; !done; ++round) {
            std::lock_guard lk(s->Lock);
            for (int i = 0; i < 10; ++i) s->Lines[fmt::format("l{}", i)] = line(fmt::format("l{}", i), i + 1, round % 2);
        }
    });
    std::vector<std::thread> readers;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            for (int k = 0; k < 20; ++k) {
                auto rs = list(**c);
                if (rs.size() != 10) ++bad;
                for (std::size_t i = 0; i < rs.size(); ++i)
                    if (rs[i].name != fmt::format("l{}", i) || rs[i].anchors != int(i) + 1) ++bad;
            }
        });
    for (auto& r : readers) r.join();
    done = true;
    writer.join();
    EXPECT_EQ(bad.load(), 0);

    // An empty table: no rows, and the call ends well.
    {
        std::lock_guard lk(s->Lock);
        s->Lines.clear();
    }
    EXPECT_TRUE(list(**c).empty());
}

// The gateway's side of GetTaviks on threads of our own, where the race
// detector sees everything (the runtime's threads it cannot follow).
TEST(Grpc, TheLineTableIsCopiedUnderTheGatewayLock) {
    auto s = NewServer();
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int round = 0; !done; ++round) {
            std::lock_guard lk(s->Lock);
            s->Lines["l1"] = line("L1", round % 20 + 1, round % 2);
            if (round % 3 == 0) s->Lines.erase("l2");
            else s->Lines["l2"] = line("l2", 2, true);
        }
    });
    for (int k = 0; k < 2000; ++k) {
        auto t = taviksOf(*s);
        ASSERT_LE(t.size(), 2u);
        if (!t.empty()) {
            EXPECT_EQ(t[0].Name, "l1");  // the key, not the record's own name
        }
    }
    done = true;
    writer.join();
}

TEST(Grpc, ServiceEndsWithItsOwnerAndItsPortIsFreeAgain) {
    auto s = NewServer();
    s->Lines["l1"] = line("l1", 1, true);
    int port = 0;
    {
        auto svc = GrpcService::Start(s, 0);
        ASSERT_TRUE(svc) << svc.error().text();
        port = (*svc)->port();
        auto c = TavikHciClient::Dial(fmt::format("127.0.0.1:{}", port));
        ASSERT_TRUE(c);
        EXPECT_EQ(list(**c).size(), 1u);
    }
    const std::size_t threads = testsupport::threadCount();
    // The same port can be had again, and again for a second time.
    for (int i = 0; i < 2; ++i) {
        auto again = GrpcService::Start(s, port);
        ASSERT_TRUE(again) << again.error().text();
    }
    EXPECT_TRUE(testsupport::eventually([&] { return testsupport::threadCount() <= threads; }))
        << testsupport::threadCount() << " threads, " << threads << " before";
}

TEST(Grpc, APortInUseIsAnErrorWithTheReason) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const int port = ntohs(a.sin_port);
    auto svc = GrpcService::Start(NewServer(), port);
    ::close(fd);
    ASSERT_FALSE(svc);
    EXPECT_EQ(svc.error().text(), fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use", port));
}

TEST(Grpc, RoutersDialOnlyUsableTargetsAndEnabledEntries) {
    auto s = NewServer();
    RouterTable links;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(dialRouters(*s, links));  // no routers: nothing said, nothing dialled
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(links.empty());

    s->Routers["off"] = std::make_shared<Router>(Router{"off", "", false, "localhost:1"});
    s->Routers["on"] = std::make_shared<Router>(Router{"on", "", true, "localhost:50999"});
    testing::internal::CaptureStdout();
    EXPECT_FALSE(dialRouters(*s, links));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nInitializing Routers\nRouter: on with URL: localhost:50999\n");
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links["on"].Url, "localhost:50999");
    EXPECT_TRUE(links["on"].Enabled);
    EXPECT_TRUE(links["on"].Client);

    for (const char* bad : {"", "dns:///"}) {
        auto c = TavikHciClient::Dial(bad);
        ASSERT_FALSE(c) << bad;
        EXPECT_EQ(c.error().text(), fmt::format("invalid target {:?}", std::string(bad)));
    }
}

TEST(Grpc, ARouterWhereNothingListensFailsTheCallNotTheDial) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);  // bound, never listening
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    auto c = TavikHciClient::Dial(fmt::format("127.0.0.1:{}", ntohs(a.sin_port)));
    ASSERT_TRUE(c) << c.error().text();
    ListResult r;
    EXPECT_TRUE(list(**c, &r).empty());
    ::close(fd);
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.opening);
    EXPECT_EQ(r.err.text().rfind("rpc error: code = Unavailable desc = ", 0), 0u) << r.err.text();
}

}  // namespace
}  // namespace server
