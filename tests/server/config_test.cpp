#include <gtest/gtest.h>

#include "config.h"
#include "decode/decode.h"

namespace gateway {
namespace {

// Holds what applyConfig writes into, so that a test can inspect it after load has returned. A new
// one starts with the server from NewServer and the default option values, which makes it the
// baseline for the checks on defaults.
struct Loaded {
    std::shared_ptr<server::Server> svr = server::NewServer();
    CommandLine cl;
    base::Error err;
};

Loaded load(const std::string& yaml, std::set<std::string> given = {}) {
    Loaded l;
    l.cl.given = std::move(given);
    auto root = parseConfig(yaml);
    // After a parse error there is no tree to apply, so the server and the option values stay as
    // they were created.
    if (!root) {
        l.err = root.error();
        return l;
    }
    l.err = applyConfig(*root, *l.svr, l.cl);
    return l;
}

TEST(Config, LinesTakeDefaultsAndOnlyEnabledOnesAreKept) {
    // Section, entry and key names mix upper and lower case on purpose: `LINE3` must come out as
    // `line3` and `URL` must fill the url. Line2 has no `enabled` key, which counts as false, so
    // it is dropped although it has a url. `yes` reads as true.
    auto l = load(R"(
Lines:
  Line1:
    enabled: true
  Line2:
    url: far:1
  LINE3:
    Enabled: yes
    URL: bridge:4000
    Description: hall
    Anchors: 20
    Scan: true
    Advertise: true
    UDP: true
)");
    ASSERT_FALSE(l.err) << l.err.text();
    ASSERT_EQ(l.svr->Lines.size(), 2u);
    // The map's operator[] would insert a null pointer for a missing name and the next check would
    // dereference it, so a failed lookup has to end the test here.
    ASSERT_TRUE(l.svr->Lines.count("line1"));
    // The whole JSON text is compared, so a changed default or an added field fails here. Line1
    // set only `enabled`; its 1 anchor and localhost:3001 are defaults.
    EXPECT_EQ(server::toJson(*l.svr->Lines["line1"]).dump(),
              R"({"Name":"line1","advertise":false,"anchors":1,"description":"","enabled":true,"scan":false,)"
              R"("udp":false,"url":"localhost:3001"})");
    ASSERT_TRUE(l.svr->Lines.count("line3"));
    EXPECT_EQ(server::toJson(*l.svr->Lines["line3"]).dump(),
              R"({"Name":"line3","advertise":true,"anchors":20,"description":"hall","enabled":true,"scan":true,)"
              R"("udp":true,"url":"bridge:4000"})");
}

TEST(Config, RoutersTakeDefaultsAndOnlyEnabledOnesAreKept) {
    // `r3:` has a null value, which is accepted like an empty mapping: the router is not enabled
    // and is dropped without an error. With r2 switched off, r1 and r4 remain.
    auto l = load(R"(
routers:
  R1: {enabled: true}
  r2: {enabled: false, url: "x:1"}
  r3:
  R4: {enabled: true, url: "10.0.0.9:50052", description: north}
)");
    ASSERT_FALSE(l.err) << l.err.text();
    ASSERT_EQ(l.svr->Routers.size(), 2u);
    EXPECT_EQ(*l.svr->Routers["r1"], (server::Router{"r1", "", true, "localhost:50051"}));
    EXPECT_EQ(*l.svr->Routers["r4"], (server::Router{"r4", "north", true, "10.0.0.9:50052"}));
}

TEST(Config, ServerSectionFillsWhatTheCommandLineLeftOpen) {
    // Nothing is marked as given, so the four values in the file are taken. The two ports it
    // leaves out keep their defaults, 50051 and 3001.
    auto l = load("server:\n  scanport: 4000\n  HTTPPort: 9000\n  verbose: false\n  jwt: true\n");
    ASSERT_FALSE(l.err) << l.err.text();
    EXPECT_EQ(l.cl.values.scanport, 4000);
    EXPECT_EQ(l.cl.values.httpport, 9000);
    EXPECT_EQ(l.cl.values.grpcport, 50051);
    EXPECT_EQ(l.cl.values.errorport, 3001);
    EXPECT_FALSE(l.cl.values.verbose);
    EXPECT_TRUE(l.cl.values.jwt);

    // Values given on the command line are already in place and stay.
    Loaded g;
    g.cl.values.scanport = 5000;
    g.cl.values.verbose = true;
    // A value alone does not tell whether it came from the command line or is a default; the names
    // in `given` do. So scanport stays 5000 against the file's 4000, while errorport, not named
    // here, takes 4001.
    g.cl.given = {"scanport", "verbose"};
    auto root = parseConfig("server:\n  scanport: 4000\n  verbose: false\n  errorport: 4001\n");
    ASSERT_TRUE(root);
    ASSERT_FALSE(applyConfig(*root, *g.svr, g.cl));
    EXPECT_EQ(g.cl.values.scanport, 5000);
    EXPECT_TRUE(g.cl.values.verbose);
    EXPECT_EQ(g.cl.values.errorport, 4001);
}

TEST(Config, EmptyFileIsNoEntries) {
    // Three kinds of empty: no text at all, only a comment, and sections whose value is null. They
    // must all parse and apply without an error.
    for (const char* text : {"", "# nothing\n", "Lines:\nRouters:\nserver:\n"}) {
        auto l = load(text);
        EXPECT_FALSE(l.err) << text << ": " << l.err.text();
        EXPECT_TRUE(l.svr->Lines.empty());
        EXPECT_TRUE(l.svr->Routers.empty());
    }
}

TEST(Config, WrongEntriesNameTheEntryAndKey) {
    struct Case {
        const char* yaml;
        const char* want;
    };
    const Case cases[] = {
        {"Lines:\n  line1: 5\n", R"(line "line1" is not a mapping)"},
        {"Lines:\n  line1: [a]\n", R"(line "line1" is not a mapping)"},
        {"Lines:\n  line1: {enabled: true, anchors: many}\n", R"(line "line1": "anchors" is not an integer, got "many")"},
        {"Lines:\n  line1: {anchors: 2.5}\n", R"(line "line1": "anchors" is not an integer, got "2.5")"},
        {"Lines:\n  line1: {enabled: maybe}\n", R"(line "line1": "enabled" is not a boolean, got "maybe")"},
        {"Lines:\n  line1: {scan: 1}\n", R"(line "line1": "scan" is not a boolean, got "1")"},
        {"Lines:\n  line1: {url: {host: a}}\n", R"(line "line1": "url" is not text, got a mapping)"},
        {"Lines:\n  line1: {description: [a, b]}\n", R"(line "line1": "description" is not text, got a list)"},
        {"Lines:\n  line1: {enabled: true, anchors: 0}\n", R"(line "line1": "anchors" must be 1 to 20, got 0)"},
        {"Lines:\n  line1: {enabled: true, anchors: 21}\n", R"(line "line1": "anchors" must be 1 to 20, got 21)"},
        {"Lines:\n  line-1: {enabled: true}\n", R"(line "line-1": a line name must not contain a hyphen)"},
        {"Lines:\n  Line1: {}\n  LINE1: {}\n", R"(lines: key "line1" appears twice)"},
        {"Lines: [a]\n", R"("lines" is not a mapping)"},
        {"Routers:\n  r1: text\n", R"(router "r1" is not a mapping)"},
        {"Routers:\n  r1: {enabled: 2}\n", R"(router "r1": "enabled" is not a boolean, got "2")"},
        {"server: 8080\n", R"("server" is not a mapping)"},
        {"server:\n  httpport: http\n", R"(server: "httpport" is not an integer, got "http")"},
        {"server:\n  scanport: 70000\n", R"(server: "scanport" must be a port from 1 to 65535, got 70000)"},
        {"server:\n  verbose: loud\n", R"(server: "verbose" is not a boolean, got "loud")"},
        {"- a\n- b\n", "the file is not a mapping"},
        {"bthome: [a]\n", R"("bthome" is not a mapping)"},
        {"bthome:\n  54:48:e6:8f:80: 231d39c1d7cc1ab1aee224cd096db932\n", R"(bthome: "54:48:e6:8f:80" is not an address)"},
        {"bthome:\n  54:48:e6:8f:80:a5: 231d39c1d7cc1ab1aee224cd096db9\n",
         R"(bthome "54:48:e6:8f:80:a5": the key must be 32 hex digits)"},
        {"bthome:\n  54:48:e6:8f:80:a5: [1]\n", R"(bthome "54:48:e6:8f:80:a5": the key must be 32 hex digits)"},
    };
    for (const auto& c : cases) {
        auto l = load(c.yaml);
        ASSERT_TRUE(l.err) << c.yaml;
        EXPECT_EQ(l.err.text(), c.want) << c.yaml;
    }
    // A disabled line is dropped before its anchor count matters.
    EXPECT_FALSE(load("Lines:\n  line1: {anchors: 0}\n").err);
}

TEST(Config, BTHomeKeysArePerAddress) {
    auto l = load("bthome:\n  54:48:E6:8F:80:A5: 231D39C1d7cc1ab1aee224cd096db932\n  \"d0:07:00:00:00:05\": "
                  "000102030405060708090a0b0c0d0e0f\n");
    ASSERT_FALSE(l.err) << l.err.text();
    EXPECT_EQ(decode::keyFor(*decode::parseMac("54:48:e6:8f:80:a5")), decode::parseKey("231d39c1d7cc1ab1aee224cd096db932"));
    EXPECT_EQ(decode::keyFor(*decode::parseMac("d0:07:00:00:00:05")), decode::parseKey("000102030405060708090a0b0c0d0e0f"));
    EXPECT_FALSE(decode::keyFor(*decode::parseMac("d0:07:00:00:00:06")));
    // A file without the section leaves no key behind; a file that fails keeps the ones in force.
    ASSERT_TRUE(load("bthome:\n  54:48:e6:8f:80:a5: 00\n").err);
    EXPECT_TRUE(decode::keyFor(*decode::parseMac("d0:07:00:00:00:05")));
    ASSERT_FALSE(load("server: {}\n").err);
    EXPECT_FALSE(decode::keyFor(*decode::parseMac("d0:07:00:00:00:05")));
}

// A misspelt key is ignored as before, but named with its file on the
// process log; every known key, in any case, passes without a word.
TEST(Config, UnknownKeysAreNamedWithTheFile) {
    struct Case {
        const char* yaml;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"Routers:\n  R1: {URL: a:1, Description: d, Enabled: true}\n"
         "Lines:\n  L1: {Url: b:2, description: d, anchors: 2, enabled: true, scan: true, advertise: true, udp: true}\n"
         "  l2:\n"
         "Server: {verbose: true, jwt: false, grpcport: 1, httpport: 2, scanport: 3, errorport: 4}\n",
         {}},
        {"server:\n  htpport: 8081\n  httpport: 8080\n",
         {R"(/etc/t.yaml: unknown key "htpport" in server, ignored)"}},
        {"Lines:\n  line1: {enabled: true, Scna: true, anchor: 3}\n",
         {R"(/etc/t.yaml: unknown key "scna" in line "line1", ignored)",
          R"(/etc/t.yaml: unknown key "anchor" in line "line1", ignored)"}},
        // Disabled entries are not loaded, yet their keys are still checked.
        {"Lines:\n  line2: {enabeld: true}\nRouters:\n  r1: {ulr: x:1}\n",
         {R"(/etc/t.yaml: unknown key "ulr" in router "r1", ignored)",
          R"(/etc/t.yaml: unknown key "enabeld" in line "line2", ignored)"}},
        // What the console's "Y" writes besides the sections start-up reads.
        {"anchors: {}\ncfgpath: .\nnodes: {}\nlines:\n  line1: {name: line1, anchor: ~, enabled: true}\n"
         "  line2: {name: line2, anchor: [], enabled: true}\n",
         {}},
        {"line:\n  line1: {enabled: true}\nserver: {}\nmqtt: {}\nmqqt: {}\n",
         {R"(/etc/t.yaml: unknown key "line" at the top level, ignored)",
          R"(/etc/t.yaml: unknown key "mqqt" at the top level, ignored)"}},
        {"mqtt: {enabled: false, clientd: x}\n", {R"(/etc/t.yaml: unknown key "clientd" in mqtt, ignored)"}},
    };
    for (const auto& c : cases) {
        auto root = parseConfig(c.yaml);
        ASSERT_TRUE(root) << c.yaml;
        Loaded l;
        std::vector<std::string> warnings;
        EXPECT_FALSE(applyConfig(*root, *l.svr, l.cl, &warnings, "/etc/t.yaml")) << c.yaml;
        EXPECT_EQ(warnings, c.want) << c.yaml;
    }
    // The misspelt key does not hide the right one beside it.
    EXPECT_EQ(load("server:\n  htpport: 8081\n  httpport: 8080\n").cl.values.httpport, 8080);
}

TEST(Config, SearchedDirectoriesAreAbsoluteAndListedOnce) {
    auto cwd = std::filesystem::current_path();
    // The working directory is added behind the directory asked for, unless both are the same once
    // made absolute and normalised. So "." and the working directory with a trailing slash give
    // one entry, and `etc/../conf` becomes `conf` below the working directory, followed by that
    // directory itself.
    EXPECT_EQ(configDirs("."), std::vector<std::filesystem::path>{cwd});
    EXPECT_EQ(configDirs(cwd.string() + "/"), std::vector<std::filesystem::path>{cwd});
    EXPECT_EQ(configDirs("/etc/tavik"), (std::vector<std::filesystem::path>{"/etc/tavik", cwd}));
    EXPECT_EQ(configDirs("etc/../conf"), (std::vector<std::filesystem::path>{cwd / "conf", cwd}));
    EXPECT_EQ(notFoundDetail("/etc/tavik"),
              "looked for Tavik-Server.yaml in \"/etc/tavik\", then \"" + cwd.string() + "\"");
}

TEST(Config, SyntaxErrorsCarryTheReadersText) {
    auto r = parseConfig("Lines:\n  line1: {enabled: true\n");
    ASSERT_FALSE(r);
    // The exact wording belongs to the YAML reader, so only the word "line" is looked for.
    EXPECT_NE(r.error().text().find("line"), std::string::npos) << r.error().text();
}

}  // namespace
}  // namespace gateway

namespace gateway {
namespace {

TEST(Config, ExampleFileLoads) {
    auto root = readConfigFile(TAVIK_SOURCE_DIR "/config/Tavik-Server.example.yaml");
    ASSERT_TRUE(root) << root.error().text();
    Loaded l;
    std::vector<std::string> warnings;
    ASSERT_FALSE(applyConfig(*root, *l.svr, l.cl, &warnings, "example.yaml"));
    // The message after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    // These values mirror the example file: one enabled line with 3 anchors and scanning on, and
    // one enabled router named north. A change to its enabled entries has to be matched here.
    ASSERT_EQ(l.svr->Lines.size(), 1u);
    EXPECT_EQ(l.svr->Lines["line1"]->Anchors, 3);
    EXPECT_TRUE(l.svr->Lines["line1"]->Scan);
    ASSERT_EQ(l.svr->Routers.size(), 1u);
    EXPECT_EQ(l.svr->Routers["north"]->Url, "192.168.1.20:50051");
}

}  // namespace
}  // namespace gateway
