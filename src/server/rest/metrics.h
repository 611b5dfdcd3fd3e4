// The gateway's health figures as a Prometheus text page (format 0.0.4):
// per line, per anchor of each line, and per stream.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/state/records.h"
#include "server/state/server.h"
#include "server/scan/tcpserver.h"

namespace server {

class MqttPublisher;

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// Takes the gateway lock only to copy the lines' buses and the anchors'
// scanning and advertising flags; the figures are read after it.
// `pub`: the gateway's broker publisher; null (all zero) when none runs.
std::string renderMetrics(Server& svr, const std::vector<StreamStats>& streams, const MqttPublisher* pub = nullptr);
// With the process-wide scan and error streams.
std::string renderMetrics(Server& svr, const MqttPublisher* pub);

// The same figures as one JSON object, for the status page:
// {"time": ms since the epoch,
//  "lines": [{"name", "connected", "losses", "reconnects",
//             "anchors": [{"id", "state", "scanning", "advertising", "connections",
//                          "recoveries", "records", "lastReportAgeMs" (null: none yet)}]}],
//  "streams": [{"name", "clients", "sent", "dropped"}]}
// A line without a bus (it never came up) has connected false and no anchors.
Json statusJson(Server& svr, const std::vector<StreamStats>& streams);
Json statusJson(Server& svr);

// The process's streams with the HTTP scan stream, when it runs, as "http_scan".
std::vector<StreamStats> allStreamStats();

// A label value as the text format wants it: backslash, double quote and
// line feed escaped.
std::string escapeLabel(std::string_view v);

}  // namespace server
