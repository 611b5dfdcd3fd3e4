#include "steps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <csignal>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "api/middleware.h"
#include "base/log.h"
#include "base/stop.h"
#include "base/thread.h"
#include "ble/hci/hci.h"
#include "ble/hci/socket/capture.h"
#include "console.h"
#include "server/scan/events.h"
#include "server/auth/fake_jws.h"
#include "server/links/grpc.h"
#include "server/lines/line.h"
#include "server/rest/gatt_routes.h"
#include "server/rest/metrics.h"
#include "server/rest/node_connect.h"
#include "server/links/mqtt.h"
#include "server/rest/notify.h"
#include "server/rest/observe_routes.h"
#include "server/rest/rest.h"
#include "server/rest/rest_routes.h"
#include "server/scan/scanevents.h"
#include "server/rest/statuspage.h"
#include "server/links/routers.h"
#include "server/scan/tcpserver.h"

namespace gateway {

#ifndef TAVIK_COMPILE_DATE
#define TAVIK_COMPILE_DATE "01.01.1970"
#endif

namespace {
constexpr const char* kCompileDate = TAVIK_COMPILE_DATE;
// Taken while the program's statics are made, before any line starts.
const std::chrono::steady_clock::time_point kStarted = std::chrono::steady_clock::now();
}  // namespace

void setHciVerbose(bool on) { ble::hci::Verbose = on; }

void startGrpc(Gateway& gw, int port) {
    grpcSettingsFromEnv(gw.grpc);
    server::GrpcServer(gw.svr, port, gw.grpc);
}

void startStreams(Gateway& gw, int scanport, const std::string& scanaddress, int errorport,
                  const std::string& erroraddress) {
    streamSettingsFromEnv(gw.streams);
    server::ScanServer(scanport, gw.streams, scanaddress);
    server::ErrorServer(errorport, gw.streams, erroraddress);
}

namespace {

// A duration in milliseconds from the environment; `def` when unset or not a number.
base::Duration envMillis(const char* name, base::Duration def) {
    const char* v = std::getenv(name);
    if (!v || !*v) return def;
    char* end = nullptr;
    long long ms = std::strtoll(v, &end, 10);
    if (*end != '\0' || ms < 0) return def;
    return std::chrono::milliseconds(ms);
}

// A positive count from the environment; `def` when unset or not one.
std::size_t envCount(const char* name, std::size_t def) {
    const char* v = std::getenv(name);
    if (!v || !*v) return def;
    char* end = nullptr;
    unsigned long long n = std::strtoull(v, &end, 10);
    if (*end != '\0' || n == 0 || v[0] == '-') return def;
    return static_cast<std::size_t>(n);
}

}  // namespace

server::HttpLimits httpLimitsFromEnv(server::RestLimits& rl) {
    server::HttpLimits l;
    auto timeout = envMillis("TAVIK_HTTP_READ_TIMEOUT_MS", l.readTimeout);
    if (timeout > base::Duration::zero())
        l.readTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
    l.maxConnections = envCount("TAVIK_HTTP_MAX_CONNECTIONS", l.maxConnections);
    if (auto idle = envMillis("TAVIK_HTTP_IDLE_TIMEOUT_MS", l.idleTimeout); idle > base::Duration::zero())
        l.idleTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(idle);
    l.maxPerClient = envCount("TAVIK_HTTP_MAX_PER_CLIENT", l.maxPerClient);
    l.reservedConnections = envCount("TAVIK_HTTP_RESERVED_CONNECTIONS", l.reservedConnections);
    l.maxStreams = envCount("TAVIK_HTTP_MAX_STREAMS", l.maxStreams);
    rl.maxBody = envCount("TAVIK_REST_MAX_BODY_BYTES", rl.maxBody);
    rl.maxLines = envCount("TAVIK_REST_MAX_LINES", rl.maxLines);
    rl.liveBacklog = envCount("TAVIK_STREAM_BACKLOG_BYTES", rl.liveBacklog);
    return l;
}

void grpcSettingsFromEnv(server::GrpcLimits& gl) {
    auto timeout = envMillis("TAVIK_GRPC_WRITE_TIMEOUT_MS", gl.writeTimeout);
    if (timeout > base::Duration::zero())
        gl.writeTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
    gl.maxCallsPerCaller = envCount("TAVIK_GRPC_MAX_CALLS_PER_CALLER", gl.maxCallsPerCaller);
}

void streamSettingsFromEnv(server::StreamLimits& sl) {
    sl.backlogBytes = envCount("TAVIK_STREAM_BACKLOG_BYTES", sl.backlogBytes);
    sl.maxClients = envCount("TAVIK_STREAM_MAX_CLIENTS", sl.maxClients);
}

void lineSettingsFromEnv(server::LineSettings& ls) {
    ls.setupTimeout = envMillis("TAVIK_ANCHOR_SETUP_TIMEOUT_MS", ls.setupTimeout);
    ls.configPause = envMillis("TAVIK_CONFIG_PAUSE_MS", ls.configPause);
    ls.replyTimeout = envMillis("TAVIK_HCI_REPLY_TIMEOUT_MS", ls.replyTimeout);
    ls.retryMin = envMillis("TAVIK_RETRY_MIN_MS", ls.retryMin);
    ls.retryMax = std::max(ls.retryMin, envMillis("TAVIK_RETRY_MAX_MS", ls.retryMax));
    if (auto p = envMillis("TAVIK_HEALTH_PERIOD_MS", ls.healthPeriod); p > base::Duration::zero()) ls.healthPeriod = p;
    ls.silenceLimit = envMillis("TAVIK_ANCHOR_SILENCE_MS", ls.silenceLimit);
    ls.probeInterval = envMillis("TAVIK_ANCHOR_PROBE_MS", ls.probeInterval);
    ls.dialTimeout = envMillis("TAVIK_DIAL_TIMEOUT_MS", ls.dialTimeout);
    ls.attTimeout = envMillis("TAVIK_ATT_TIMEOUT_MS", ls.attTimeout);
    ls.linkIdle = envMillis("TAVIK_LINK_IDLE_MS", ls.linkIdle);  // zero: never
    if (const char* v = std::getenv("TAVIK_CAPTURE"); v) ls.captureAtStart = v;
    if (const char* v = std::getenv("TAVIK_CAPTURE_ADV"); v) ls.captureAdv = std::string_view(v) == "1" || std::string_view(v) == "true";
    ls.captureSize = std::clamp<std::size_t>(envCount("TAVIK_CAPTURE_SIZE", ls.captureSize), ble::hci::socket::kCaptureMinSize,
                                             ble::hci::socket::kCaptureMaxSize);
    // Zero is a value here: never.
    if (const char* v = std::getenv("TAVIK_ANCHOR_TIMEOUT_LIMIT"); v && *v) {
        char* end = nullptr;
        unsigned long n = std::strtoul(v, &end, 10);
        if (*end == '\0' && v[0] != '-' && n <= 1000) ls.timeoutLimit = static_cast<uint32_t>(n);
    }
}

void startMqtt(Gateway& gw, const server::MqttLink& link, bool nodes) {
    const std::shared_ptr<server::Server>& svr = gw.svr;
    server::MqttOptions o;
    o.queueCapacity = envCount("TAVIK_MQTT_QUEUE", o.queueCapacity);
    o.retryMin = envMillis("TAVIK_MQTT_RETRY_MIN_MS", o.retryMin);
    o.retryMax = std::max(o.retryMin, envMillis("TAVIK_MQTT_RETRY_MAX_MS", o.retryMax));
    // Which records and observations go out, as GET /scan's query says it.
    if (const char* f = std::getenv("TAVIK_MQTT_FILTER"); f && *f) {
        auto filter = server::ScanFilter::parse(f);
        if (filter)
            o.filter = std::move(*filter);
        else
            base::plogf("TAVIK_MQTT_FILTER: {}; publishing every record", filter.error().text());
    }
    o.observations = nodes;
    if (const char* v = std::getenv("TAVIK_MQTT_OBSERVATIONS"); v && std::string_view(v) == "1") o.observations = true;
    o.link = link;
    o.policyMacs = envCount("TAVIK_SSE_INTERVAL_MACS", o.policyMacs);
    o.scanFeed = &svr->scanFeed;
    o.units = &svr->unitStates;
    auto pub = std::make_shared<server::MqttPublisher>(std::move(o));
    gw.mqtt = pub;
    {
        std::lock_guard lk(svr->Lock);
        svr->MqttChanged = [pub](const server::Mqtt& m) { pub->apply(m); };
        if (svr->Mqtt) pub->apply(*svr->Mqtt);
    }
    // The broker hears a goodbye rather than a dropped connection.
    base::atStop([pub](base::TimePoint) { pub->stop(); });
}

void setupRouters(Gateway& gw) {
    gw.routerTimeout = envMillis("TAVIK_ROUTER_TIMEOUT_MS", gw.routerTimeout);
    server::SetupRouters(*gw.svr, gw.routers);
}

void bringUpLines(Gateway& gw) {
    const std::shared_ptr<server::Server>& svr = gw.svr;
    lineSettingsFromEnv(svr->lineSettings);
    {
        server::NodeTableSettings& nt = server::nodeTableSettings();
        nt.maxNodes = envCount("TAVIK_NODES_MAX", nt.maxNodes);
        std::lock_guard lk(svr->advMutex);
        svr->nodeAnchors.configure(nt);
    }
    ble::hci::HealthReport = server::healthEvent;
    // HTTP serves while the lines come up: health figures matter most while
    // a line is slow to come up.
    base::spawnDetached("bring-up", [up = server::StartLines(svr)] {
        up();
        base::out(std::string(kLinesUp));
    });
}

namespace {

// The tokens in a file only its owner may read: a log is often readable by
// a group (the journal's), and a token is a password.
base::Error writeTokenFile(const std::string& path, const std::string& text) {
    ::unlink(path.c_str());  // a file left by someone else is not reused with its mode
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return base::Error(fmt::format("writing {}: {}", path, std::strerror(errno)));
    bool ok = ::fchmod(fd, 0600) == 0;
    for (std::size_t off = 0; ok && off < text.size();) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        off += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    int err = errno;
    ok = ::close(fd) == 0 && ok;
    if (!ok) return base::Error(fmt::format("writing {}: {}", path, std::strerror(err ? err : errno)));
    return {};
}

}  // namespace

base::Error setupTokens(const Gateway& gw, server::HttpServer& http, int port, std::chrono::seconds lifetime,
                        bool print) {
    auto auth = server::NewFakeAuthenticator();
    if (!auth) return base::Error(fmt::format("error creating authenticator: {}", auth.error().text()));
    (*auth)->Lifetime = lifetime;
    auto layers = api::CreateMiddleware(*auth, port, gw.rest.maxBody);
    if (!layers) return base::Error(fmt::format("error creating middleware: {}", layers.error().text()));
    for (auto& l : *layers) http.use(std::move(l));
    auto reader = (*auth)->CreateJWSWithClaims({});
    if (!reader) return base::Error(fmt::format("error creating reader JWS: {}", reader.error().text()));
    auto writer = (*auth)->CreateJWSWithClaims({std::string(server::kWritePermission)});
    if (!writer) return base::Error(fmt::format("error creating writer JWS: {}", writer.error().text()));
    if (print) {
        base::plogf("Reader token {}", *reader);
        base::plogf("Writer token {}", *writer);
        return {};
    }
    // A service whose working directory is read-only names a writable place.
    const char* env = std::getenv("TAVIK_TOKEN_FILE");
    const std::string file = env && *env ? env : kTokenFile;
    if (auto err = writeTokenFile(file, fmt::format("Reader token {}\nWriter token {}\n", *reader, *writer)))
        return base::Error::wrap("error writing tokens", err);
    std::error_code ec;
    auto where = std::filesystem::absolute(file, ec);
    base::plogf("Reader and writer tokens written to {} (readable by its owner only)", ec ? file : where.string());
    return {};
}

void serveApiDocument(server::HttpServer& http, int port, bool https) {
    // The document is built in; failing to load it is a build fault.
    if (auto err = api::RegisterDocumentRoute(http, port, https)) base::plogf("GET /openapi.json: {}", err.text());
}

void registerRoutes(server::HttpServer& http, const Gateway& gw) {
    const std::shared_ptr<server::Server>& svr = gw.svr;
    http.route(restinio::http_method_get(), "/metrics", [svr, pub = gw.mqtt](const server::HttpRequest&,
                                                                             const server::RouteParams&) {
        server::HttpReply r = server::HttpReply::text(200, server::renderMetrics(*svr, pub.get()));
        r.contentType = server::kMetricsContentType;
        return r;
    });
    http.route(restinio::http_method_get(), "/status", [svr, pub = gw.mqtt](const server::HttpRequest& req,
                                                                            const server::RouteParams&) {
        server::Json j = server::statusJson(*svr);
        // The page's header: which build answers, for how long, and whether its broker link is up.
        j["version"] = fmt::format("V1.0 ({})", kCompileDate);
        j["uptimeMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                              kStarted)
                            .count();
        j["mqtt"] = {{"enabled", pub && pub->wants()},
                     {"connected", pub && pub->stats().connected.load(std::memory_order_relaxed)},
                     {"published", pub ? pub->stats().published.load(std::memory_order_relaxed) : 0},
                     {"dropped", pub ? pub->stats().dropped.load(std::memory_order_relaxed) : 0}};
        return server::HttpReply::json(200, j, server::wantsPretty(req));
    });
    server::ScanEventLimits sl;
    sl.backlogBytes = gw.streams.backlogBytes;
    sl.heartbeat = std::chrono::duration_cast<std::chrono::milliseconds>(
        envMillis("TAVIK_SSE_HEARTBEAT_MS", sl.heartbeat));
    if (sl.heartbeat <= std::chrono::milliseconds::zero()) sl.heartbeat = server::ScanEventLimits{}.heartbeat;
    sl.totalBytes = envCount("TAVIK_SSE_TOTAL_BACKLOG_BYTES", sl.totalBytes);
    sl.intervalMacs = envCount("TAVIK_SSE_INTERVAL_MACS", sl.intervalMacs);
    server::registerScanEvents(http, sl, svr->scanFeed);
    server::ObserveSettings os;
    if (auto w = envMillis("TAVIK_OBSERVE_WINDOW_MS", os.window); w > base::Duration::zero())
        os.window = std::chrono::duration_cast<std::chrono::milliseconds>(w);
    server::registerObservations(http, sl, os, svr->scanFeed, gw.mqtt);
    server::registerNodeAnchors(http, svr);
    server::registerGattRoutes(http, svr);
    server::registerNodeConnections(http, svr);
    server::registerHealthEvents(http, sl.heartbeat, sl.backlogBytes);
    server::NotifyLimits nl;
    nl.backlogBytes = envCount("TAVIK_NOTIFY_BACKLOG_BYTES", nl.backlogBytes);
    nl.heartbeat = sl.heartbeat;
    server::registerNotify(http, svr, gw.mqtt, nl);
    server::registerStatusPage(http);
    server::RegisterHandlersWithBaseURL(http, std::make_shared<server::RestServer>(svr, gw.rest), "");
}

void startConsole(Gateway& gw, SavedConfig cfg) {
    // A gateway left in the background of a shell must not be stopped for
    // reading the terminal: the read fails instead and the console ends.
    std::signal(SIGTTIN, SIG_IGN);
    Console::Settings st;
    st.cfg = std::move(cfg);
    st.routers = &gw.routers;
    st.routerTimeout = gw.routerTimeout;
    gw.console = new Console(gw.svr, std::move(st));  // reads until the input ends
}

}  // namespace gateway
