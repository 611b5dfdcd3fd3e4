// Start-up steps that later work fills in. Each runs once, on the main
// thread, in the order main() calls them.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "gateway.h"
#include "server/http/http.h"
#include "server/lines/line.h"
#include "server/state/server.h"
#include "writeconfig.h"

namespace gateway {

// Switches the HCI engine's reports of command retries on or off.
void setHciVerbose(bool on);

// Router gRPC service on the loopback address, with its limits from the
// environment first.
void startGrpc(Gateway& gw, int port);
// TAVIK_GRPC_WRITE_TIMEOUT_MS (default 10000) is how long one streamed
// message may wait for the caller to take it; TAVIK_GRPC_MAX_CALLS_PER_CALLER
// (default 8) caps the streams of one caller. Unset or malformed values keep
// the defaults.
void grpcSettingsFromEnv(server::GrpcLimits& gl);
// Scan stream server, then error stream server; both run before any line connects.
// An empty address: every interface.
void startStreams(Gateway& gw, int scanport, const std::string& scanaddress, int errorport,
                  const std::string& erroraddress);
// Stream limits from the environment: TAVIK_STREAM_BACKLOG_BYTES (default
// 4 MiB) is how far a client may fall behind before it is dropped,
// TAVIK_STREAM_MAX_CLIENTS (default a quarter of the descriptor limit) caps
// each stream port's connections. Unset or malformed values keep the defaults.
void streamSettingsFromEnv(server::StreamLimits& sl);
// The MQTT publisher, following the stored settings and every PUT /Mqtt.
// TAVIK_MQTT_QUEUE (default 16384) is how many records may wait for the
// broker; TAVIK_MQTT_RETRY_MIN_MS (default 500) and TAVIK_MQTT_RETRY_MAX_MS
// (default 10000) bound the reconnect back-off.
void startMqtt(Gateway& gw, const server::MqttLink& link = {}, bool nodes = false);
// Client links to the enabled routers of the configuration.
// TAVIK_ROUTER_TIMEOUT_MS (default 10000) bounds the console's listing of
// one router's lines.
void setupRouters(Gateway& gw);
// Bring-up timings from the environment, for tests and slow bridges:
// TAVIK_ANCHOR_SETUP_TIMEOUT_MS (default 90000) bounds one anchor's set-up,
// TAVIK_CONFIG_PAUSE_MS (default 1000) spaces the anchors' scan and
// advertising starts, TAVIK_HCI_REPLY_TIMEOUT_MS (default 15000) is how long
// an anchor's engine waits for each command reply before it retries. Unset
// or malformed values keep the defaults.
void lineSettingsFromEnv(server::LineSettings& ls);
// Connects, initialises and configures every enabled line in the background:
// returns once the line table is complete, prints kLinesUp when every line
// is through.
void bringUpLines(Gateway& gw);
// HTTP server limits from the environment: TAVIK_HTTP_READ_TIMEOUT_MS
// (default 20000) for the head and body of one request, and
// TAVIK_HTTP_MAX_CONNECTIONS (default a quarter of the descriptor limit)
// for parallel connections, TAVIK_HTTP_IDLE_TIMEOUT_MS (default 5000) for a
// connection without a request, TAVIK_HTTP_MAX_PER_CLIENT,
// TAVIK_HTTP_RESERVED_CONNECTIONS and TAVIK_HTTP_MAX_STREAMS (see
// server::HttpLimits). Also the table routes' limits (server::RestLimits):
// TAVIK_REST_MAX_BODY_BYTES (default 65536) for a PUT /Line or PUT /Mqtt
// body and TAVIK_REST_MAX_LINES (default 64) for the line table. Unset or
// malformed values keep the defaults.
server::HttpLimits httpLimitsFromEnv(server::RestLimits& rl);
// Authenticated mode: request validation, bearer-token check and the two
// tokens, written to kTokenFile (owner only; its path goes to the process
// log) or, with `print`, to the process log. An error ends start-up. `port`
// is the one the gateway serves on, named by the API document's server entry.
// `lifetime` above zero sets the tokens' expiry.
// On standard output once every line is through bring-up (up, or failed).
inline constexpr std::string_view kLinesUp = "\nLines brought up\n";
inline constexpr const char* kTokenFile = "Tavik-Server.tokens";
base::Error setupTokens(const Gateway& gw, server::HttpServer& http, int port, std::chrono::seconds lifetime,
                        bool print);
// The REST routes, with an empty base path; GET /metrics and GET /status
// (health figures), GET /scan (scan records as events; a comment every
// TAVIK_SSE_HEARTBEAT_MS, default 15000; a client dropped past
// TAVIK_STREAM_BACKLOG_BYTES behind, or behind while all clients' backlogs
// hold more than TAVIK_SSE_TOTAL_BACKLOG_BYTES, default 32 MiB; an interval
// client remembers TAVIK_SSE_INTERVAL_MACS MACs, default 100000) and GET /
// (the status page).
void registerRoutes(server::HttpServer& http, const Gateway& gw);
// GET /openapi.json, the API document, in both modes.
void serveApiDocument(server::HttpServer& http, int port, bool https);
// The operator console on standard input; `cfg` is what "Y" writes back.
void startConsole(Gateway& gw, SavedConfig cfg);

}  // namespace gateway
