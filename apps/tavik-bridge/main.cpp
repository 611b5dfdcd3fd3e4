// Tavik-Bridge: the HCI controllers of this machine (serial devices or
// Unix-domain sockets speaking H4) served as one line to a gateway.
#include <pthread.h>

#include <asio.hpp>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/log.h"
#include "options.h"
#include "server.h"

int main(int argc, char** argv) {
    int exitCode = 0;
    auto parsed = bridge::parseOptions(argc, argv, exitCode);
    if (!parsed) base::fatal(parsed.error().text());
    if (!*parsed) return exitCode;
    const bridge::Options o = **parsed;
    pthread_setname_np(pthread_self(), "bridge io");

    // Everything runs on this one thread: controllers, the gateway, signals.
    asio::io_context io(1);
    asio::signal_set sigs(io, SIGINT, SIGTERM, SIGUSR1);
    bridge::Server server(io, o);
    if (auto e = server.start()) base::fatal(e.text());
    base::outf("{}: {} anchors, {}\n", bridge::kProgram, o.anchors.size(), server.where());

    std::function<void(const asio::error_code&, int)> onSignal = [&](const asio::error_code& ec, int sig) {
        if (ec) return;
        base::out(server.figures());
        if (sig == SIGUSR1) {
            sigs.async_wait(onSignal);
            return;
        }
        server.stop();
        base::outf("{} terminates\n", bridge::kProgram);
        io.stop();
    };
    sigs.async_wait(onSignal);
    // Rounds: wait for something, run all that is ready, then, when busy (the
    // wait was shorter than a pause), pause briefly so that reports of many
    // anchors gather and one wake-up reads them and one write sends them on.
    // Costs a report at most kRoundGap of latency and saves most of the
    // bridge's CPU at thousands of reports a second; a quiet line never pauses.
    for (;;) {
        auto before = std::chrono::steady_clock::now();
        if (io.run_one() == 0) break;
        auto waited = std::chrono::steady_clock::now() - before;
        io.poll();
        if (io.stopped()) break;
        if (waited < bridge::kRoundGap) std::this_thread::sleep_for(bridge::kRoundGap);
    }
    return 0;
}
