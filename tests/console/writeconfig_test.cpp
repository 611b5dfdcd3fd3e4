#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "decode/decode.h"
#include "writeconfig.h"

namespace gateway {
namespace {

namespace fs = std::filesystem;

const char* kFile = R"(
server:
  httpport: 8081
Routers:
  North: {url: "localhost:50052", enabled: true, description: hall}
  off: {enabled: false}
Lines:
  Line1: {url: "127.0.0.1:4000", enabled: true, anchors: 3, scan: true}
  line2: {enabled: false, description: "true"}
)";

struct Started {
    std::shared_ptr<server::Server> svr = server::NewServer();
    CommandLine cl;
    SavedConfig saved;
};

Started start(const std::string& yaml, std::set<std::string> given = {}) {
    Started s;
    s.cl.given = std::move(given);
    auto root = parseConfig(yaml);
    EXPECT_TRUE(root) << root.error().text();
    base::Error err = applyConfig(*root, *s.svr, s.cl);
    EXPECT_FALSE(err) << err.text();
    s.saved = savedConfig(s.cl.values, *root);
    return s;
}

std::string readFile(const fs::path& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(ConfigDocument, StartsTheGatewayAgainWithTheFilesLinesEvenAfterTheyChanged) {
    Started s = start(kFile, {"scanport"});
    s.cl.values.scanport = 4000;  // as if given on the command line
    s.saved.options.scanport = 4000;
    // Lines changed after start-up (as the REST routes do) are not what is written.
    s.svr->Lines.clear();
    auto n = std::make_shared<server::Node>();
    n->MAC = "d3:9a:de:eb:21:f7";
    n->LastTime = 1700000000123;
    n->Name = "Thermo";
    n->AnchorList = std::vector<server::AnchorData>{{"line1-1", -60, 1700000000123}, {"line1-2", std::nullopt, std::nullopt}};
    s.svr->Nodes[n->MAC] = n;

    std::string doc = configDocument(s.saved, *s.svr);
    Started again = start(doc);
    ASSERT_EQ(again.svr->Lines.size(), 1u);
    EXPECT_EQ(server::toJson(*again.svr->Lines.at("line1")).dump(),
              R"({"Name":"line1","advertise":false,"anchors":3,"description":"","enabled":true,"scan":true,)"
              R"("udp":false,"url":"127.0.0.1:4000"})");
    ASSERT_EQ(again.svr->Routers.size(), 1u);
    EXPECT_EQ(*again.svr->Routers.at("north"), (server::Router{"north", "hall", true, "localhost:50052"}));
    EXPECT_EQ(again.cl.values.httpport, 8081);
    EXPECT_EQ(again.cl.values.scanport, 4000);
    EXPECT_EQ(again.cl.values.grpcport, 50051);

    auto root = YAML::Load(doc);
    // Keys sorted at every level; a quoted text stays a text.
    std::vector<std::string> top;
    for (const auto& kv : root) top.push_back(kv.first.Scalar());
    EXPECT_EQ(top, (std::vector<std::string>{"anchors", "cfgpath", "lines", "mqtt", "nodes", "routers", "server"}));
    EXPECT_NE(doc.find("description: \"true\""), std::string::npos) << doc;
    std::vector<std::string> srv;
    for (const auto& kv : root["server"]) srv.push_back(kv.first.Scalar());
    EXPECT_EQ(srv, (std::vector<std::string>{"errorport", "grpcport", "httpport", "jwt", "scanport", "verbose"}));
    EXPECT_EQ(root["anchors"].size(), 0u);
    EXPECT_EQ(root["cfgpath"].Scalar(), ".");
    // A record: its lower-case field names in field order, absent values null.
    const YAML::Node rec = root["nodes"]["d3:9a:de:eb:21:f7"];
    std::vector<std::string> fields;
    for (const auto& kv : rec) fields.push_back(kv.first.Scalar());
    EXPECT_EQ(fields, (std::vector<std::string>{"anchorlist", "connectable", "lastanchor", "lasttime", "mac",
                                                "manufactordata", "name", "servicedata", "services"}));
    EXPECT_TRUE(rec["connectable"].IsNull());
    EXPECT_EQ(rec["lasttime"].as<int64_t>(), 1700000000123);
    EXPECT_EQ(rec["anchorlist"][0]["anchorid"].Scalar(), "line1-1");
    EXPECT_EQ(rec["anchorlist"][0]["rssi"].as<int>(), -60);
    EXPECT_TRUE(rec["anchorlist"][1]["rssi"].IsNull());
    EXPECT_TRUE(rec["anchorlist"][1]["timestamp"].IsNull());
}

TEST(ConfigDocument, WithoutALinesSectionTheLineTableIsWrittenAndReadsBack) {
    Started s = start("server: {grpcport: 50099}\n");
    auto l = std::make_shared<server::Line>();
    l->Name = "line7";
    l->Url = "bridge:1";
    l->Anchors = 20;
    l->Enabled = true;
    l->Udp = true;
    s.svr->Lines["line7"] = l;

    std::string doc = configDocument(s.saved, *s.svr);
    auto root = YAML::Load(doc);
    std::vector<std::string> fields;
    for (const auto& kv : root["lines"]["line7"]) fields.push_back(kv.first.Scalar());
    EXPECT_EQ(fields, (std::vector<std::string>{"name", "advertise", "anchor", "anchors", "description", "enabled",
                                                "scan", "udp", "url"}));
    EXPECT_EQ(root["routers"].size(), 0u);

    // Read back without complaints about the record's own keys.
    Started again;
    auto parsed = parseConfig(doc);
    ASSERT_TRUE(parsed);
    std::vector<std::string> warnings;
    ASSERT_FALSE(applyConfig(*parsed, *again.svr, again.cl, &warnings, "f.yaml"));
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    ASSERT_EQ(again.svr->Lines.count("line7"), 1u);
    EXPECT_EQ(*again.svr->Lines.at("line7"), *l);
    EXPECT_EQ(again.cl.values.grpcport, 50099);
}

TEST(ConfigDocument, MqttSettingsReadBackAsTheyRanWithThePasswordAsGiven) {
    Started s = start(R"(
Mqtt:
  enabled: true
  url: mqtts://127.0.0.1
  port: 8884
  qos: 1
  topic: site/a
  user: gw
  passwd: "x: y #z"
  clientid: gw-7
  cleansession: false
  cafile: /etc/ca.pem
  certfile: c.pem
  keyfile: k.pem
  verifyname: false
  retain: false
  nodes: true
  statsinterval: 5
)");
    const server::Mqtt want{true, "x: y #z", 8884, 1, "site/a", "mqtts://127.0.0.1", "gw"};
    ASSERT_TRUE(s.svr->Mqtt);
    EXPECT_EQ(*s.svr->Mqtt, want);
    EXPECT_EQ(s.svr->MqttInFile, want);
    // Changed as PUT /Mqtt does: the document holds the running settings.
    server::Mqtt running = want;
    running.Passwd = "true";
    running.Topic = "other";
    s.svr->Mqtt = std::make_shared<server::Mqtt>(running);
    server::Mqtt written;
    std::string doc = configDocument(s.saved, *s.svr, &written);
    EXPECT_EQ(written, running);
    EXPECT_EQ(configFileMode(s.saved, written), 0600u);

    Started again;
    auto parsed = parseConfig(doc);
    ASSERT_TRUE(parsed);
    std::vector<std::string> warnings;
    ASSERT_FALSE(applyConfig(*parsed, *again.svr, again.cl, &warnings, "f.yaml"));
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    EXPECT_EQ(*again.svr->Mqtt, running);
    EXPECT_EQ(again.cl.values.mqtt, s.cl.values.mqtt);
    EXPECT_EQ(again.cl.values.mqtt.clientId, "gw-7");
    EXPECT_FALSE(again.cl.values.mqtt.cleanSession);
    EXPECT_FALSE(again.cl.values.mqtt.verifyName);
    EXPECT_TRUE(again.cl.values.mqttnodes);
    EXPECT_EQ(again.cl.values.mqtt.statsInterval, 5);
}

TEST(ConfigDocument, BadMqttSettingsAreErrorsAndAMissingSectionKeepsTheDefaults) {
    Started none = start("server: {grpcport: 50099}\n");
    EXPECT_FALSE(none.svr->Mqtt->Enabled);
    EXPECT_EQ(none.svr->Mqtt->Port, 1883);
    EXPECT_EQ(none.svr->MqttInFile, *none.svr->Mqtt);
    EXPECT_EQ(configFileMode(none.saved, *none.svr->Mqtt), 0644u);

    const std::pair<const char*, const char*> cases[] = {
        {"mqtt: {qos: 3}", "\"qos\" must be 0, 1 or 2"},
        {"mqtt: {port: 0}", "port from 1 to 65535"},
        {"mqtt: {certfile: c.pem}", "\"certfile\" and \"keyfile\" go together"},
        {"mqtt: {statsinterval: -1}", "\"statsinterval\" must be 0 (never) or more seconds, got -1"},
        {"mqtt: {enabled: maybe}", "\"enabled\" is not a boolean"},
        {"mqtt: [1]", "\"mqtt\" is not a mapping"},
    };
    for (const auto& [yaml, want] : cases) {
        Started s;
        auto root = parseConfig(yaml);
        ASSERT_TRUE(root);
        base::Error err = applyConfig(*root, *s.svr, s.cl);
        EXPECT_NE(err.text().find(want), std::string::npos) << yaml << ": " << err.text();
        EXPECT_FALSE(s.svr->Mqtt->Enabled) << yaml;
    }
}

TEST(ConfigDocument, KeepsTheBTHomeKeysAndIsThenTheOwnersOnly) {
    const char* key = "231d39c1d7cc1ab1aee224cd096db932";
    Started s = start(fmt::format("bthome:\n  \"54:48:E6:8F:80:A5\": {}\n", key));
    EXPECT_EQ(configFileMode(s.saved), 0600u);
    EXPECT_EQ(configFileMode(start("server: {grpcport: 50099}\n").saved), 0644u);

    decode::setKeys({});
    Started again;
    auto parsed = parseConfig(configDocument(s.saved, *s.svr));
    ASSERT_TRUE(parsed);
    ASSERT_FALSE(applyConfig(*parsed, *again.svr, again.cl));
    auto k = decode::keyFor(*decode::parseMac("54:48:e6:8f:80:a5"));
    ASSERT_TRUE(k);
    EXPECT_EQ(*k, *decode::parseKey(key));
}

class WriteConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / fmt::format("writeconfig-{}-{}", ::getpid(), counter++);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::size_t entries() const { return std::distance(fs::directory_iterator(dir), fs::directory_iterator()); }

    static inline int counter = 0;
    fs::path dir;
};

TEST_F(WriteConfigFile, ReplacesTheFileReadableByAll) {
    fs::path p = dir / "Tavik-Server.yaml";
    std::ofstream(p) << "old\n";
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
    mode_t old = ::umask(077);
    base::Error err = writeConfigFile(p, "new: 1\n");
    ::umask(old);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(readFile(p), "new: 1\n");
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(entries(), 1u);  // no temporary file left
}

TEST_F(WriteConfigFile, AFailedWriteLeavesTheOldFileAndNamesPathAndReason) {
    fs::path p = dir / "Tavik-Server.yaml";
    const std::string old(100, 'x');
    std::ofstream(p) << old;
    // A file size limit makes the write fail half-way (even for root).
    auto prev = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    base::Error err = writeConfigFile(p, std::string(4096, 'y'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, prev);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), fmt::format("can't write {}: write: file too large", p.string()));
    EXPECT_EQ(readFile(p), old);
    EXPECT_EQ(entries(), 1u);

    // A directory that is not there.
    fs::path missing = dir / "gone" / "Tavik-Server.yaml";
    err = writeConfigFile(missing, "x: 1\n");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(),
              fmt::format("can't write {}: create a temporary file: no such file or directory", missing.string()));
}

}  // namespace
}  // namespace gateway
