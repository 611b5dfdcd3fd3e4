/*
 * Connects to the scan stream and moves it through two threads. The calling thread reads chunks,
 * cuts them into lines with LineSplitter and sends these into dataChan; the filing thread takes
 * them out and runs the Filer. A third, detached thread waits for a stop signal and shuts the
 * socket down, which ends the read loop. Closing the channel and joining the filing thread then
 * drains what is left.
 */
#include "scan.h"

#include <asio.hpp>

#include <sys/socket.h>

#include <cctype>
#include <csignal>
#include <memory>
#include <thread>

#include "base/log.h"
#include "filer.h"
#include "report.h"

namespace taviklog {

void LineSplitter::feed(std::string_view chunk, const LineFn& line) {
    while (!chunk.empty()) {
        std::size_t lf = chunk.find('\n');
        std::string_view part = chunk.substr(0, lf == std::string_view::npos ? chunk.size() : lf + 1);
        chunk.remove_prefix(part.size());
        if (skipping_) {
            // The line feed ends the overlong line; what follows it in the chunk is handled as
            // usual.
            if (lf != std::string_view::npos) skipping_ = false;
            continue;
        }
        // The limit includes the line feed and counts the part kept from earlier chunks: with
        // 65000 bytes pending, a part of 1000 exceeds 65536 and the line is dropped. It is counted
        // once, here, and not again while skipping.
        if (pending_.size() + part.size() > maxLine_) {
            pending_.clear();
            dropped_++;
            // If the line feed is already in this part, the overlong line is over and nothing more
            // needs skipping.
            skipping_ = lf == std::string_view::npos;
            continue;
        }
        if (lf == std::string_view::npos) {
            pending_.append(part);
            continue;
        }
        if (pending_.empty()) {
            line(std::string(part));
        } else {
            pending_.append(part);
            line(std::move(pending_));
            // A moved-from string has an unspecified value, so it is cleared before the next line
            // starts.
            pending_.clear();
        }
    }
}

namespace {

std::string lowerFirst(std::string s) {
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

std::string hostPort(const asio::ip::tcp::endpoint& ep) {
    auto a = ep.address();
    if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
    return a.to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

void scanLog(const std::string& url, int port, const std::string& root) {
    std::string addr = url + ":" + std::to_string(port);
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    asio::error_code ec;
    asio::ip::tcp::resolver resolver(io);
    auto endpoints = resolver.resolve(url, std::to_string(port), ec);
    // Tries the resolved endpoints in turn; ec is set only if none accepts.
    if (!ec) asio::connect(sock, endpoints, ec);
    if (ec) base::fatal("can't connect to " + addr + ": " + lowerFirst(ec.message()));

    auto local = sock.local_endpoint(ec);
    base::out("ScanLog (" + (ec ? std::string("?") : hostPort(local)) + ") connected to tcp://" + addr + "\n");

    // An interrupt or terminate signal ends the stream like the server would,
    // so the lines already received are still filed. Blocked before any
    // thread starts, so only the watcher receives them.
    sigset_t stopSigs;
    sigemptyset(&stopSigs);
    sigaddset(&stopSigs, SIGINT);
    sigaddset(&stopSigs, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSigs, nullptr);
    int fd = sock.native_handle();
    std::thread([stopSigs, fd] {
        int sig = 0;
        // sigwait takes a signal that is blocked, so no handler runs and shutdown is called from
        // ordinary thread context.
        sigwait(&stopSigs, &sig);
        ::shutdown(fd, SHUT_RDWR);
        // A second signal while filing drains ends the process at once.
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
        pthread_sigmask(SIG_UNBLOCK, &stopSigs, nullptr);
    }).detach();

    base::Chan<std::string> dataChan(kDataChanCap);
    // Both objects outlive the filing thread, which uses them by reference until the join below.
    auto filer = std::make_unique<Filer>(root);
    std::thread filing([&] {
        if (auto err = filer->run(dataChan)) base::fatal(err.text());
    });

    // Only this thread uses these two.
    LineSplitter splitter;
    Reporter report;
    std::string buf(kReadSize, '\0');
    for (;;) {
        std::size_t n = sock.read_some(asio::buffer(buf.data(), buf.size()), ec);
        if (ec) break;  // end of stream or a failed read: what was received is filed
        // Lines go into the channel in stream order, and a single thread takes them out, so each
        // file keeps that order.
        splitter.feed(std::string_view(buf.data(), n), [&](std::string&& l) { dataChan.send(std::move(l)); });
        if (std::size_t d = splitter.takeDropped())
            for (std::size_t i = 0; i < d; i++)
                report.notFiled(base::Error("line longer than " + std::to_string(kMaxLine) + " bytes"),
                                {}, base::Clock::now());
    }
    // A last line without its line feed may be cut short, so it is reported and not filed.
    if (!splitter.pending().empty())
        report.notFiled(base::Error("stream ended inside a line"), splitter.pending(), base::Clock::now());
    // Has to come before the join: run() returns only once the channel is closed and empty.
    dataChan.close();
    filing.join();
    if (report.pending()) {
        std::this_thread::sleep_until(report.due());
        report.flush(base::Clock::now());
    }
}

}  // namespace taviklog
