#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "options.h"

using namespace taviklog;
namespace fs = std::filesystem;

namespace {

struct TempDir {
    fs::path p = fs::temp_directory_path() / ("tavik_log_options_" + std::to_string(::getpid()));
    TempDir() { fs::create_directories(p); }
    ~TempDir() { fs::remove_all(p); }
};

// Runs loadOptions with `args` and returns the process-log lines without
// their date and time.
std::vector<std::string> load(std::vector<std::string> args, Options& o) {
    args.insert(args.begin(), "Tavik-Log");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    auto status = loadOptions(static_cast<int>(argv.size()), argv.data(), o);
    testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(status.has_value());
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string l; std::getline(in, l);) {
        EXPECT_GT(l.size(), 20u) << l;
        if (l.size() > 20) lines.push_back(l.substr(20));  // "2006/01/02 15:04:05 "
    }
    return lines;
}

}  // namespace

TEST(Options, UnknownKeysAreNamedWithTheFile) {
    TempDir tmp;
    const std::string file = (tmp.p / "Tavik-Log.yaml").string();
    struct Case {
        const char* yaml;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"Verbose: false\nURL: gw\nScanPort: 4000\nerrorport: 4001\ncfgpath: .\nDATAPATH: d\nlogpath: l\n"
         "AnchorOnly: true\nretrymax: 5\n",
         {}},
        {"datpath: d\nurl: gw\n", {"unknown key \"datpath\", ignored"}},
        {"scan-port: 1\nhost: gw\nurl: gw\n", {"unknown key \"scan-port\", ignored", "unknown key \"host\", ignored"}},
        {"[a, b]: 1\nurl: gw\n", {"a key that is not text, ignored"}},
    };
    for (const auto& c : cases) {
        std::ofstream(file) << c.yaml;
        Options o;
        auto lines = load({"--cfgpath=" + tmp.p.string()}, o);
        std::vector<std::string> want;
        for (const auto& w : c.want) want.push_back(file + ": " + w);
        EXPECT_EQ(lines, want) << c.yaml;
        // The known keys beside the unknown ones still take effect.
        EXPECT_EQ(o.url, "gw") << c.yaml;
        if (c.want.empty()) {
            EXPECT_TRUE(o.anchoronly);
            EXPECT_EQ(o.retrymax, 5);
        }
    }
}

TEST(Options, MissingFileNamesTheSearchedDirectories) {
    TempDir tmp;
    Options o;
    auto lines = load({"--cfgpath=" + (tmp.p / "etc").string(), "--verbose=false"}, o);
    std::string want = "looked for Tavik-Log.yaml in \"" + (tmp.p / "etc").string() + "\", then \"" +
                       fs::current_path().string() + "\"";
    EXPECT_EQ(lines, std::vector<std::string>{want});
}

TEST(Options, AnchorOnlyAndRetryMaxFromTheCommandLine) {
    TempDir tmp;
    Options o;
    EXPECT_FALSE(o.anchoronly);
    EXPECT_EQ(o.retrymax, 30);
    load({"--cfgpath=" + tmp.p.string(), "--verbose=false", "--anchoronly", "--retrymax=0"}, o);
    EXPECT_TRUE(o.anchoronly);
    EXPECT_EQ(o.retrymax, 0);
}

TEST(Options, FileValuesOfTheWrongKindNameTheirKey) {
    struct Case {
        const char* yaml;
        const char* want;  // empty: taken
    };
    const Case cases[] = {
        {"scanport: [1]\n", "scanport: not an integer"},
        {"verbose: maybe\n", "verbose: not a switch"},
        {"url: {a: 1}\n", "url: not a text"},
        {"retrymax: 3601\n", "retrymax: not from 0 to 3600"},
        {"retrymax: -1\n", "retrymax: not from 0 to 3600"},
        {"- url\n", "f.yaml: not a mapping of option names"},
        {"retrymax: 3600\nurl: gw\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        Options o;
        auto err = applyOptionsFile(YAML::Load(c.yaml), "f.yaml", [](const std::string&) { return false; }, o);
        EXPECT_EQ(err.text(), c.want) << c.yaml;
    }
    // A key given on the command line keeps the command line's value, even a wrongly typed one in the file.
    Options o;
    o.url = "cli";
    EXPECT_FALSE(applyOptionsFile(YAML::Load("url: [x]\nscanport: 4000\n"), "f.yaml",
                                  [](const std::string& k) { return k == "url"; }, o));
    EXPECT_EQ(o.url, "cli");
    EXPECT_EQ(o.scanport, 4000);
}
