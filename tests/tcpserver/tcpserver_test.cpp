#include "server/scan/tcpserver.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <utility>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <thread>
#include <vector>

#include "support/death.h"
#include "support/wait.h"

using namespace std::chrono_literals;
using server::LineChan;
using server::StreamServer;

namespace {

using testsupport::eventually;

struct Client {
    asio::io_context io;
    asio::ip::tcp::socket s{io};
    // `rcvbuf`: a small receive buffer keeps a client that does not read
    // from soaking up megabytes in the kernel.
    explicit Client(int port, int rcvbuf = 0) {
        s.open(asio::ip::tcp::v4());
        if (rcvbuf) s.set_option(asio::socket_base::receive_buffer_size(rcvbuf));
        // A read that the server never ends fails the test instead of hanging it.
        timeval tv{60, 0};
        ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        s.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
    }
    std::string local() const { return "127.0.0.1:" + std::to_string(s.local_endpoint().port()); }
    // Reads exactly n bytes.
    std::string read(std::size_t n) {
        std::string b(n, '\0');
        asio::read(s, asio::buffer(b));
        return b;
    }
    // Reads until the server ends the connection (end of stream or reset);
    // false when it is still open after the receive time-out.
    bool readsToTheEnd() {
        std::vector<char> b(1 << 16);
        for (;;) {
            ssize_t n = ::recv(s.native_handle(), b.data(), b.size(), 0);
            if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
            if (n < 0 && errno != EINTR) return false;
        }
    }
};

// Everything written to descriptor 1 or 2 while it lives, readable at any time.
class FdCapture {
public:
    explicit FdCapture(int fd) : fd_(fd) {
        std::fflush(nullptr);
        path_ = std::filesystem::temp_directory_path() / fmt::format("tcpserver_test.{}.{}", ::getpid(), fd);
        file_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        saved_ = ::dup(fd);
        ::dup2(file_, fd);
    }
    ~FdCapture() {
        std::fflush(nullptr);
        ::dup2(saved_, fd_);
        if (testing::Test::HasFailure()) std::fprintf(stderr, "--- captured on %d:\n%s\n---\n", fd_, text().c_str());
        ::close(saved_);
        ::close(file_);
        std::filesystem::remove(path_);
    }
    std::string text() const {
        std::string out;
        char b[4096];
        for (off_t at = 0;;) {
            ssize_t n = ::pread(file_, b, sizeof b, at);
            if (n <= 0) return out;
            out.append(b, static_cast<std::size_t>(n));
            at += n;
        }
    }
    bool has(const std::string& what, std::chrono::milliseconds limit = 10000ms) const {
        return eventually([&] { return text().find(what) != std::string::npos; }, limit);
    }

private:
    int fd_, file_, saved_;
    std::filesystem::path path_;
};

struct Stream {
    std::shared_ptr<LineChan> q = std::make_shared<LineChan>(server::kStreamCap);
    std::unique_ptr<StreamServer> srv;
    explicit Stream(server::StreamLimits limits = {}) {
        auto s = StreamServer::Start(0, q, server::kScanTexts, nullptr, limits);
        EXPECT_TRUE(s) << s.error().text();
        srv = std::move(*s);
    }
};

}  // namespace

TEST(StreamServer, EveryClientGetsTheSameLinesInOrder) {
    Stream st;
    testing::internal::CaptureStdout();
    Client a(st.srv->port()), b(st.srv->port());
    ASSERT_TRUE(eventually([&] { return st.srv->clients() == 2; }));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, testing::HasSubstr("\nGot incoming Scan Server connection from: " + a.local()));
    EXPECT_THAT(out, testing::HasSubstr("\nGot incoming Scan Server connection from: " + b.local()));

    std::string all, batch;
    for (int i = 0; i < 300; ++i) {
        std::string line = fmt::format("{};line1-{:02d};a4c138{:06x};-{}\n", 1700000000000 + i, i % 20 + 1, i, i % 90);
        all += line;
        // The last 100 come as items of 10 lines, as a scan worker queues them.
        if (i < 200) {
            ASSERT_TRUE(st.q->send(line));
            continue;
        }
        batch += line;
        if (i % 10 == 9) {
            ASSERT_TRUE(st.q->send(std::exchange(batch, {})));
        }
    }
    EXPECT_EQ(a.read(all.size()), all);
    EXPECT_EQ(b.read(all.size()), all);
    // Counted once per line, however many clients it went to and however it was queued.
    EXPECT_EQ(st.srv->linesSent(), 300u);
}

TEST(StreamServer, ClosedClientIsDroppedOnceAtTheNextLine) {
    Stream st;
    testing::internal::CaptureStdout();
    auto a = std::make_unique<Client>(st.srv->port());
    Client b(st.srv->port());
    ASSERT_TRUE(eventually([&] { return st.srv->clients() == 2; }));
    std::string gone = a->local();
    a.reset();
    ASSERT_TRUE(st.q->send("one\n"));
    EXPECT_EQ(b.read(4), "one\n");
    ASSERT_TRUE(st.q->send("two\n"));
    EXPECT_EQ(b.read(4), "two\n");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(st.srv->clients(), 1u);
    EXPECT_EQ(st.srv->slowDropped(), 0u);  // it went away; it was not behind
    std::string msg = "\nScan Server connection from " + gone + " closed";
    auto at = out.find(msg);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find(msg, at + 1), std::string::npos) << out;
}

TEST(StreamServer, WithoutClientsLinesAreTakenAndDropped) {
    Stream st;
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(st.q->sendUntil("x\n", base::Clock::now() + 5s), base::SendResult::Ok) << i;
    EXPECT_TRUE(eventually([&] { return st.q->size() == 0; }));
    EXPECT_TRUE(eventually([&] { return st.srv->linesSent() == 1000; })) << st.srv->linesSent();
}

// Line i of a test stream: its number, padding, a line feed; all of `size` bytes.
std::string numbered(int i, std::size_t size) {
    std::string l = fmt::format("{:08d}", i);
    l.resize(size - 1, 'z');
    return l + "\n";
}

TEST(StreamServer, StalledClientIsDroppedPastItsBacklogWhileTheOthersGetEveryLine) {
    constexpr std::size_t kBacklog = 256 * 1024, kLine = 16 * 1024;
    Stream st({.backlogBytes = kBacklog, .maxClients = 8});
    FdCapture out(1), log(2);
    Client stalled(st.srv->port(), 4096);
    Client reader(st.srv->port());
    ASSERT_TRUE(eventually([&] { return st.srv->clients() == 2; }));

    std::atomic<int> got{0};
    std::atomic<bool> bad{false};
    std::string wrong;
    std::thread readTask([&] {
        for (;;) {
            asio::error_code ec;
            std::string b(kLine, '\0');
            asio::read(reader.s, asio::buffer(b), ec);
            if (ec) return;
            if (b != numbered(got, kLine)) {
                wrong = b.substr(0, 8) + " where " + numbered(got, kLine).substr(0, 8) + " was due";
                bad = true;
                return;
            }
            ++got;
        }
    });
    // The stalled client fills its socket and then its backlog; the producer
    // is never held up by it. The producer keeps within a few lines of the
    // reader, so that only the stalled client can fall behind.
    int sent = 0;
    base::SendResult r = base::SendResult::Ok;
    for (; r == base::SendResult::Ok && sent < 20000 && (st.srv->clients() == 2 || sent % 100 != 0); ++sent) {
        if (!eventually([&] { return sent - got < 8 || bad; }, 20000ms) || bad) break;
        r = st.q->sendUntil(numbered(sent, kLine), base::Clock::now() + 20s);
    }
    EXPECT_EQ(r, base::SendResult::Ok) << "producer held up at line " << sent;
    EXPECT_EQ(st.srv->clients(), 1u) << "stalled client never dropped after " << sent << " lines";
    EXPECT_EQ(st.srv->slowDropped(), 1u);
    EXPECT_TRUE(eventually([&] { return got == sent || bad; }, 30000ms)) << got << " of " << sent;
    ::shutdown(reader.s.native_handle(), SHUT_RDWR);
    readTask.join();
    EXPECT_EQ(wrong, "");

    EXPECT_TRUE(out.has("\nScan Server connection from " + stalled.local() + " closed")) << out.text();
    EXPECT_TRUE(log.has(fmt::format("scan stream: dropped client {}: ", stalled.local()))) << log.text();
    EXPECT_THAT(log.text(), testing::HasSubstr(fmt::format("past the backlog limit of {} bytes", kBacklog)));
    // Its connection is closed, not left open.
    EXPECT_TRUE(stalled.readsToTheEnd());
}

TEST(StreamServer, ClientThatReadsSlowlyKeepsUpWithinItsBacklog) {
    // With its small receive buffer the client is slower than the producer:
    // batches pile up while one write is out, and go out together, in order.
    // As long as the client keeps taking them it is not dropped.
    constexpr std::size_t kLine = 1000;
    Stream st({.backlogBytes = 4 << 20, .maxClients = 8});
    Client c(st.srv->port(), 4096);
    ASSERT_TRUE(eventually([&] { return st.srv->clients() == 1; }));
    std::thread producer([&] {
        for (int i = 0; i < 3000; ++i) st.q->send(numbered(i, kLine));
    });
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(c.read(kLine), numbered(i, kLine)) << i;
    producer.join();
    EXPECT_EQ(st.srv->clients(), 1u);
}

TEST(StreamServer, ConnectionsPastTheCapAreClosedAtOnceAndCounted) {
    Stream st({.backlogBytes = 1 << 20, .maxClients = 2});
    FdCapture out(1), log(2);
    auto a = std::make_unique<Client>(st.srv->port());
    Client b(st.srv->port());
    ASSERT_TRUE(eventually([&] { return st.srv->clients() == 2; }));
    for (int i = 0; i < 3; ++i) {
        Client extra(st.srv->port());
        EXPECT_TRUE(extra.readsToTheEnd()) << i;
    }
    EXPECT_EQ(st.srv->refused(), 3u);
    EXPECT_EQ(st.srv->clients(), 2u);
    EXPECT_TRUE(log.has("scan stream: 2 clients connected, the limit; closing new connections")) << log.text();
    // One line for the burst once it is over, with its count.
    EXPECT_TRUE(log.has("scan stream: closed 3 connections past the limit of 2 clients")) << log.text();
    std::string l = log.text();
    EXPECT_EQ(l.find("closing new connections"), l.rfind("closing new connections")) << l;
    // Refused connections are not announced as clients.
    std::string o = out.text();
    EXPECT_EQ(std::count(o.begin(), o.end(), '\n'), 2) << o;

    // The admitted clients are served; a freed place is taken again.
    ASSERT_TRUE(st.q->send("one\n"));
    EXPECT_EQ(b.read(4), "one\n");
    a.reset();
    ASSERT_TRUE(st.q->send("two\n"));
    EXPECT_EQ(b.read(4), "two\n");
    ASSERT_TRUE(eventually([&] { return st.srv->clients() == 1; }));
    Client c(st.srv->port());
    ASSERT_TRUE(eventually([&] { return st.srv->clients() == 2; }));
    ASSERT_TRUE(st.q->send("three\n"));
    EXPECT_EQ(c.read(6), "three\n");
    EXPECT_EQ(st.srv->refused(), 3u);
}

TEST(StreamServer, DefaultCapIsAQuarterOfTheDescriptorLimit) {
    rlimit rl{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
    if (rl.rlim_cur == RLIM_INFINITY) GTEST_SKIP() << "no descriptor limit";
    Stream st({.backlogBytes = 1 << 20, .maxClients = 0});
    EXPECT_EQ(st.srv->maxClients(), std::max<std::size_t>(1, rl.rlim_cur / 4));
}

// In a child process: the descriptors run out while clients connect; the
// stream keeps serving, and takes the waiting clients once some are free.
TEST(StreamServerDeath, AcceptSurvivesDescriptorExhaustion) {
    GTEST_FLAG_SET(death_test_style, testsupport::deathTestStyle());
    auto child = [] {
        auto check = [](bool ok, const char* what) {
            if (ok) return;
            std::fprintf(stderr, "check failed: %s\n", what);
            std::fflush(stderr);
            std::_Exit(3);
        };
        Stream st({.backlogBytes = 1 << 20, .maxClients = 1000});
        Client reader(st.srv->port());
        check(eventually([&] { return st.srv->clients() == 1; }), "first client accepted");
        // Sockets for the later clients, made while descriptors are left.
        constexpr int kLate = 5;
        std::vector<int> late;
        for (int i = 0; i < kLate; ++i) late.push_back(::socket(AF_INET, SOCK_STREAM, 0));
        // A low limit, then every descriptor left taken.
        rlimit rl{};
        ::getrlimit(RLIMIT_NOFILE, &rl);
        rl.rlim_cur = std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                    std::filesystem::directory_iterator{}) + 16;
        check(::setrlimit(RLIMIT_NOFILE, &rl) == 0, "setrlimit");
        std::vector<int> filler;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) filler.push_back(fd);
        check(errno == EMFILE, "descriptors exhausted");
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(st.srv->port()));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int fd : late)
            check(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0, "connect");
        check(eventually([&] { return st.srv->acceptErrors() > 0; }), "accept failed");
        // The fan-out goes on meanwhile.
        check(st.q->send("still here\n"), "send");
        check(reader.read(11) == "still here\n", "line while exhausted");
        check(st.srv->clients() == 1, "nothing accepted without descriptors");
        for (int fd : filler) ::close(fd);
        check(eventually([&] { return st.srv->clients() == 1 + kLate; }), "waiting clients accepted");
        for (int fd : late) ::close(fd);
        std::fflush(nullptr);
        std::_Exit(0);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0),
                "scan stream: accept tcp: Too many open files; retrying\n"
                "(.*\n)*[0-9/]{10} [0-9:]{8} scan stream: accepting again after [0-9]+ failed accepts\n");
}

TEST(StreamServerDeath, TakenPortEndsTheProcessWithStatus1) {
    GTEST_FLAG_SET(death_test_style, testsupport::deathTestStyle());
    EXPECT_EXIT(
        {
            Stream first;
            server::ScanServer(first.srv->port(), {});
        },
        testing::ExitedWithCode(1), "[0-9/]{10} [0-9:]{8} listen tcp :[0-9]+: address already in use\n");
}

TEST(StreamServerDeath, InterruptEndsTheProcessWithStatus0) {
    GTEST_FLAG_SET(death_test_style, testsupport::deathTestStyle());
    for (int sig : {SIGINT, SIGTERM}) {
        EXPECT_EXIT(
            {
                dup2(2, 1);  // the messages go to standard output; let the matcher see them
                server::ErrorServer(0, {});
                server::ScanServer(0, {});
                ::kill(::getpid(), sig);  // to the process: the watcher thread takes it
                std::this_thread::sleep_for(30s);
            },
            testing::ExitedWithCode(0), "\nError server listen to port 0\nScan server listen to port 0\n(Scan|Error) server terminates!");
    }
}
