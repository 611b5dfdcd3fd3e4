#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>
#include <filesystem>

#include "ble/hci/hci.h"
#include "console.h"
#include "listings.h"
#include "server/links/grpc.h"
#include "support/wait.h"

namespace gateway {
namespace {

namespace fs = std::filesystem;

struct Pipe {
    Pipe() { EXPECT_EQ(::pipe2(fd, O_CLOEXEC), 0); }
    ~Pipe() { closeWrite(), closeRead(); }
    void send(std::string_view s) { ASSERT_EQ(::write(fd[1], s.data(), s.size()), ssize_t(s.size())); }
    void closeWrite() {
        if (fd[1] >= 0) ::close(fd[1]);
        fd[1] = -1;
    }
    void closeRead() {
        if (fd[0] >= 0) ::close(fd[0]);
        fd[0] = -1;
    }
    int fd[2] = {-1, -1};
};

std::shared_ptr<server::Server> withLine(const std::string& name) {
    auto s = server::NewServer();
    auto l = std::make_shared<server::Line>();
    l->Name = name;
    l->Url = "127.0.0.1:4000";
    l->Anchors = 2;
    l->Enabled = true;
    s->Lines[name] = l;
    return s;
}

TEST(Console, ActsOnEachKeyAndEndsWithItsInput) {
    std::thread([] {}).join();  // a sanitizer's own thread starts with the first one
    const std::size_t threads = testsupport::threadCount();
    fs::path file = fs::temp_directory_path() / fmt::format("console-{}.yaml", ::getpid());
    Pipe in;
    std::atomic<int> quits{0};
    Console::Settings st;
    st.fd = in.fd[0];
    st.file = file;
    st.quit = [&] { ++quits; };
    testing::internal::CaptureStdout();
    {
        Console c(withLine("line1"), st);
        // The line feed, "m" and anything else do nothing; a character split
        // over two reads is no command either.
        in.send("?\nmxV");
        in.send("\xc3");
        in.send("\xa9vYq");
        in.closeWrite();
        ASSERT_TRUE(c.ended().waitFor(std::chrono::seconds(20)));
        EXPECT_EQ(quits.load(), 1);
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, helpText() + "Verbose is on!\nVerbose is off!\nConfigfile: Tavik-Server.yaml written!\n");
    EXPECT_FALSE(verbose.load());
    EXPECT_FALSE(ble::hci::Verbose.load());
    EXPECT_TRUE(fs::exists(file));
    fs::remove(file);
    EXPECT_TRUE(testsupport::eventually([&] { return testsupport::threadCount() <= threads; }));
}

TEST(Console, ListsWhileTheTablesChange) {
    auto s = withLine("line1");
    std::atomic<bool> done{false};
    // The scan handler and the REST routes change records in place or replace
    // them, under the scan lock and the gateway lock.
    std::thread writer([&] {
        for (int64_t t = 1; !done; ++t) {
            {
                std::lock_guard lk(s->Lock);
                s->Lines["line2"] = s->Lines.at("line1");
                s->Routers["r"] = std::make_shared<server::Router>(server::Router{"r", "", t % 2 == 0, "h:1"});
            }
            std::lock_guard scan(s->advMutex);
            auto& n = s->Nodes["aa:00:00:00:00:01"];
            if (!n) n = std::make_shared<server::Node>();
            n->LastTime = t;
            n->Name = fmt::format("n{}", t);
        }
    });
    Pipe in;
    Console::Settings st;
    st.fd = in.fd[0];
    server::RouterTable none;
    st.routers = &none;
    testing::internal::CaptureStdout();
    {
        Console c(s, st);
        for (int k = 0; k < 50; ++k) in.send("lnr");
        in.closeWrite();
        EXPECT_TRUE(c.ended().waitFor(std::chrono::seconds(20)));
    }
    done = true;
    writer.join();
    std::string out = testing::internal::GetCapturedStdout();
    auto count = [&](const std::string& what) {
        std::size_t n = 0;
        for (auto at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("Line   Router:Name"), 50u);
    EXPECT_EQ(count("Services with Data"), 50u);
    EXPECT_EQ(count("Router Name"), 50u);
}

TEST(Console, EndsQuietlyOnAClosedInputAndStopsWhileWaiting) {
    // A descriptor that is not open (high, so that nothing opened meanwhile
    // takes its number): the console ends at once, saying nothing.
    const int closedFd = 1000;
    ASSERT_EQ(::fcntl(closedFd, F_GETFD), -1);
    Console::Settings st;
    st.fd = closedFd;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        Console c(server::NewServer(), st);
        EXPECT_TRUE(c.ended().waitFor(std::chrono::seconds(20)));
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // Input that stays open: the owner stops the console while it waits.
    Pipe idle;
    st.fd = idle.fd[0];
    auto c = std::make_unique<Console>(server::NewServer(), st);
    EXPECT_FALSE(c->ended().isSet());
    c.reset();
}

TEST(Console, LineListGoesOnPastARouterThatFails) {
    auto local = withLine("line1");
    auto remote = withLine("far1");
    auto svc = server::GrpcService::Start(remote, 0);
    ASSERT_TRUE(svc) << svc.error().text();
    // A port where nothing listens: bound, never listening.
    int refused = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(refused, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(refused, reinterpret_cast<sockaddr*>(&a), &len), 0);

    for (auto [name, port] : {std::pair{"a-down", int(ntohs(a.sin_port))}, {"b-up", (*svc)->port()}})
        local->Routers[name] = std::make_shared<server::Router>(
            server::Router{name, "", true, fmt::format("127.0.0.1:{}", port)});
    server::RouterTable links;
    testing::internal::CaptureStdout();
    ASSERT_FALSE(server::dialRouters(*local, links));
    std::string dialled = testing::internal::GetCapturedStdout();
    EXPECT_EQ(dialled, fmt::format("\nInitializing Routers\nRouter: a-down with URL: 127.0.0.1:{}\n"
                                   "Router: b-up with URL: 127.0.0.1:{}\n",
                                   ntohs(a.sin_port), (*svc)->port()));

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    printLines(*local, links, std::chrono::seconds(20));
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    ::close(refused);
    server::Line far = *remote->Lines.at("far1");
    EXPECT_EQ(out, lineHeader() + localLineRow(1, *local->Lines.at("line1")) +
                       remoteLineRow(2, "b-up", {"far1", far.Url, far.Anchors, far.Scan, far.Advertise}));
    EXPECT_NE(err.find("client.ListFeatures failed: rpc error: code = Unavailable desc = "), std::string::npos) << err;
}

}  // namespace
}  // namespace gateway
