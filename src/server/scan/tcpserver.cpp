#include "server/scan/tcpserver.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fmt/format.h>
#include <deque>
#include <list>
#include <thread>
#include <vector>

#include "base/event.h"
#include "base/log.h"
#include "base/select.h"
#include "base/signals.h"
#include "base/stop.h"
#include "base/text.h"
#include "base/thread.h"

namespace server {

const StreamTexts kScanTexts{"\nScan server listen to port {}", "\nGot incoming Scan Server connection from: {}",
                             "\nScan Server connection from {} closed", "\nScan server terminates!", "scan"};
const StreamTexts kErrorTexts{"\nError server listen to port {}", "\nGot incoming Error Server connection from: {}",
                              "\nError Server connection from {} closed", "\nError server terminates!", "error"};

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
    using Batch = std::shared_ptr<const std::string>;  // shared by every client it goes to
    using tcp = asio::ip::tcp;

    struct Client {
        explicit Client(asio::io_context& io) : sock(io) {}
        tcp::socket sock;
        std::string addr;
        std::deque<Batch> pending;    // not yet handed to a write
        std::vector<Batch> inFlight;  // held until the write completes
        std::size_t backlog = 0;      // bytes of both
        bool writing = false;
        bool gone = false;
    };
    using ClientPtr = std::shared_ptr<Client>;

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    tcp::acceptor acceptor{io};
    asio::steady_timer acceptPause{io};
    asio::steady_timer refusedQuiet{io};
    std::shared_ptr<LineChan> lines;
    std::shared_ptr<base::Chan<int>> signals;
    StreamTexts texts;
    StreamLimits limits;
    std::list<ClientPtr> clients;  // I/O task only
    std::atomic<std::size_t> clientCount{0};
    std::atomic<uint64_t> refusedCount{0}, acceptErrorCount{0}, linesSentCount{0}, slowDroppedCount{0};
    // Bursts of failed accepts and of refused connections, logged once each.
    std::size_t failedInBurst = 0, refusedInBurst = 0;
    base::TimePoint lastRefused{};
    base::Event stop;
    base::Thread ioTask, fanoutTask;

    static constexpr auto kAcceptPause = std::chrono::milliseconds(100);
    static constexpr int kSendBuffer = 128 * 1024;
    static constexpr auto kRefusedQuiet = std::chrono::seconds(1);

    // --- accepting (I/O task) ---

    void acceptNext() {
        auto c = std::make_shared<Client>(io);
        acceptor.async_accept(c->sock, [this, c](const asio::error_code& ec) { accepted(c, ec); });
    }

    static bool outOfResources(const asio::error_code& ec) {
        if (ec.category() != asio::system_category()) return false;
        switch (ec.value()) {
            case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: return true;
            default: return false;
        }
    }

    void accepted(const ClientPtr& c, const asio::error_code& ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        if (ec) {
            acceptErrorCount.fetch_add(1, std::memory_order_relaxed);
            if (failedInBurst++ == 0) base::plogf("{} stream: accept tcp: {}; retrying", texts.name, ec.message());
            if (!outOfResources(ec)) return acceptNext();
            // Descriptors or memory may come back as clients go; the pause
            // keeps a full accept queue from spinning the I/O task.
            acceptPause.expires_after(kAcceptPause);
            acceptPause.async_wait([this](const asio::error_code& e) {
                if (!e) acceptNext();
            });
            return;
        }
        if (failedInBurst) {
            base::plogf("{} stream: accepting again after {} failed accepts", texts.name, failedInBurst);
            failedInBurst = 0;
        }
        if (clients.size() >= limits.maxClients) {
            refuse(*c);
        } else {
            asio::error_code ignored;
            tcp::endpoint ep = c->sock.remote_endpoint(ignored);
            c->addr = ignored ? std::string("?") : hostPort(ep);
            // Lines are small: without this a line can wait for the client's
            // delayed acknowledgement (tens of milliseconds).
            c->sock.set_option(tcp::no_delay(true), ignored);
            // A fixed socket buffer: the backlog is the client's buffer, and
            // a stalled client must not also hold megabytes of kernel memory
            // (loopback and fast links grow it up to 4 MB otherwise).
            c->sock.set_option(asio::socket_base::send_buffer_size(kSendBuffer), ignored);
            base::out(fill(texts.accepted, c->addr));
            clients.push_back(c);
            clientCount.store(clients.size(), std::memory_order_relaxed);
        }
        acceptNext();
    }

    void refuse(Client& c) {
        // Counted before the close: whoever sees the close sees the count.
        refusedCount.fetch_add(1, std::memory_order_relaxed);
        asio::error_code ignored;
        c.sock.set_option(asio::socket_base::linger(true, 0), ignored);
        c.sock.close(ignored);
        lastRefused = base::Clock::now();
        if (refusedInBurst++ > 0) return;
        base::plogf("{} stream: {} clients connected, the limit; closing new connections", texts.name,
                    limits.maxClients);
        armRefusedQuiet();
    }

    // The burst of refusals ends after a quiet second; its count is logged then.
    void armRefusedQuiet() {
        refusedQuiet.expires_at(lastRefused + kRefusedQuiet);
        refusedQuiet.async_wait([this](const asio::error_code& e) {
            if (e) return;
            if (base::Clock::now() < lastRefused + kRefusedQuiet) return armRefusedQuiet();
            base::plogf("{} stream: closed {} connections past the limit of {} clients", texts.name, refusedInBurst,
                        limits.maxClients);
            refusedInBurst = 0;
        });
    }

    // --- writing (I/O task) ---

    // A client that closed its side shows end-of-stream on a peek; catching
    // it here drops it at the next line instead of the one after.
    static bool peerGone(tcp::socket& s) {
        char c;
        ssize_t n = ::recv(s.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0;
    }

    void drop(const ClientPtr& c) {
        if (c->gone) return;
        c->gone = true;
        asio::error_code ignored;
        c->sock.close(ignored);
        c->pending.clear();
        c->backlog = 0;
        clients.remove(c);
        clientCount.store(clients.size(), std::memory_order_relaxed);
        base::out(fill(texts.dropped, c->addr));
    }

    void distribute(const std::vector<Batch>& bs) {
        std::size_t bytes = 0;
        for (const Batch& b : bs) bytes += b->size();
        for (auto it = clients.begin(); it != clients.end();) {
            ClientPtr c = *it++;  // drop() unlinks c
            if (peerGone(c->sock)) {
                drop(c);
                continue;
            }
            c->pending.insert(c->pending.end(), bs.begin(), bs.end());
            c->backlog += bytes;
            if (!c->writing) {
                writeNext(c);
                continue;
            }
            // Its last write has not finished: the client is behind by all it holds.
            if (c->backlog > limits.backlogBytes) {
                std::size_t behind = c->backlog;
                // Reset rather than a clean end: the client did not get everything.
                asio::error_code ignored;
                c->sock.set_option(asio::socket_base::linger(true, 0), ignored);
                slowDroppedCount.fetch_add(1, std::memory_order_relaxed);  // before the client count falls
                drop(c);
                base::plogf("{} stream: dropped client {}: {} bytes behind, past the backlog limit of {} bytes",
                            texts.name, c->addr, behind, limits.backlogBytes);
            }
        }
    }

    void writeNext(const ClientPtr& c) {
        std::vector<asio::const_buffer> bufs;
        bufs.reserve(c->pending.size());
        for (Batch& b : c->pending) {
            bufs.emplace_back(b->data(), b->size());
            c->inFlight.push_back(std::move(b));
        }
        c->pending.clear();
        c->writing = true;
        asio::async_write(c->sock, bufs, [this, c](const asio::error_code& ec, std::size_t n) {
            c->writing = false;
            c->inFlight.clear();
            if (c->gone) return;
            if (ec) return drop(c);
            c->backlog -= n;
            if (!c->pending.empty()) writeNext(c);
        });
    }

    // --- fan-out task ---

    // Lines already queued go out with the one just taken as one batch:
    // under load this saves a hand-over and a system call per line.
    static constexpr std::size_t kBatchBytes = 32 * 1024;

    void fanoutLoop() {
        std::optional<std::string> line;
        std::optional<int> sig;
        std::vector<base::SelectCase> cases{base::eventCase(stop), base::recvCase(*lines, line)};
        if (signals) cases.push_back(base::recvCase(*signals, sig));
        for (;;) {
            int i = base::select(cases);
            if (i == 0) return;
            if (i == 2) base::stopProcess(texts.terminates, 0);
            if (!line) return;  // queue closed
            // The items go as they are, without a copy: each client's write takes them together.
            std::vector<Batch> batch;
            std::size_t bytes = 0, count = 0;
            for (;;) {
                bytes += line->size();
                // An item may hold several lines (the records of one read of a line).
                count += base::countChar(*line, '\n');
                batch.push_back(std::make_shared<const std::string>(std::move(*line)));
                if (bytes >= kBatchBytes) break;
                line = lines->tryRecv();
                if (!line) break;
            }
            linesSentCount.fetch_add(count, std::memory_order_relaxed);
            asio::post(io, [this, b = std::move(batch)] { distribute(b); });
        }
    }
};

StreamServer::StreamServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::size_t defaultMaxClients() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1024;
    return std::max<std::size_t>(1, static_cast<std::size_t>(rl.rlim_cur) / 4);
}

base::Result<std::unique_ptr<StreamServer>> StreamServer::Start(int port, std::shared_ptr<LineChan> lines,
                                                                 const StreamTexts& texts,
                                                                 std::shared_ptr<base::Chan<int>> signals,
                                                                 StreamLimits limits, const std::string& address) {
    auto impl = std::make_unique<Impl>();
    impl->lines = std::move(lines);
    impl->signals = std::move(signals);
    impl->texts = texts;
    if (limits.maxClients == 0) limits.maxClients = defaultMaxClients();
    impl->limits = limits;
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
    if (address.empty()) {
        listen({asio::ip::tcp::v6(), p}, true);
        if (ec == asio::error::address_family_not_supported) listen({asio::ip::tcp::v4(), p}, false);
    } else {
        auto a = asio::ip::make_address(address, ec);
        if (ec) return base::Error(fmt::format("listen tcp {}: not an address", base::debugQuote(address)));
        listen({a, p}, false);
    }
    if (ec) {
        std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
        return base::Error(fmt::format("listen tcp {}:{}: {}", host, port, base::lowerFirst(ec.message())));
    }
    Impl* raw = impl.get();
    raw->acceptNext();
    // "scan-tcp", "err-tcp": the I/O thread; the fan-out one adds "-out".
    const std::string thread = raw->texts.name == "scan" ? "scan-tcp" : "err-tcp";
    impl->ioTask = base::Thread(thread, [raw] { raw->io.run(); });
    impl->fanoutTask = base::Thread(thread + "-out", [raw] { raw->fanoutLoop(); });
    return std::unique_ptr<StreamServer>(new StreamServer(std::move(impl)));
}

StreamServer::~StreamServer() {
    impl_->stop.set();
    impl_->fanoutTask.join();
    impl_->io.stop();
    impl_->ioTask.join();
    // Both tasks are gone: the clients and the listener close here.
    asio::error_code ignored;
    impl_->acceptor.close(ignored);
    for (auto& c : impl_->clients) c->sock.close(ignored);
    impl_->clients.clear();
}

int StreamServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::size_t StreamServer::clients() const { return impl_->clientCount.load(std::memory_order_relaxed); }
std::size_t StreamServer::maxClients() const { return impl_->limits.maxClients; }
uint64_t StreamServer::refused() const { return impl_->refusedCount.load(std::memory_order_relaxed); }
uint64_t StreamServer::acceptErrors() const { return impl_->acceptErrorCount.load(std::memory_order_relaxed); }
uint64_t StreamServer::linesSent() const { return impl_->linesSentCount.load(std::memory_order_relaxed); }
uint64_t StreamServer::slowDropped() const { return impl_->slowDroppedCount.load(std::memory_order_relaxed); }

namespace {
// The process-wide streams; set once each, never freed.
std::atomic<const StreamServer*> scanStream{nullptr}, errorStream{nullptr};

void startStream(int port, const std::string& address, std::shared_ptr<LineChan> q, const StreamTexts& texts,
                 std::atomic<const StreamServer*>& slot, const StreamLimits& limits) {
    base::out(fmt::format(fmt::runtime(texts.start), port));
    auto s = StreamServer::Start(port, std::move(q), texts, watchSignals(), limits, address);
    if (!s) base::fatal(s.error().text());
    slot.store(s->release());  // serves until the process ends
}
}  // namespace

void ScanServer(int port, const StreamLimits& limits, const std::string& address) {
    startStream(port, address, ScanOut(), kScanTexts, scanStream, limits);
}
void ErrorServer(int port, const StreamLimits& limits, const std::string& address) {
    startStream(port, address, ErrorOut(), kErrorTexts, errorStream, limits);
}

std::vector<StreamStats> streamStats() {
    std::vector<StreamStats> out;
    for (auto [name, slot] : {std::pair{"scan", &scanStream}, std::pair{"error", &errorStream}}) {
        const StreamServer* s = slot->load();
        if (!s) continue;
        out.push_back({name, s->clients(), s->linesSent(), s->slowDropped(), s->refused()});
    }
    return out;
}

}  // namespace server
