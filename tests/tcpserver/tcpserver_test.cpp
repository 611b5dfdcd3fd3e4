#include "server/tcpserver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio.hpp>
#include <fmt/format.h>
#include <chrono>
#include <csignal>
#include <thread>

using namespace std::chrono_literals;
using server::LineChan;
using server::StreamServer;

namespace {

template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return cond();
}

struct Client {
    asio::io_context io;
    asio::ip::tcp::socket s{io};
    explicit Client(int port) { s.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}); }
    std::string local() const { return "127.0.0.1:" + std::to_string(s.local_endpoint().port()); }
    // Reads exactly n bytes.
    std::string read(std::size_t n) {
        std::string b(n, '\0');
        asio::read(s, asio::buffer(b));
        return b;
    }
};

struct Stream {
    std::shared_ptr<LineChan> q = std::make_shared<LineChan>(server::kStreamCap);
    std::unique_ptr<StreamServer> srv;
    Stream() {
        auto s = StreamServer::Start(0, q, server::kScanTexts);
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

    std::string all;
    for (int i = 0; i < 300; ++i) {
        std::string line = fmt::format("{};line1-{:02d};a4c138{:06x};-{}\n", 1700000000000 + i, i % 20 + 1, i, i % 90);
        all += line;
        ASSERT_TRUE(st.q->send(line));
    }
    EXPECT_EQ(a.read(all.size()), all);
    EXPECT_EQ(b.read(all.size()), all);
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
}

TEST(StreamServer, StalledClientHoldsUpProducersThenCatchesUp) {
    Stream st;
    testing::internal::CaptureStdout();
    Client c(st.srv->port());
    ASSERT_TRUE(eventually([&] { return st.srv->clients() == 1; }));
    testing::internal::GetCapturedStdout();
    const std::string big(64 * 1024, 'z');
    int sent = 0;
    // The client reads nothing: socket buffers fill, the fan-out waits, then the queue fills.
    while (sent < 2000 && st.q->sendUntil(big + "\n", base::Clock::now() + 300ms) == base::SendResult::Ok) ++sent;
    ASSERT_LT(sent, 2000) << "producers were never held up";
    EXPECT_EQ(st.q->size(), server::kStreamCap);
    // Once the client reads, everything queued arrives whole and in order.
    for (int i = 0; i < sent; ++i) ASSERT_EQ(c.read(big.size() + 1), big + "\n") << i;
}

TEST(StreamServerDeath, TakenPortEndsTheProcessWithStatus1) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Stream first;
            server::ScanServer(first.srv->port());
        },
        testing::ExitedWithCode(1), "[0-9/]{10} [0-9:]{8} listen tcp :[0-9]+: address already in use\n");
}

TEST(StreamServerDeath, InterruptEndsTheProcessWithStatus0) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int sig : {SIGINT, SIGTERM}) {
        EXPECT_EXIT(
            {
                dup2(2, 1);  // the messages go to standard output; let the matcher see them
                server::ErrorServer(0);
                server::ScanServer(0);
                ::kill(::getpid(), sig);  // to the process: the watcher thread takes it
                std::this_thread::sleep_for(30s);
            },
            testing::ExitedWithCode(0), "\nError server listen to port 0\nScan server listen to port 0\n(Scan|Error) server terminates!");
    }
}
