#include "bridge.h"

#include <sys/socket.h>

#include <algorithm>
#include <asio.hpp>
#include <fmt/format.h>
#include <map>
#include <mutex>

#include "base/log.h"
#include "base/tasks.h"
#include "base/thread.h"
#include "ryx/serve.h"
#include "session.h"

namespace sim {

using ryx::endpointText;

struct Bridge::Impl : std::enable_shared_from_this<Bridge::Impl> {
    Scenario sc;
    AnchorFactory factory;
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io};
    asio::ip::udp::socket udp{io};
    std::atomic<bool> stopping{false};
    base::Thread acceptTask, udpTask;
    base::TaskGroup connTasks{"sim session"};  // one per TCP connection

    mutable std::mutex mu;  // guards the session tables
    std::vector<std::weak_ptr<Session>> tcpSessions;
    std::map<asio::ip::udp::endpoint, std::shared_ptr<Session>> udpSessions;

    // A socket belongs to `io` and must go before it. Whoever lets go of the
    // connection last (its thread, a session timer) frees the socket first,
    // then the bridge state.
    struct TcpConn {
        explicit TcpConn(std::shared_ptr<Impl> o) : owner(std::move(o)), sock(owner->io) {}
        std::shared_ptr<Impl> owner;
        asio::ip::tcp::socket sock;
    };

    void acceptLoop() {
        for (;;) {
            auto conn = std::make_shared<TcpConn>(shared_from_this());
            auto* sock = &conn->sock;
            asio::error_code ec;
            acceptor.accept(*sock, ec);
            if (stopping) return;
            if (ec) {
                base::plogf("accept: {}", ec.message());
                continue;
            }
            std::string peer = "tcp " + endpointText(sock->remote_endpoint(ec));
            if (sc.knobs->refusing()) {
                base::outf("gateway refused: {}\n", peer);
                sock->shutdown(asio::socket_base::shutdown_both, ec);
                sock->close(ec);
                continue;
            }
            sock->set_option(asio::ip::tcp::no_delay(true), ec);
            auto s = std::make_shared<Session>(
                sc, factory,
                [conn](std::span<const uint8_t> b) {
                    asio::error_code e;
                    asio::write(conn->sock, asio::buffer(b.data(), b.size()), e);
                    return !e;
                },
                [conn] { ::shutdown(conn->sock.native_handle(), SHUT_RDWR); }, peer);
            {
                std::lock_guard lk(mu);
                std::erase_if(tcpSessions, [](auto& w) { return w.expired(); });
                tcpSessions.push_back(s);
            }
            base::outf("gateway connected: {}\n", peer);
            connTasks.spawn([s, conn] {
                s->open();
                std::vector<uint8_t> buf(10000);
                for (;;) {
                    asio::error_code e;
                    std::size_t n = conn->sock.read_some(asio::buffer(buf), e);
                    if (e) break;
                    s->onBytes({buf.data(), n});
                }
                s->close();
                base::outf("gateway disconnected: {}\n", s->peer());
            });
        }
    }

    void udpLoop() {
        std::vector<uint8_t> buf(65536);
        for (;;) {
            asio::ip::udp::endpoint from;
            asio::error_code ec;
            std::size_t n = udp.receive_from(asio::buffer(buf), from, 0, ec);
            if (stopping) return;
            if (ec) continue;  // e.g. an ICMP error from an earlier send
            std::shared_ptr<Session> s;
            bool fresh = false;
            {
                std::lock_guard lk(mu);
                if (!udpSessions.contains(from) && sc.knobs->refusing()) {
                    base::outf("gateway refused: udp {}\n", endpointText(from));
                    continue;
                }
                auto& slot = udpSessions[from];
                if (!slot) {
                    std::weak_ptr<Impl> self = weak_from_this();
                    slot = std::make_shared<Session>(
                        sc, factory,
                        // A session timer may outlive the bridge state.
                        [self, from](std::span<const uint8_t> b) {
                            auto me = self.lock();
                            if (!me) return false;
                            asio::error_code e;
                            me->udp.send_to(asio::buffer(b.data(), b.size()), from, 0, e);
                            return !e;
                        },
                        [self, from] {
                            if (auto me = self.lock()) {
                                std::lock_guard lk(me->mu);
                                me->udpSessions.erase(from);
                            }
                        },
                        "udp " + endpointText(from));
                    fresh = true;
                }
                s = slot;
            }
            if (fresh) {
                base::outf("gateway connected: {}\n", s->peer());
                s->open();
            }
            s->onBytes({buf.data(), n});
        }
    }

    std::vector<std::shared_ptr<Session>> all() const {
        std::lock_guard lk(mu);
        std::vector<std::shared_ptr<Session>> v;
        for (auto& w : tcpSessions)
            if (auto s = w.lock()) v.push_back(s);
        for (auto& [_, s] : udpSessions) v.push_back(s);
        return v;
    }
};

Bridge::Bridge(Scenario sc, AnchorFactory factory) : impl_(std::make_shared<Impl>()) {
    impl_->sc = std::move(sc);
    impl_->factory = std::move(factory);
}

Bridge::~Bridge() {
    impl_->stopping = true;
    if (impl_->acceptor.is_open()) ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    if (impl_->udp.is_open()) {
        // A datagram to itself wakes the blocked receive.
        asio::error_code ec;
        auto ep = impl_->udp.local_endpoint(ec);
        asio::ip::udp::socket poke(impl_->io, asio::ip::udp::v4());
        poke.send_to(asio::buffer("x", 1), ep, 0, ec);
    }
    if (impl_->acceptTask.joinable()) impl_->acceptTask.join();
    if (impl_->udpTask.joinable()) impl_->udpTask.join();
    closeAll();
    // Their sockets are shut: each ends at its next read.
    impl_->connTasks.stop();
}

base::Error Bridge::start() {
    Impl& im = *impl_;
    asio::error_code ec;
    auto addr = asio::ip::make_address(im.sc.listen, ec);
    if (ec) return base::Error(fmt::format("listen address {}: {}", im.sc.listen, ec.message()));
    if (im.sc.tcpPort >= 0) {
        asio::ip::tcp::endpoint ep(addr, static_cast<unsigned short>(im.sc.tcpPort));
        if (auto e = ryx::listenTcp(im.acceptor, ep)) return e;
    }
    if (im.sc.udpPort >= 0) {
        asio::ip::udp::endpoint ep(addr, static_cast<unsigned short>(im.sc.udpPort));
        if (auto e = ryx::bindUdp(im.udp, ep)) return e;
    }
    if (im.acceptor.is_open()) im.acceptTask = base::Thread("sim accept", [p = impl_] { p->acceptLoop(); });
    if (im.udp.is_open()) im.udpTask = base::Thread("sim udp", [p = impl_] { p->udpLoop(); });
    return {};
}

int Bridge::tcpPort() const { return impl_->acceptor.is_open() ? impl_->acceptor.local_endpoint().port() : -1; }
int Bridge::udpPort() const { return impl_->udp.is_open() ? impl_->udp.local_endpoint().port() : -1; }

std::size_t Bridge::closeAll() {
    std::size_t n = 0;
    for (auto& s : impl_->all()) n += s->close();
    return n;
}

std::size_t Bridge::reboot(int n) {
    std::size_t k = 0;
    for (auto& s : impl_->all()) k += s->reboot(n);
    return k;
}

std::size_t Bridge::sessions() const {
    auto all = impl_->all();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](auto& s) { return !s->closed(); }));
}

}  // namespace sim
