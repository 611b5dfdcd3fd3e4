#include "options.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace bridge {
namespace {

TEST(AnchorConfs, ParseTheForms) {
    struct Case {
        const char* arg;
        int n;
        AnchorConf::Kind kind;
        const char* path;
        unsigned baud;
        bool rtscts;
    } cases[] = {
        {"1=unix:/tmp/bt-server-le", 1, AnchorConf::Kind::Unix, "/tmp/bt-server-le", 0, false},
        {"2=serial:/dev/ttyACM0:1000000:rtscts", 2, AnchorConf::Kind::Serial, "/dev/ttyACM0", 1000000, true},
        {"9=serial:/dev/ttyUSB0:115200:none", 9, AnchorConf::Kind::Serial, "/dev/ttyUSB0", 115200, false},
        {"10=serial:/dev/ttyAMA0", 10, AnchorConf::Kind::Serial, "/dev/ttyAMA0", 1000000, true},
        {"20=serial:/dev/ttyS1:3000000", 20, AnchorConf::Kind::Serial, "/dev/ttyS1", 3000000, true},
        {"3=serial:/dev/serial/by-path/pci-0:1.2:1.0:921600:none", 3, AnchorConf::Kind::Serial,
         "/dev/serial/by-path/pci-0:1.2:1.0", 921600, false},
    };
    for (auto& c : cases) {
        auto a = parseAnchor(c.arg);
        ASSERT_TRUE(a) << c.arg << ": " << a.error().text();
        EXPECT_EQ(a->anchor, c.n);
        EXPECT_EQ(a->kind, c.kind);
        EXPECT_EQ(a->path, c.path);
        EXPECT_EQ(a->baud, c.baud);
        EXPECT_EQ(a->rtscts, c.rtscts);
        auto again = parseAnchor(c.n, a->text());
        ASSERT_TRUE(again);
        EXPECT_EQ(again->text(), a->text());
    }
}

TEST(AnchorConfs, RefuseWhatIsWrong) {
    for (auto* arg : {"0=unix:/x", "21=unix:/x", "-1=unix:/x", "x=unix:/x", "unix:/x", "1=unix:", "1=serial:",
                      "1=serial:/dev/ttyS0:12345:rtscts", "1=serial:/dev/ttyS0:115200:xonxoff",
                      "1=serial:/dev/ttyS0:0", "1=tcp:1.2.3.4:5"})
        EXPECT_FALSE(parseAnchor(arg)) << arg;
    EXPECT_EQ(parseAnchor("1=serial:/dev/ttyS0:99999:rtscts").error().text().substr(0, 31),
              "anchor 1: bad baud rate 99999: ");
}

TEST(AnchorConfs, EachNumberOnceAndADeviceForOneAnchor) {
    auto conf = [](const char* a) { return *parseAnchor(a); };
    EXPECT_TRUE(checkAnchors({}));
    EXPECT_FALSE(checkAnchors({conf("1=unix:/tmp/a"), conf("20=unix:/tmp/b")}));
    EXPECT_EQ(checkAnchors({conf("4=unix:/tmp/a"), conf("4=unix:/tmp/b")}).text(), "anchor 4 is given twice");
    // One socket may serve a controller per connection; one device is one controller.
    EXPECT_FALSE(checkAnchors({conf("1=unix:/tmp/a"), conf("2=unix:/tmp/a")}));
    EXPECT_TRUE(checkAnchors({conf("1=serial:/dev/ttyS0"), conf("2=serial:/dev/ttyS0:115200:none")}));
}

TEST(Listen, AddressAndPort) {
    EXPECT_EQ(*splitListen("127.0.0.1:4000"), (std::pair<std::string, int>{"127.0.0.1", 4000}));
    EXPECT_EQ(*splitListen("[::1]:0"), (std::pair<std::string, int>{"::1", 0}));
    for (auto* s : {"127.0.0.1", ":4000", "127.0.0.1:65536", "127.0.0.1:x"}) EXPECT_FALSE(splitListen(s)) << s;
}

TEST(ConfigFile, WrongEntriesAreNamedAndGivenOptionsLeftAlone) {
    auto none = [](const char*) { return false; };
    struct Case {
        const char* yaml;
        const char* want;  // empty: taken
    };
    const Case cases[] = {
        {"udp: [1]\n", "config file f.yaml: udp: wrong type"},
        {"anchors: [unix:/a]\n", "config file f.yaml: anchors: want a map of anchor number to device"},
        {"anchors: {21: unix:/a}\n", "config file f.yaml: anchors: anchor number \"21\" is not one of 1 to 20"},
        {"anchors: {\"\": unix:/a}\n", "config file f.yaml: anchors: anchor number \"\" is not one of 1 to 20"},
        {"anchors: {1: [unix:/a]}\n", "config file f.yaml: anchors: wrong type"},
        {"- listen\n", "config file f.yaml: not a map of settings"},
        {"listen: 127.0.0.1:4100\nanchors: {1: unix:/a, 20: serial:/dev/ttyS0}\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        Options o;
        EXPECT_EQ(applyFile(YAML::Load(c.yaml), "f.yaml", o, none).text(), c.want) << c.yaml;
    }
    Options o;
    ASSERT_FALSE(applyFile(YAML::Load("listen: 127.0.0.1:4100\nreopen_min_ms: 5\n"), "f.yaml", o,
                           [](const char* opt) { return std::string(opt) == "--listen"; }));
    EXPECT_EQ(o.listen, "127.0.0.1:4000");
    EXPECT_EQ(o.reopenMinMs, 5);
}

// argv as a program gets it; parseOptions reads the file in `dir` too.
base::Result<std::optional<Options>> parse(std::vector<std::string> args, int& code) {
    args.insert(args.begin(), "Tavik-Bridge");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return parseOptions(static_cast<int>(args.size()), argv.data(), code);
}

TEST(CommandLine, OptionsValuesAndErrors) {
    const std::string dir = ::testing::TempDir() + "bridge-options";
    std::filesystem::create_directories(dir);
    const std::string cfg = "--cfgpath=" + dir;
    struct Case {
        std::vector<std::string> args;
        const char* want;  // the anchors' texts, listen and udp; or the error
    } cases[] = {
        {{cfg, "--anchor", "1=unix:/a", "--anchor=2=serial:/dev/ttyS0"},
         "1=unix:/a 2=serial:/dev/ttyS0:1000000:rtscts | 127.0.0.1:4000 tcp"},
        {{cfg, "--anchor", "3=unix:/a", "4=unix:/b", "--udp", "--listen", "[::1]:0"}, "3=unix:/a 4=unix:/b | [::1]:0 udp"},
        {{cfg, "--anchor", "1=unix:/a", "stray"},
         "--anchor \"stray\": want N=unix:PATH or N=serial:PATH[:BAUD[:rtscts|none]]"},
        {{cfg, "stray"}, "unexpected argument \"stray\""},
        {{cfg, "--udp", "1=unix:/a"}, "unexpected argument \"1=unix:/a\""},
        {{cfg, "--anchor", "1=unix:/a", "--bogus"}, "unknown option \"--bogus\"; --help lists them"},
        {{cfg, "--anchor"}, "--anchor needs a value"},
        {{cfg, "--anchor", "1=unix:/a", "--reopen-min-ms", "5x"}, "--reopen-min-ms \"5x\": want a number of milliseconds"},
        {{cfg, "--anchor", "1=unix:/a", "--reopen-min-ms", "300", "--reopen-max-ms", "200"},
         "--reopen-min-ms must be at least 1 and --reopen-max-ms at least as long"},
        {{cfg}, "no anchors: give at least one --anchor N=DEVICE"},
    };
    for (auto& c : cases) {
        int code = -1;
        auto r = parse(c.args, code);
        std::string got;
        if (!r) got = r.error().text();
        else if (!*r) got = "ended";
        else {
            for (auto& a : (*r)->anchors) got += std::to_string(a.anchor) + "=" + a.text() + " ";
            got += "| " + (*r)->listen + ((*r)->udp ? " udp" : " tcp");
        }
        EXPECT_EQ(got, c.want) << c.args.back();
    }
    int code = -1;
    auto help = parse({"--help"}, code);
    ASSERT_TRUE(help);
    EXPECT_FALSE(*help);
    EXPECT_EQ(code, 0);

    // The file gives what the command line leaves out; --anchor replaces its list.
    std::ofstream(dir + "/Tavik-Bridge.yaml") << "listen: 127.0.0.1:4100\nudp: true\nreopen_max_ms: 900\n"
                                                 "anchors: {5: unix:/f}\n";
    auto fromFile = parse({cfg, "--listen", "127.0.0.1:4200"}, code);
    ASSERT_TRUE(fromFile && *fromFile) << (fromFile ? "" : fromFile.error().text());
    EXPECT_EQ((*fromFile)->listen, "127.0.0.1:4200");
    EXPECT_TRUE((*fromFile)->udp);
    EXPECT_EQ((*fromFile)->reopenMaxMs, 900);
    ASSERT_EQ((*fromFile)->anchors.size(), 1u);
    EXPECT_EQ((*fromFile)->anchors[0].anchor, 5);
    auto replaced = parse({cfg, "--anchor", "6=unix:/c"}, code);
    ASSERT_TRUE(replaced && *replaced);
    ASSERT_EQ((*replaced)->anchors.size(), 1u);
    EXPECT_EQ((*replaced)->anchors[0].anchor, 6);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace bridge
