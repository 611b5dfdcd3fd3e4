#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/scan/scanevents.h"
#include "server/state/server.h"

namespace server {
namespace {

ScanItem item(std::string anchor, std::string mac, std::string name, int rssi) {
    ScanItem i;
    i.anchorID = std::move(anchor);
    i.mac = std::move(mac);
    i.nameLower = std::move(name);
    i.rssi = rssi;
    return i;
}

ScanFilter parsed(std::string_view query) {
    auto f = ScanFilter::parse(query);
    EXPECT_TRUE(f) << query << ": " << f.error().text();
    return f ? *f : ScanFilter{};
}

// Each filter at its edges: the RSSI minimum lets its own value through,
// anchors match in both written forms, a MAC matches by its start.
TEST(ScanFilter, EdgesOfEachFilter) {
    struct Case {
        const char* query;
        ScanItem item;
        bool pass;
    };
    const Case cases[] = {
        {"", item("line1-01", "d3:9a:de:eb:21:f7", "tag", -127), true},
        {"rssi=-70", item("line1-01", "d3:9a", "", -70), true},
        {"rssi=-70", item("line1-01", "d3:9a", "", -71), false},
        {"rssi=-70", item("line1-01", "d3:9a", "", -69), true},
        {"rssi=%2B5", item("line1-01", "d3:9a", "", 5), true},
        {"rssi=5", item("line1-01", "d3:9a", "", 4), false},
        {"rssi=-127", item("line1-01", "d3:9a", "", -127), true},
        {"rssi=127", item("line1-01", "d3:9a", "", 127), true},
        {"rssi=127", item("line1-01", "d3:9a", "", 126), false},
        {"anchor=line1-9", item("line1-09", "d3:9a", "", 0), true},
        {"anchor=line1-09", item("line1-09", "d3:9a", "", 0), true},
        {"anchor=LINE1-09", item("line1-09", "d3:9a", "", 0), true},
        {"anchor=line1-9", item("line1-19", "d3:9a", "", 0), false},
        {"anchor=line1-1", item("line1-01", "d3:9a", "", 0), true},
        {"anchor=line1-1", item("line1-10", "d3:9a", "", 0), false},
        {"anchor=line1-10", item("line1-10", "d3:9a", "", 0), true},
        {"anchor=line1-20", item("line1-20", "d3:9a", "", 0), true},
        {"anchor=line1-2,line1-20", item("line1-20", "d3:9a", "", 0), true},
        {"anchor=line1-2&anchor=line2-20", item("line1-20", "d3:9a", "", 0), false},
        {"anchor=line1-2&anchor=line2-20", item("line2-20", "d3:9a", "", 0), true},
        {"mac=D3:9A", item("line1-01", "d3:9a:de:eb:21:f7", "", 0), true},
        {"mac=d3:9a:de:eb:21:f7", item("line1-01", "d3:9a:de:eb:21:f7", "", 0), true},
        {"mac=d3:9a:de:eb:21:f8", item("line1-01", "d3:9a:de:eb:21:f7", "", 0), false},
        {"mac=9a", item("line1-01", "d3:9a:de:eb:21:f7", "", 0), false},
        {"mac=d3:9", item("line1-01", "d3:9a:de:eb:21:f7", "", 0), true},
        {"mac=aa,d3", item("line1-01", "d3:9a:de:eb:21:f7", "", 0), true},
        {"name=SOR", item("line1-01", "d3:9a", "sensor1", 0), true},
        {"name=sensor1", item("line1-01", "d3:9a", "sensor1", 0), true},
        {"name=sensor12", item("line1-01", "d3:9a", "sensor1", 0), false},
        {"name=x", item("line1-01", "d3:9a", "", 0), false},
        {"rssi=-60&name=tag", item("line1-01", "d3:9a", "tag", -61), false},
        {"rssi=-60&name=tag", item("line1-01", "d3:9a", "tag", -60), true},
        {"pretty&access_token=abc&rssi=-60", item("line1-01", "d3:9a", "", -60), true},
    };
    for (const auto& c : cases) EXPECT_EQ(passes(parsed(c.query), c.item), c.pass) << c.query << " / " << c.item.anchorID << " " << c.item.mac << " " << c.item.rssi;
}

// 16 records, 7 of them at exactly the threshold: all 7 and the stronger ones pass.
TEST(ScanFilter, RssiMinimumCountsTheThreshold) {
    const ScanFilter f = parsed("rssi=-80");
    int passed = 0;
    for (int i = 0; i < 16; ++i) passed += passes(f, item("line1-01", "d3:9a", "", i < 7 ? -80 : i < 12 ? -81 : -79));
    EXPECT_EQ(passed, 7 + 4);
}

TEST(ScanFilter, BadParametersNameTheirFault) {
    struct Case {
        const char* query;
        const char* error;
    };
    const Case cases[] = {
        {"rssi=-128", R"(parameter rssi: "-128" is not a whole number of dBm from -127 to 127)"},
        {"rssi=128", R"(parameter rssi: "128" is not a whole number of dBm from -127 to 127)"},
        {"rssi=", R"(parameter rssi: "" is not a whole number of dBm from -127 to 127)"},
        {"rssi=-70.5", R"(parameter rssi: "-70.5" is not a whole number of dBm from -127 to 127)"},
        {"rssi=-70&rssi=-60", "parameter rssi: given twice"},
        {"name=a&name=b", "parameter name: given twice"},
        {"anchor=line1-0", R"(parameter anchor: "line1-0" is not an anchor identifier like line1-03)"},
        {"anchor=line1-21", R"(parameter anchor: "line1-21" is not an anchor identifier like line1-03)"},
        {"anchor=line1-%2B3", R"(parameter anchor: "line1-+3" is not an anchor identifier like line1-03)"},
        {"anchor=line1", R"(parameter anchor: "line1" is not an anchor identifier like line1-03)"},
        {"anchor=-3", R"(parameter anchor: "-3" is not an anchor identifier like line1-03)"},
        {"mac=d3;9a", R"(parameter mac: "d3;9a" is not a MAC address or the start of one)"},
        {"mac=d39a", R"(parameter mac: "d39a" is not a MAC address or the start of one)"},
        {"mac=d3:9a:de:eb:21:f7:00", R"(parameter mac: "d3:9a:de:eb:21:f7:00" is not a MAC address or the start of one)"},
        {"interval=-1", R"(parameter interval: "-1" is not a number of ms from 0 to 86400000)"},
        {"interval=86400001", R"(parameter interval: "86400001" is not a number of ms from 0 to 86400000)"},
        {"color=red", R"(parameter "color" is not known; filters are mac, name, anchor, rssi, interval, policy, heartbeat)"},
        {"policy=some", R"(parameter policy: "some" is not every, changed or interval)"},
        {"policy=every&policy=every", "parameter policy: given twice"},
        {"policy=interval", "parameter policy: interval needs an interval above 0 ms"},
        {"policy=interval&interval=0", "parameter policy: interval needs an interval above 0 ms"},
        {"policy=changed&interval=100", "parameter interval: only with policy=interval"},
        {"policy=every&interval=100", "parameter interval: only with policy=interval"},
        {"heartbeat=5", "parameter heartbeat: only with policy=changed"},
        {"policy=interval&interval=5&heartbeat=5", "parameter heartbeat: only with policy=changed"},
        {"policy=changed&heartbeat=0", R"(parameter heartbeat: "0" is not a number of seconds from 1 to 86400)"},
        {"policy=changed&heartbeat=86401", R"(parameter heartbeat: "86401" is not a number of seconds from 1 to 86400)"},
        {"name=%zz", "parameter name: bad escape in the value"},
    };
    for (const auto& c : cases) {
        auto f = ScanFilter::parse(c.query);
        ASSERT_FALSE(f) << c.query;
        EXPECT_EQ(f.error().text(), c.error) << c.query;
    }
    EXPECT_EQ(parsed("interval=86400000").intervalMs, 86400000);
    // Policies: interval alone is the interval policy; changed has a heartbeat of a minute unless told.
    struct Pol {
        const char* query;
        Policy kind;
        int64_t intervalMs, heartbeatMs;
    };
    const Pol pols[] = {
        {"", Policy::Every, 0, 60'000},
        {"interval=0", Policy::Every, 0, 60'000},
        {"interval=250", Policy::Interval, 250, 60'000},
        {"policy=interval&interval=250", Policy::Interval, 250, 60'000},
        {"policy=every&interval=0", Policy::Every, 0, 60'000},
        {"policy=changed", Policy::Changed, 0, 60'000},
        {"heartbeat=1&policy=changed", Policy::Changed, 0, 1000},
        {"policy=changed&heartbeat=86400", Policy::Changed, 0, 86'400'000},
    };
    for (const Pol& p : pols) {
        const PublishPolicy got = parsed(p.query).policy;
        EXPECT_EQ(got.kind, p.kind) << p.query;
        EXPECT_EQ(got.intervalMs, p.intervalMs) << p.query;
        EXPECT_EQ(got.heartbeatMs, p.heartbeatMs) << p.query;
    }
    EXPECT_EQ(parsed("anchor=line1-1,Line1-9,line1-10,line1-20").anchors,
              (std::vector<std::string>{"line1-01", "line1-09", "line1-10", "line1-20"}));
}

}  // namespace
}  // namespace server
