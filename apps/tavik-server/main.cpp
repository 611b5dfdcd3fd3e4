// Tavik-Server start-up: options, configuration file, then every server and
// line in a fixed order; the main thread ends up serving HTTP.
#include <fmt/format.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cerrno>

#include "base/log.h"
#include "base/signals.h"
#include "config.h"
#include "console.h"
#include "gateway.h"
#include "server/http/http.h"
#include "server/state/server.h"
#include "steps.h"

#ifndef TAVIK_COMPILE_DATE
#define TAVIK_COMPILE_DATE "01.01.1970"
#endif

namespace gateway {

constexpr const char* compileDate = TAVIK_COMPILE_DATE;

// The gateway; it goes when the process exits, and with its tables the
// radio threads, joined then.
Gateway gw;

int run(int argc, char** argv) {
    server::Server* svr = gw.svr.get();
    base::outf("{}, V1.0 ({})\n\n", project, compileDate);

    CommandLine cl = parseCommandLine(argc, argv);

    auto path = findConfigFile(cl.values.cfgpath);
    if (!path) {
        base::out("no config file found\n");
        base::plog(notFoundDetail(cl.values.cfgpath));
        return 1;
    }
    auto root = readConfigFile(*path);
    if (!root) base::fatal(fmt::format("fatal error config file: {}", root.error().text()));
    // The tables are filled before any task that reads them starts.
    std::vector<std::string> warnings;
    auto cfgErr = applyConfig(*root, *svr, cl, &warnings, path->string());
    for (const auto& w : warnings) base::plog(w);
    if (cfgErr) base::fatal(fmt::format("fatal error config file: {}", cfgErr.text()));

    const Options& o = cl.values;
    verbose = o.verbose;
    if (verbose) base::out("Verbose is on\n");
    setHciVerbose(verbose);
    gw.jwt = o.jwt;
    // A bad certificate or key ends the start before any port opens.
    std::optional<std::shared_ptr<asio::ssl::context>> tls;
    if (!o.tlscert.empty()) {
        auto ctx = server::makeTlsContext({o.tlscert, o.tlskey, o.plainhttp});
        if (!ctx) base::fatal(ctx.error().text());
        tls = std::move(*ctx);
    }

    startGrpc(gw, o.grpcport);
    // Authenticated mode guards REST only: unless told otherwise, the
    // streams, which have no token check, serve this host alone.
    std::string scanAddr = o.scanaddress.value_or(gw.jwt ? "127.0.0.1" : "");
    std::string errorAddr = o.erroraddress.value_or(gw.jwt ? "127.0.0.1" : "");
    if (gw.jwt && (!o.scanaddress || !o.erroraddress)) {
        auto where = [](const std::string& a) { return a.empty() ? std::string("every interface") : a; };
        base::outf("\nAuthenticated mode: the scan stream listens on {}, the error stream on {}; "
                   "server.scanaddress and server.erroraddress open them to other hosts\n",
                   where(scanAddr), where(errorAddr));
    }
    startStreams(gw, o.scanport, scanAddr, o.errorport, errorAddr);
    startMqtt(gw, o.mqtt, o.mqttnodes);
    // Routers and lines report their own failures; start-up goes on.
    setupRouters(gw);
    bringUpLines(gw);

    // Cross-origin layer and request logger are part of the server.
    server::HttpServer http(httpLimitsFromEnv(gw.rest));
    http.allowWritesFrom(o.alloworigins);
    if (tls) http.useTls(std::move(*tls), o.plainhttp);
    if (gw.jwt) {
        if (auto err = setupTokens(gw, http, o.httpport, std::chrono::seconds(o.tokenlifetime), o.printtokens))
            base::fatal(err.text());
    }
    registerRoutes(http, gw);
    serveApiDocument(http, o.httpport, tls.has_value());
    startConsole(gw, savedConfig(o, *root));

    auto err = http.serve(static_cast<uint16_t>(o.httpport), o.httpaddress.value_or("0.0.0.0"));
    base::fatal(err.text());
}

}  // namespace gateway

namespace {

// A standard descriptor left closed by whoever started us would go to the
// next descriptor opened (a socket, a library's event descriptor), and the
// console would read from it. This runs from the pre-initialisation array,
// before any library's initialisers, some of which open descriptors.
void openStandardDescriptors(int, char**, char**) {
    for (int fd = 0; fd <= 2; ++fd)
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) (void)::open("/dev/null", O_RDWR);
}

[[gnu::used, gnu::section(".preinit_array")]] void (*const preinitStandardDescriptors)(int, char**, char**) =
    openStandardDescriptors;

}  // namespace

int main(int argc, char** argv) {
    // Stream clients, lines and HTTP connections all take descriptors: use
    // as many as the system allows this process, before anything is open.
    if (rlimit rl{}; ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &rl);  // on failure the soft limit stays; the caps follow it
    }
#ifdef M_ARENA_MAX
    // Two malloc arenas: by default each thread of a many-core machine gets
    // one of its own (tens of KiB each), and the gateway's threads mostly wait.
    (void)::mallopt(M_ARENA_MAX, 2);
#endif
    // Small stacks so hundreds of anchor threads fit a 32-bit address space.
    base::setDefaultThreadStack(256 * 1024);
    // Before any thread: only the watcher thread takes interrupt and terminate.
    base::initSignals();
    return gateway::run(argc, argv);
}
