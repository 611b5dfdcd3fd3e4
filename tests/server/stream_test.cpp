#include <gtest/gtest.h>
#include <sys/socket.h>

#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>
#include <string>

#include "base/event.h"
#include "base/thread.h"
#include "server/http/stream.h"

namespace server {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

constexpr auto kDeadline = 20s;

// A stream client on the gateway's end of a loopback connection, and the peer's end.
class Rig {
public:
    explicit Rig(StreamClientOptions o, int peerRcvBuf = 0) {
        tcp::acceptor acc(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        peer_.open(tcp::v4());
        if (peerRcvBuf) peer_.set_option(asio::socket_base::receive_buffer_size(peerRcvBuf));
        peer_.connect(acc.local_endpoint());
        tcp::socket ours(io_);
        acc.accept(ours);
        HttpTakenConnection conn{HttpStream(std::move(ours)), "HEAD\r\n\r\n", nullptr};
        client_ = StreamClient::make(std::move(conn), std::move(o), [this](const StreamClient&, StreamGone why) {
            why_ = why;
            gone_.set();
        });
        runner_ = base::Thread("test io", [this] { io_.run(); });
    }
    ~Rig() {
        client_->close();
        work_.reset();
        gone_.waitFor(kDeadline);
        client_.reset();
        io_.stop();
        runner_.join();
    }

    StreamClient& client() { return *client_; }
    tcp::socket& peer() { return peer_; }
    // Why the client went; nullopt when it is still there at the deadline.
    std::optional<StreamGone> gone(std::chrono::milliseconds within = kDeadline) {
        if (!gone_.waitFor(within)) return std::nullopt;
        return why_;
    }
    // What the peer reads until the end (or the deadline), and how it ended.
    std::string readAll(asio::error_code& how) {
        peer_.non_blocking(false);
        timeval tv{static_cast<long>(kDeadline.count()), 0};
        setsockopt(peer_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string out;
        char buf[65536];
        for (;;) {
            std::size_t n = peer_.read_some(asio::buffer(buf), how);
            out.append(buf, n);
            if (how) return out;
        }
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    tcp::socket peer_{io_};
    std::shared_ptr<StreamClient> client_;
    base::Event gone_;
    std::atomic<StreamGone> why_{StreamGone::Closed};
    base::Thread runner_;
};

TEST(StreamClient, EndSendsTheHeadAndEverythingQueuedThenCloses) {
    Rig r(StreamClientOptions{.name = "test stream"});
    r.client().start();
    for (const char* t : {"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"}) r.client().send(std::string(t));
    r.client().end();
    r.client().send(std::string("data: after the end\n\n"));
    asio::error_code how;
    EXPECT_EQ(r.readAll(how), "HEAD\r\n\r\ndata: 1\n\ndata: 2\n\ndata: 3\n\n");
    EXPECT_EQ(how, asio::error::eof);
    EXPECT_EQ(r.gone(), StreamGone::Ended);
}

// A peer that reads nothing costs its backlog, then itself: past the
// backlog, or at the write deadline; it sees a reset, not an end.
TEST(StreamClient, APeerThatReadsNothingIsDroppedWithAReset) {
    struct Case {
        const char* what;
        std::size_t backlog;
        std::chrono::milliseconds deadline;
        StreamGone why;
    };
    for (const Case& c : {Case{"past the backlog", 256 << 10, 0ms, StreamGone::Behind},
                          Case{"at the write deadline", std::numeric_limits<std::size_t>::max(), 200ms, StreamGone::Stalled}}) {
        SCOPED_TRACE(c.what);
        StreamClientOptions o{.name = "test stream", .backlogBytes = c.backlog, .writeDeadline = c.deadline,
                              .sendBuffer = 16 << 10, .resetWhenBehind = true};
        Rig r(o, 4096);
        r.client().start();
        const auto piece = std::make_shared<const std::string>(64 << 10, 'x');
        // 16 MiB: far past what the two sockets' buffers hold.
        for (int i = 0; i < 256; ++i) r.client().send(piece);
        EXPECT_EQ(r.gone(), c.why);
        asio::error_code how;
        const std::string got = r.readAll(how);
        EXPECT_LT(got.size(), std::size_t(16) << 20);
        EXPECT_EQ(how, asio::error::connection_reset);
    }
}

TEST(StreamClient, HeartbeatsWhileIdleAndGoesWhenThePeerLeaves) {
    Rig r(StreamClientOptions{.name = "test stream", .heartbeat = 20ms});
    r.client().start();
    std::string got;
    char buf[256];
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (got.find(": heartbeat\n\n: heartbeat\n\n") == std::string::npos && std::chrono::steady_clock::now() < until)
        got.append(buf, r.peer().read_some(asio::buffer(buf)));
    EXPECT_EQ(got.rfind("HEAD\r\n\r\n: heartbeat\n\n: heartbeat\n\n", 0), 0u) << got;
    EXPECT_FALSE(r.gone(0ms));
    r.peer().close();
    EXPECT_EQ(r.gone(), StreamGone::Left);
}

}  // namespace
}  // namespace server
