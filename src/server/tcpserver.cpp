#include "server/tcpserver.h"

#include <sys/socket.h>

#include <asio.hpp>
#include <csignal>
#include <cstdio>
#include <fmt/format.h>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "base/event.h"
#include "base/log.h"
#include "base/select.h"
#include "base/signals.h"

namespace server {

const StreamTexts kScanTexts{"\nScan server listen to port {}", "\nGot incoming Scan Server connection from: {}",
                             "\nScan Server connection from {} closed", "\nScan server terminates!"};
const StreamTexts kErrorTexts{"\nError server listen to port {}", "\nGot incoming Error Server connection from: {}",
                              "\nError Server connection from {} closed", "\nError server terminates!"};

std::shared_ptr<LineChan> ScanOut() {
    static const auto q = std::make_shared<LineChan>(kStreamCap);
    return q;
}
std::shared_ptr<LineChan> ErrorOut() {
    static const auto q = std::make_shared<LineChan>(kStreamCap);
    return q;
}

namespace {

std::string fill(std::string_view f, std::string_view arg) { return fmt::format(fmt::runtime(f), arg); }

std::string hostPort(const asio::ip::tcp::endpoint& ep) {
    auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
    return fmt::format("{}:{}", a.to_string(), ep.port());
}

}  // namespace

std::shared_ptr<base::Chan<int>> watchSignals() {
    // The process-wide watcher, shared with the device facade's signal
    // watcher; main starts it before any thread, this only makes sure.
    base::initSignals();
    auto* q = new base::Chan<int>(2);
    base::SignalSub id = base::subscribeSignals(q);
    return std::shared_ptr<base::Chan<int>>(q, [id](base::Chan<int>* c) {
        base::unsubscribeSignals(id);
        delete c;
    });
}

struct StreamServer::Impl {
    struct Client {
        std::unique_ptr<asio::ip::tcp::socket> sock;
        std::string addr;
    };

    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io};
    std::shared_ptr<LineChan> lines;
    std::shared_ptr<base::Chan<int>> signals;
    StreamTexts texts;
    mutable std::mutex mu;  // guards clients
    std::list<Client> clients;
    std::mutex fdMu;  // guards fds: lets teardown wake a write that holds `mu`
    std::vector<int> fds;
    base::Event stop;
    std::thread acceptTask, fanoutTask;

    void acceptLoop() {
        for (;;) {
            auto sock = std::make_unique<asio::ip::tcp::socket>(io);
            asio::error_code ec;
            acceptor.accept(*sock, ec);
            if (stop.isSet()) return;
            if (ec) base::fatal(fmt::format("accept tcp: {}", ec.message()));
            asio::ip::tcp::endpoint ep = sock->remote_endpoint(ec);
            std::string addr = ec ? std::string("?") : hostPort(ep);
            // Lines are small: without this a line can wait for the client's
            // delayed acknowledgement (tens of milliseconds).
            sock->set_option(asio::ip::tcp::no_delay(true), ec);
            base::out(fill(texts.accepted, addr));
            std::lock_guard lk(mu);
            {
                std::lock_guard fl(fdMu);
                fds.push_back(sock->native_handle());
            }
            clients.push_back(Client{std::move(sock), std::move(addr)});
        }
    }

    // A client that closed its side shows end-of-stream on a peek; catching
    // it here drops it at the next line instead of the one after.
    static bool peerGone(asio::ip::tcp::socket& s) {
        char c;
        ssize_t n = ::recv(s.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0;
    }

    void send(std::string_view line) {
        std::lock_guard lk(mu);
        for (auto it = clients.begin(); it != clients.end();) {
            asio::error_code ec;
            if (peerGone(*it->sock))
                ec = asio::error::eof;
            else
                asio::write(*it->sock, asio::buffer(line.data(), line.size()), ec);
            if (ec) {
                base::out(fill(texts.dropped, it->addr));
                {
                    std::lock_guard fl(fdMu);
                    std::erase(fds, it->sock->native_handle());
                }
                it = clients.erase(it);  // closes the connection
            } else {
                ++it;
            }
        }
    }

    // Lines already queued go out with the one just taken in a single write
    // per client: under load this saves two system calls per line.
    static constexpr std::size_t kBatchBytes = 32 * 1024;

    void fanoutLoop() {
        std::optional<std::string> line;
        std::string batch;
        std::optional<int> sig;
        std::vector<base::SelectCase> cases{base::eventCase(stop), base::recvCase(*lines, line)};
        if (signals) cases.push_back(base::recvCase(*signals, sig));
        for (;;) {
            int i = base::select(cases);
            if (i == 0) return;
            if (i == 2) {
                base::out(texts.terminates);
                std::fflush(nullptr);
                std::_Exit(0);
            }
            if (!line) return;  // queue closed
            batch.assign(*line);
            while (batch.size() < kBatchBytes) {
                std::optional<std::string> more = lines->tryRecv();
                if (!more) break;
                batch += *more;
            }
            send(batch);
        }
    }
};

StreamServer::StreamServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<StreamServer>> StreamServer::Start(int port, std::shared_ptr<LineChan> lines,
                                                                 const StreamTexts& texts,
                                                                 std::shared_ptr<base::Chan<int>> signals) {
    auto impl = std::make_unique<Impl>();
    impl->lines = std::move(lines);
    impl->signals = std::move(signals);
    impl->texts = texts;
    asio::error_code ec;
    auto listen = [&](const asio::ip::tcp::endpoint& ep, bool dual) {
        ec.clear();
        impl->acceptor.open(ep.protocol(), ec);
        if (!ec && dual) impl->acceptor.set_option(asio::ip::v6_only(false), ec);
        if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) impl->acceptor.bind(ep, ec);
        if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            asio::error_code ignored;
            impl->acceptor.close(ignored);
        }
    };
    const auto p = static_cast<unsigned short>(port);
    listen({asio::ip::tcp::v6(), p}, true);
    if (ec == asio::error::address_family_not_supported) listen({asio::ip::tcp::v4(), p}, false);
    if (ec) {
        std::string why = ec.message();
        if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
        return base::Error(fmt::format("listen tcp :{}: {}", port, why));
    }
    Impl* raw = impl.get();
    impl->acceptTask = std::thread([raw] { raw->acceptLoop(); });
    impl->fanoutTask = std::thread([raw] { raw->fanoutLoop(); });
    return std::unique_ptr<StreamServer>(new StreamServer(std::move(impl)));
}

StreamServer::~StreamServer() {
    impl_->stop.set();
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);  // wakes the accept
    {
        // Wake a write that waits on a client that stopped reading.
        std::lock_guard fl(impl_->fdMu);
        for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
    }
    impl_->acceptTask.join();
    impl_->fanoutTask.join();
}

int StreamServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::size_t StreamServer::clients() const {
    std::lock_guard lk(impl_->mu);
    return impl_->clients.size();
}

namespace {
void startStream(int port, std::shared_ptr<LineChan> q, const StreamTexts& texts) {
    base::out(fmt::format(fmt::runtime(texts.start), port));
    auto s = StreamServer::Start(port, std::move(q), texts, watchSignals());
    if (!s) base::fatal(s.error().text());
    (void)s->release();  // serves until the process ends
}
}  // namespace

void ScanServer(int port) { startStream(port, ScanOut(), kScanTexts); }
void ErrorServer(int port) { startStream(port, ErrorOut(), kErrorTexts); }

}  // namespace server
