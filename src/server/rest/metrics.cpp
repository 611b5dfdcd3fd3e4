#include "server/rest/notify.h"
#include "server/rest/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "base/wallclock.h"
#include "ble/device/device.h"
#include "ble/hci/socket/bus.h"
#include "server/links/mqtt.h"
#include "server/rest/capture.h"
#include "server/rest/observe_routes.h"
#include "server/scan/scanevents.h"

namespace server {

namespace {

using ble::hci::socket::AnchorBus;
using ble::hci::socket::AnchorState;
using ble::hci::socket::AnchorStats;

struct AnchorRow {
    std::string id;  // "line1-03"
    bool scanning = false, advertising = false;
    const AnchorStats* stats = nullptr;
    ble::hci::socket::Capture* capture = nullptr;
    std::size_t links = 0, aclInUse = 0;  // node connections, ACL buffers the controller holds
    std::optional<std::size_t> slots = std::nullopt;  // the controller's link limit, once it refused one
};

struct LineRow {
    std::string name;
    std::shared_ptr<AnchorBus> bus;  // keeps the figures alive; null: no bus
    std::vector<AnchorRow> anchors;
};

// The lines in name order (lineEntries is a sorted map) with their anchors
// 1 to the line's count; only pointers and flags are copied under the lock.
std::vector<LineRow> snapshot(Server& svr) {
    std::vector<LineRow> rows;
    std::lock_guard lk(svr.Lock);
    rows.reserve(svr.lineEntries.size());
    for (const auto& [name, e] : svr.lineEntries) {
        LineRow& r = rows.emplace_back();
        r.name = name;
        r.bus = e.bus;
        if (!e.bus) continue;
        const int n = std::clamp(e.bus->Anchors(), 0, kMaxAnchors);
        for (int k = 1; k <= n; ++k) {
            const anchor& slot = e.anchors[std::size_t(k - 1)];
            AnchorRow& a = r.anchors.emplace_back(
                AnchorRow{anchorLongID(name, k), bool(slot.scanCancel), bool(slot.advCancel), &e.bus->Stats(k),
                          &e.bus->CaptureOf(k)});
            if (auto d = std::dynamic_pointer_cast<ble::device::Device>(slot.device)) {
                a.links = d->HCI->Links();
                a.aclInUse = d->HCI->AclBuffersInUse();
            }
            a.slots = svr.slots.limit(a.id);
        }
    }
    return rows;
}

uint64_t get(const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); }

// A link the anchor took as a peripheral may sit past the limit learnt as a central.
std::size_t slotsFree(const AnchorRow& a) { return *a.slots > a.links ? *a.slots - a.links : 0; }

class Page {
public:
    void family(std::string_view name, std::string_view type, std::string_view help) {
        fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
    }
    // `labels` already escaped and joined, without braces.
    template <class V>
    void sample(std::string_view name, std::string_view labels, V value) {
        if (labels.empty())
            fmt::format_to(std::back_inserter(out_), "{} {}\n", name, value);
        else
            fmt::format_to(std::back_inserter(out_), "{}{{{}}} {}\n", name, labels, value);
    }
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

std::string label(std::string_view k, std::string_view v) { return fmt::format("{}=\"{}\"", k, escapeLabel(v)); }

constexpr std::pair<AnchorState, std::string_view> kStates[] = {
    {AnchorState::Down, "down"},
    {AnchorState::SettingUp, "setting_up"},
    {AnchorState::Ready, "ready"},
    {AnchorState::Recovering, "recovering"},
    {AnchorState::Failed, "failed"},
};

struct AnchorCounter {
    std::string_view name, help;
    std::atomic<uint64_t> AnchorStats::*field;
    std::string_view extra = {};  // a fixed label, already formatted
};

constexpr AnchorCounter kAnchorCounters[] = {
    {"tavik_anchor_frames_total", "HCI packets received from the anchor.", &AnchorStats::frames},
    {"tavik_anchor_reports_total", "Advertising reports received.", &AnchorStats::reports},
    {"tavik_anchor_records_total", "Scan records produced.", &AnchorStats::records},
    {"tavik_anchor_dropped_total", "Advertising reports dropped because the anchor's queue was full.",
     &AnchorStats::payloadDrops, "queue=\"payload\""},
    {"tavik_anchor_stall_dropped_total",
     "Replies, other events and ACL data dropped because the anchor's reader stopped taking them.",
     &AnchorStats::stallDrops},
    {"tavik_anchor_bad_packets_total", "Malformed HCI packets dropped.", &AnchorStats::badPackets},
    {"tavik_anchor_command_timeouts_total", "HCI command attempts that got no reply in time.",
     &AnchorStats::cmdTimeouts},
    {"tavik_anchor_recoveries_total", "Times the anchor was reset and set up again.", &AnchorStats::recoveries},
    {"tavik_anchor_answers_dropped_total",
     "Answers to peers' signaling and security frames dropped because too many already waited.",
     &AnchorStats::jobDrops},
};

}  // namespace

std::string escapeLabel(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (char c : v) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            default: out += c;
        }
    }
    return out;
}

std::string renderMetrics(Server& svr, const std::vector<StreamStats>& streams, const MqttPublisher* pub) {
    const std::vector<LineRow> lines = snapshot(svr);
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    Page p;

    std::vector<std::string> lineLabels;
    for (const LineRow& l : lines) lineLabels.push_back(label("line", l.name));

    p.family("tavik_line_connected", "gauge", "Whether the line's bridge connection is up.");
    for (std::size_t i = 0; i < lines.size(); ++i)
        p.sample("tavik_line_connected", lineLabels[i], lines[i].bus && lines[i].bus->Connected() ? 1 : 0);
    p.family("tavik_line_losses_total", "counter", "Times the line's bridge connection was lost or failed.");
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].bus) p.sample("tavik_line_losses_total", lineLabels[i], get(lines[i].bus->Stats().losses));
    p.family("tavik_line_reconnects_total", "counter", "Times the line connected again after a loss.");
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].bus) p.sample("tavik_line_reconnects_total", lineLabels[i], get(lines[i].bus->Stats().reconnects));

    // Per anchor: the line and anchor labels, formatted once.
    struct Row {
        std::string labels;
        const AnchorRow* a;
    };
    std::vector<Row> rows;
    for (std::size_t i = 0; i < lines.size(); ++i)
        for (const AnchorRow& a : lines[i].anchors) rows.push_back({lineLabels[i] + "," + label("anchor", a.id), &a});

    p.family("tavik_anchor_state", "gauge", "The anchor's state: 1 for the current one, 0 for the others.");
    for (const Row& r : rows) {
        const AnchorState st = r.a->stats->state.load(std::memory_order_relaxed);
        for (const auto& [s, text] : kStates)
            p.sample("tavik_anchor_state", r.labels + "," + label("state", text), s == st ? 1 : 0);
    }
    p.family("tavik_anchor_scanning", "gauge", "Whether the anchor's scan task runs.");
    for (const Row& r : rows) p.sample("tavik_anchor_scanning", r.labels, r.a->scanning ? 1 : 0);
    p.family("tavik_anchor_advertising", "gauge", "Whether the anchor's advertising task runs.");
    for (const Row& r : rows) p.sample("tavik_anchor_advertising", r.labels, r.a->advertising ? 1 : 0);
    p.family("tavik_anchor_connections", "gauge", "Open LE connections of the anchor.");
    for (const Row& r : rows) p.sample("tavik_anchor_connections", r.labels, r.a->links);
    p.family("tavik_anchor_connection_slots_used", "gauge", "Connection slots of the anchor's controller in use.");
    for (const Row& r : rows) p.sample("tavik_anchor_connection_slots_used", r.labels, r.a->links);
    p.family("tavik_anchor_connection_slots_free", "gauge",
             "Connection slots of the anchor's controller still free, once a refused connection told its limit.");
    for (const Row& r : rows)
        if (r.a->slots) p.sample("tavik_anchor_connection_slots_free", r.labels, slotsFree(*r.a));
    p.family("tavik_anchor_acl_buffers_in_use", "gauge",
             "ACL packets sent to the anchor's controller and not yet reported done.");
    for (const Row& r : rows) p.sample("tavik_anchor_acl_buffers_in_use", r.labels, r.a->aclInUse);
    for (const AnchorCounter& c : kAnchorCounters) {
        p.family(c.name, "counter", c.help);
        for (const Row& r : rows)
            p.sample(c.name, c.extra.empty() ? r.labels : r.labels + "," + std::string(c.extra),
                     get(r.a->stats->*c.field));
    }
    p.family("tavik_anchor_last_report_age_seconds", "gauge", "Seconds since the anchor's last advertising report.");
    for (const Row& r : rows) {
        const int64_t last = r.a->stats->lastReport.load(std::memory_order_relaxed);
        if (last == 0) continue;
        const int64_t ms = std::max<int64_t>(0, now - last) / 1'000'000;
        p.sample("tavik_anchor_last_report_age_seconds", r.labels, fmt::format("{}.{:03d}", ms / 1000, ms % 1000));
    }

    struct StreamFamily {
        std::string_view name, type, help;
        uint64_t StreamStats::*field;
    };
    constexpr StreamFamily kStreamFamilies[] = {
        {"tavik_stream_clients", "gauge", "Clients connected to the stream.", &StreamStats::clients},
        {"tavik_stream_lines_sent_total", "counter", "Lines taken off the stream's queue and sent to its clients.",
         &StreamStats::linesSent},
        {"tavik_stream_clients_dropped_total", "counter", "Clients dropped for falling too far behind.",
         &StreamStats::slowDropped},
        {"tavik_stream_connections_refused_total", "counter", "Connections closed at once at the client cap.",
         &StreamStats::refused},
    };
    for (const StreamFamily& f : kStreamFamilies) {
        p.family(f.name, f.type, f.help);
        for (const StreamStats& s : streams) p.sample(f.name, label("stream", s.name), s.*f.field);
    }

    // The broker publisher; all zero while none runs.
    const MqttStats none;
    const MqttStats& ms = pub ? pub->stats() : none;
    p.family("tavik_mqtt_connected", "gauge", "Whether the gateway is connected to the MQTT broker.");
    p.sample("tavik_mqtt_connected", "", ms.connected.load(std::memory_order_relaxed) ? 1 : 0);
    p.family("tavik_mqtt_published_total", "counter",
             "Scan records published to the MQTT broker (written for QoS 0, acknowledged otherwise).");
    p.sample("tavik_mqtt_published_total", "", ms.published.load(std::memory_order_relaxed));
    p.family("tavik_mqtt_dropped_total", "counter",
             "Scan records not published: the queue to the broker was full, or they were lost with the connection.");
    p.sample("tavik_mqtt_dropped_total", "", ms.dropped.load(std::memory_order_relaxed));
    p.family("tavik_mqtt_queued", "gauge", "Scan records waiting for the MQTT broker.");
    p.sample("tavik_mqtt_queued", "", pub ? pub->queued() : 0);
    p.family("tavik_nodes", "gauge", "Nodes in the node table.");
    p.sample("tavik_nodes", "", svr.nodesKept.load(std::memory_order_relaxed));
    p.family("tavik_nodes_forgotten_total", "counter",
             "Nodes forgotten, the one unheard for longest first, to keep the node table within its bound.");
    p.sample("tavik_nodes_forgotten_total", "", svr.nodesForgotten.load(std::memory_order_relaxed));
    if (const Observer* o = observerIfStarted()) {
        p.family("tavik_observations_total", "counter", "Observations made: one per advertisement, whatever anchors heard it.");
        p.sample("tavik_observations_total", "", o->made());
        p.family("tavik_observation_reports_dropped_total", "counter",
                 "Reports not grouped into observations because the queue in front of the grouping was full.");
        p.sample("tavik_observation_reports_dropped_total", "", o->dropped());
    }
    if (const ScanEventHub* h = scanEventsIfStarted()) {
        p.family("tavik_http_scan_records_dropped_total", "counter",
                 "Scan records not offered to GET /scan clients because the queue in front of them was full.");
        p.sample("tavik_http_scan_records_dropped_total", "", h->queueDropped());
    }
    return p.take();
}

std::string renderMetrics(Server& svr, const MqttPublisher* pub) { return renderMetrics(svr, allStreamStats(), pub); }

std::vector<StreamStats> allStreamStats() {
    std::vector<StreamStats> out = streamStats();
    if (const ScanEventHub* h = scanEventsIfStarted())
        out.push_back({"http_scan", h->clients(), h->eventsSent(), h->slowDropped(), 0});
    if (const ScanEventHub* h = observationEventsIfStarted())
        out.push_back({"http_observations", h->clients(), h->eventsSent(), h->slowDropped(), 0});
    const NotifyStats& ns = notifyStats();
    out.push_back({"http_notify", ns.clients.load(std::memory_order_relaxed), ns.events.load(std::memory_order_relaxed),
                   ns.dropped.load(std::memory_order_relaxed), 0});
    return out;
}

Json statusJson(Server& svr, const std::vector<StreamStats>& streams) {
    const std::vector<LineRow> lines = snapshot(svr);
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    Json out = Json::object();
    out["time"] = base::unixMillis();
    Json& ls = out["lines"] = Json::array();
    for (const LineRow& l : lines) {
        Json line = Json::object();
        line["name"] = l.name;
        line["connected"] = l.bus && l.bus->Connected();
        line["losses"] = l.bus ? get(l.bus->Stats().losses) : 0;
        line["reconnects"] = l.bus ? get(l.bus->Stats().reconnects) : 0;
        Json& as = line["anchors"] = Json::array();
        for (const AnchorRow& a : l.anchors) {
            Json j = Json::object();
            j["id"] = a.id;
            const AnchorState st = a.stats->state.load(std::memory_order_relaxed);
            j["state"] = "down";
            for (const auto& [s, text] : kStates)
                if (s == st) j["state"] = text;
            j["scanning"] = a.scanning;
            j["advertising"] = a.advertising;
            j["connections"] = a.links;
            j["SlotsUsed"] = a.links;
            j["SlotsFree"] = a.slots ? Json(slotsFree(a)) : Json(nullptr);
            j["recoveries"] = get(a.stats->recoveries);
            j["records"] = get(a.stats->records);
            const int64_t last = a.stats->lastReport.load(std::memory_order_relaxed);
            j["lastReportAgeMs"] = last == 0 ? Json(nullptr) : Json(std::max<int64_t>(0, now - last) / 1'000'000);
            j["capture"] = a.capture ? captureJson(a.capture->status()) : Json(nullptr);
            as.push_back(std::move(j));
        }
        ls.push_back(std::move(line));
    }
    Json& ss = out["streams"] = Json::array();
    for (const StreamStats& s : streams)
        ss.push_back({{"name", s.name}, {"clients", s.clients}, {"sent", s.linesSent}, {"dropped", s.slowDropped}});
    return out;
}

Json statusJson(Server& svr) { return statusJson(svr, allStreamStats()); }

}  // namespace server
