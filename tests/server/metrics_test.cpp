#include "server/rest/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <sstream>

#include "ble/hci/socket/bus.h"

namespace server {
namespace {

using ble::hci::socket::AnchorState;
using testing::HasSubstr;
using testing::Not;

std::vector<std::string> linesOf(const std::string& page) {
    std::vector<std::string> out;
    std::istringstream in(page);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

constexpr uint64_t kPast32Bits = (uint64_t{1} << 32) + 1500;

// Two lines whose buses never connected: "line1" with ten anchors and a few
// figures set, and one whose name needs every escape.
struct Fixture {
    std::shared_ptr<Server> svr = NewServer();
    std::shared_ptr<ble::hci::socket::AnchorBus> bus = ble::hci::socket::NewAnchorBus("line1", "127.0.0.1:1", 10);
    const std::string odd = "b\"x\\y\nz";
    std::vector<StreamStats> streams{{"scan", 2, 1500, 1, 0}, {"error", 0, 7, 0, 4}};

    Fixture() {
        svr->lineEntries["line1"].bus = bus;
        svr->lineEntries["line1"].anchors[0].scanCancel = [] {};
        svr->lineEntries["line1"].anchors[9].advCancel = [] {};
        svr->lineEntries[odd].bus = ble::hci::socket::NewAnchorBus(odd, "127.0.0.1:1", 1);
        bus->Stats().losses = 2;
        bus->Stats().reconnects = 1;
        auto& a = bus->Stats(1);
        a.frames = 70;
        a.reports = 50;
        a.records = 49;
        a.payloadDrops = 3;
        a.stallDrops = 8;
        a.badPackets = 4;
        a.cmdTimeouts = 5;
        a.recoveries = 6;
        a.state = AnchorState::Ready;
        a.lastReport = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           (std::chrono::steady_clock::now() - std::chrono::milliseconds(1500)).time_since_epoch())
                           .count();
        bus->Stats(10).state = AnchorState::Recovering;
        // Counters run past 32 bits on a 32-bit board too.
        streams[0].linesSent = kPast32Bits;
        a.frames = kPast32Bits;
    }
};

TEST(Metrics, FiguresOfLinesAnchorsAndStreams) {
    Fixture f;
    const std::string page = renderMetrics(*f.svr, f.streams);
    const std::string l1 = "line=\"line1\"", a1 = l1 + ",anchor=\"line1-01\"", a10 = l1 + ",anchor=\"line1-10\"";
    for (const std::string& want : std::vector<std::string>{
             "tavik_line_connected{" + l1 + "} 0",
             "tavik_line_losses_total{" + l1 + "} 2",
             "tavik_line_reconnects_total{" + l1 + "} 1",
             "tavik_anchor_state{" + a1 + ",state=\"down\"} 0",
             "tavik_anchor_state{" + a1 + ",state=\"ready\"} 1",
             "tavik_anchor_state{" + a10 + ",state=\"recovering\"} 1",
             "tavik_anchor_state{" + a10 + ",state=\"ready\"} 0",
             "tavik_anchor_state{" + l1 + ",anchor=\"line1-05\",state=\"down\"} 1",
             "tavik_anchor_scanning{" + a1 + "} 1",
             "tavik_anchor_scanning{" + a10 + "} 0",
             "tavik_anchor_advertising{" + a1 + "} 0",
             "tavik_anchor_advertising{" + a10 + "} 1",
             "tavik_anchor_frames_total{" + a1 + "} 4294968796",
             "tavik_anchor_reports_total{" + a1 + "} 50",
             "tavik_anchor_records_total{" + a1 + "} 49",
             "tavik_anchor_dropped_total{" + a1 + ",queue=\"payload\"} 3",
             "tavik_anchor_stall_dropped_total{" + a1 + "} 8",
             "tavik_anchor_bad_packets_total{" + a1 + "} 4",
             "tavik_anchor_command_timeouts_total{" + a1 + "} 5",
             "tavik_anchor_recoveries_total{" + a1 + "} 6",
             "tavik_anchor_frames_total{" + a10 + "} 0",
             "tavik_stream_clients{stream=\"scan\"} 2",
             "tavik_stream_lines_sent_total{stream=\"scan\"} 4294968796",
             "tavik_stream_clients_dropped_total{stream=\"scan\"} 1",
             "tavik_stream_connections_refused_total{stream=\"error\"} 4",
         })
        EXPECT_THAT(page, HasSubstr("\n" + want + "\n"));

    // Anchors 1 to the line's count, no further.
    EXPECT_THAT(page, Not(HasSubstr("line1-11")));
    EXPECT_THAT(page, Not(HasSubstr("line1-00")));
    // The age only for an anchor that had a report, in seconds with three decimals.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        page, m, std::regex("\ntavik_anchor_last_report_age_seconds\\{" + a1 + "\\} ([0-9]+\\.[0-9]{3})\n")))
        << page;
    const double age = std::stod(m[1]);
    EXPECT_GE(age, 1.5);
    EXPECT_LT(age, 600);
    EXPECT_EQ(page.find("tavik_anchor_last_report_age_seconds{" + a10), std::string::npos);

    // Lines by name: the odd one ("b...") first.
    EXPECT_LT(page.find("tavik_line_connected{line=\"b"), page.find("tavik_line_connected{" + l1));
}

TEST(Metrics, LabelValuesAreEscaped) {
    Fixture f;
    const std::string page = renderMetrics(*f.svr, f.streams);
    EXPECT_THAT(page, HasSubstr("\ntavik_line_connected{line=\"b\\\"x\\\\y\\nz\"} 0\n"));
    EXPECT_THAT(page, HasSubstr("\ntavik_anchor_scanning{line=\"b\\\"x\\\\y\\nz\",anchor=\"b\\\"x\\\\y\\nz-01\"} 0\n"));
    EXPECT_EQ(escapeLabel("plain-1"), "plain-1");
}

// Each family: HELP and TYPE once, then its samples together; every line
// is one of the three forms.
TEST(Metrics, EachFamilyOnceWithItsSamplesTogether) {
    const std::vector<std::pair<std::string, std::string>> families = {
        {"tavik_line_connected", "gauge"},
        {"tavik_line_losses_total", "counter"},
        {"tavik_line_reconnects_total", "counter"},
        {"tavik_anchor_state", "gauge"},
        {"tavik_anchor_scanning", "gauge"},
        {"tavik_anchor_advertising", "gauge"},
        {"tavik_anchor_connections", "gauge"},
        {"tavik_anchor_connection_slots_used", "gauge"},
        {"tavik_anchor_connection_slots_free", "gauge"},
        {"tavik_anchor_acl_buffers_in_use", "gauge"},
        {"tavik_anchor_frames_total", "counter"},
        {"tavik_anchor_reports_total", "counter"},
        {"tavik_anchor_records_total", "counter"},
        {"tavik_anchor_dropped_total", "counter"},
        {"tavik_anchor_stall_dropped_total", "counter"},
        {"tavik_anchor_bad_packets_total", "counter"},
        {"tavik_anchor_command_timeouts_total", "counter"},
        {"tavik_anchor_recoveries_total", "counter"},
        {"tavik_anchor_answers_dropped_total", "counter"},
        {"tavik_anchor_last_report_age_seconds", "gauge"},
        {"tavik_stream_clients", "gauge"},
        {"tavik_stream_lines_sent_total", "counter"},
        {"tavik_stream_clients_dropped_total", "counter"},
        {"tavik_stream_connections_refused_total", "counter"},
        {"tavik_mqtt_connected", "gauge"},
        {"tavik_mqtt_published_total", "counter"},
        {"tavik_mqtt_dropped_total", "counter"},
        {"tavik_mqtt_queued", "gauge"},
        {"tavik_nodes", "gauge"},
        {"tavik_nodes_forgotten_total", "counter"},
    };
    Fixture f;
    const std::string page = renderMetrics(*f.svr, f.streams);
    ASSERT_FALSE(page.empty());
    EXPECT_EQ(page.back(), '\n');
    const std::regex help("# HELP ([a-z_]+) [^\n]+"), type("# TYPE ([a-z_]+) (gauge|counter)"),
        sample(R"(([a-z_]+)(\{([a-z]+="([^"\\]|\\.)*")(,[a-z]+="([^"\\]|\\.)*")*\})? [0-9]+(\.[0-9]+)?)");
    std::vector<std::pair<std::string, std::string>> seen;
    std::map<std::string, int> samples;
    std::string current;
    for (const std::string& l : linesOf(page)) {
        std::smatch m;
        if (std::regex_match(l, m, help)) {
            current = m[1];
            continue;
        }
        if (std::regex_match(l, m, type)) {
            EXPECT_EQ(m[1], current) << "TYPE without its HELP: " << l;
            seen.emplace_back(m[1], m[2]);
            continue;
        }
        ASSERT_TRUE(std::regex_match(l, m, sample)) << "not a sample: " << l;
        EXPECT_EQ(m[1], current) << "sample outside its family: " << l;
        ++samples[m[1]];
    }
    EXPECT_EQ(seen, families);
    // Two lines; eleven anchors, five states each; two streams.
    EXPECT_EQ(samples["tavik_line_connected"], 2);
    EXPECT_EQ(samples["tavik_anchor_state"], 55);
    EXPECT_EQ(samples["tavik_anchor_frames_total"], 11);
    EXPECT_EQ(samples["tavik_anchor_last_report_age_seconds"], 1);
    EXPECT_EQ(samples["tavik_stream_lines_sent_total"], 2);
    EXPECT_EQ(samples["tavik_mqtt_dropped_total"], 1);  // one process-wide sample, with no publisher too
}

}  // namespace
}  // namespace server
