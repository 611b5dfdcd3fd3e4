#include <gtest/gtest.h>

#include "server/state/records.h"
#include "server/state/records_text.h"
#include "server/state/server.h"

namespace server {
namespace {

TEST(RecordsJson, KeysInFieldOrder) {
    EXPECT_EQ(toJson(Router{"r1", "far away", true, "10.0.0.2:50051"}).dump(),
              R"({"Name":"r1","description":"far away","enabled":true,"url":"10.0.0.2:50051"})");

    Line l;
    l.Name = "line1";
    l.Anchors = 3;
    l.Url = "localhost:3001";
    l.Scan = true;
    EXPECT_EQ(toJson(l).dump(),
              R"({"Name":"line1","advertise":false,"anchors":3,"description":"","enabled":false,"scan":true,)"
              R"("udp":false,"url":"localhost:3001"})");

    Mqtt m{true, "pw", 1883, 1, "BLE", "broker", "me"};
    EXPECT_EQ(toJson(m).dump(),
              R"({"enabled":true,"passwd":"pw","port":1883,"qos":1,"topic":"BLE","url":"broker","user":"me"})");
    EXPECT_EQ(toJson(Error{400, "line9 doesn't exist"}).dump(), R"({"code":400,"message":"line9 doesn't exist"})");
}

TEST(RecordsJson, AbsentOptionalFieldsAreLeftOut) {
    EXPECT_EQ(toJson(Anchor{}).dump(), R"({"AnchorID":null})");
    EXPECT_EQ(toJson(AnchorData{"line1-3", {}, {}}).dump(), R"({"AnchorID":"line1-3"})");
    Node bare;
    bare.MAC = "d3:9a:de:eb:21:f7";
    EXPECT_EQ(toJson(bare).dump(), R"({"MAC":"d3:9a:de:eb:21:f7"})");

    // A line that carries a stored anchor list writes it between advertise and anchors.
    Line l;
    l.Name = "l";
    l.Anchor = std::vector<Anchor>{Anchor{7, true, {}, "hall", {}, {}, {}, {}, "1.2"}};
    EXPECT_EQ(toJson(l).dump(),
              R"({"Name":"l","advertise":false,"anchor":[{"AnchorID":7,"Broadcasting":true,"Location":"hall",)"
              R"("Version":"1.2"}],"anchors":0,"description":"","enabled":false,"scan":false,"udp":false,"url":""})");
}

TEST(RecordsJson, FullNodeHasAllKeysAnd64BitTimes) {
    const int64_t t = 1'700'000'000'123;  // beyond 32 bits
    Node n;
    n.AnchorList = std::vector<AnchorData>(5, AnchorData{"line1-3", -67, t});
    n.Connectable = true;
    n.LastAnchor = "line1-3";
    n.LastTime = t;
    n.MAC = "d3:9a:de:eb:21:f7";
    n.ManufactorData = "4c00";
    n.Name = "";
    n.ServiceData = ",[{31383066 64}]";
    n.Services = "[180f]";
    std::string sighting = R"({"AnchorID":"line1-3","RSSI":-67,"Timestamp":1700000000123})";
    EXPECT_EQ(toJson(n).dump(),
              R"({"AnchorList":[)" + sighting + "," + sighting + "," + sighting + "," + sighting + "," + sighting +
                  R"(],"Connectable":true,"LastAnchor":"line1-3","LastTime":1700000000123,"MAC":"d3:9a:de:eb:21:f7",)"
                  R"("ManufactorData":"4c00","Name":"","ServiceData":",[{31383066 64}]","Services":"[180f]"})");

    Anchor a;
    a.AnchorID = "line1-1";
    a.NodeMap = std::map<std::string, AnchorData>{{"b", {"line1-1", -1, t}}, {"a", {"line1-1", {}, {}}}};
    EXPECT_EQ(toJson(a).dump(),
              R"({"AnchorID":"line1-1","NodeMap":{"a":{"AnchorID":"line1-1"},)"
              R"("b":{"AnchorID":"line1-1","RSSI":-1,"Timestamp":1700000000123}}})");
}

TEST(RecordsJson, ParseRoundTrips) {
    Node n;
    n.AnchorList = std::vector<AnchorData>{{"line1-3", -67, 1'700'000'000'123}};
    n.MAC = "d3:9a:de:eb:21:f7";
    n.Name = "Tag";
    auto back = nodeFromJson(toJson(n));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, n);

    Line l;
    l.Name = "line2";
    l.Anchors = 20;
    l.Udp = true;
    Anchor a;
    a.AnchorID = Json{{"x", 1}};
    a.NodeMap = std::map<std::string, AnchorData>{{"k", {"line2-1", 3, {}}}};
    l.Anchor = std::vector<Anchor>{a};
    auto lb = parseJson<Line>(toJson(l).dump());
    ASSERT_TRUE(lb) << lb.error().text();
    EXPECT_EQ(*lb, l);

    auto mb = parseJson<Mqtt>(R"({"ENABLED":true,"Port":1884,"unknown":[1,2]})");
    ASSERT_TRUE(mb) << mb.error().text();
    EXPECT_TRUE(mb->Enabled);
    EXPECT_EQ(mb->Port, 1884);
    EXPECT_EQ(mb->Topic, "");
}

TEST(RecordsJson, ParseErrorsNameTheKey) {
    struct Case {
        const char* text;
        const char* want;
    };
    const Case cases[] = {
        {R"({"anchors":"3"})", R"("anchors": want integer, got text)"},
        {R"({"anchors":3.5})", R"("anchors": want integer, got number)"},
        {R"({"anchors":4294967296})", R"("anchors": integer out of range)"},
        {R"({"enabled":1})", R"("enabled": want boolean, got integer)"},
        {R"({"url":{}})", R"("url": want text, got object)"},
        {R"({"anchor":{}})", R"("anchor": want list, got object)"},
        {R"({"anchor":[{"AnchorID":1},{"MAC":5}]})", R"("anchor[1]": "MAC": want text, got integer)"},
        {R"([1,2])", "want object, got list"},
        {R"({"Name":)", "invalid JSON"},
    };
    for (const auto& c : cases) {
        auto r = parseJson<Line>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().text(), c.want) << c.text;
    }
    auto n = parseJson<Node>(R"({"LastTime":-1,"AnchorList":[{"Timestamp":"x"}]})");
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().text(), R"("AnchorList[0]": "Timestamp": want integer, got text)");
}

// The texts written straight into a buffer are the JSON library's own, for
// every shape of field: absent, empty, escaped, not UTF-8, extreme numbers.
TEST(RecordsText, SameAsTheJsonLibrary) {
    auto same = [](const auto& rec, const char* what) {
        std::string out = "x";
        appendJson(out, rec);
        EXPECT_EQ(out, "x" + toJson(rec).dump(-1, ' ', false, Json::error_handler_t::replace)) << what;
    };
    const std::string odd[] = {"",       "plain",        "caf\xC3\xA9",  "A\xFF" "B",      "\xC3",
                               "q\"b\\", "c\n\t\x01\x1f", "del\x7F", "\xF0\x9F\x98\x80", "\xE2\x82"};
    for (const auto& t : odd) {
        Node n;
        n.MAC = t;
        same(n, "MAC only");
        n.Name = t;
        n.ManufactorData = "4c00";
        n.ServiceData = ",[]";
        n.Services = t;
        n.LastAnchor = "line1-3";
        n.Connectable = false;
        n.LastTime = INT64_MIN;
        n.AnchorList.emplace();
        same(n, "empty sighting list");
        n.AnchorList->push_back({t, -128, INT64_MAX});
        n.AnchorList->push_back({Json(), {}, 0});
        n.AnchorList->push_back({Json{{"k", t}, {"n", 1.5}}, 127, {}});
        n.AnchorList->push_back({7, {}, -1});
        same(n, "full node");

        same(Router{t, t, true, t}, "router");
        Line l;
        l.Name = t;
        l.Description = t;
        l.Anchors = INT32_MIN;
        same(l, "line");
        l.Anchor.emplace();
        same(l, "line with an empty anchor list");
        Anchor a;
        a.AnchorID = t;
        a.MAC = t;
        a.NodeMap = std::map<std::string, AnchorData>{{t, AnchorData{t, 1, 2}}};
        l.Anchor->push_back(a);
        l.Anchor->push_back(Anchor{});
        same(l, "line with anchors");
    }
}

TEST(NewServer, EmptyTablesAndDefaultMqtt) {
    auto s = NewServer();
    EXPECT_TRUE(s->Routers.empty());
    EXPECT_TRUE(s->Lines.empty());
    EXPECT_TRUE(s->Anchors.empty());
    EXPECT_TRUE(s->Nodes.empty());
    EXPECT_TRUE(s->lineEntries.empty());
    ASSERT_TRUE(s->Mqtt);
    EXPECT_EQ(toJson(*s->Mqtt).dump(),
              R"({"enabled":false,"passwd":"","port":1883,"qos":0,"topic":"BLE","url":"localhost","user":""})");
}

}  // namespace
}  // namespace server
