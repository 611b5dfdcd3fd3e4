#include "options.h"

#include <yaml-cpp/yaml.h>

#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fmt/format.h>

#include "base/log.h"

namespace bridge {

namespace {

constexpr unsigned kBauds[] = {9600,   19200,  38400,  57600,   115200,  230400,  460800,  500000,
                               576000, 921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000,
                               3500000, 4000000};

bool allDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string baudList() {
    std::string s;
    for (unsigned b : kBauds) s += (s.empty() ? "" : ", ") + std::to_string(b);
    return s;
}

base::Error bad(const std::string& what) { return base::Error(what); }

}  // namespace

bool standardBaud(unsigned baud) { return std::find(std::begin(kBauds), std::end(kBauds), baud) != std::end(kBauds); }

std::string AnchorConf::text() const {
    if (kind == Kind::Unix) return "unix:" + path;
    return fmt::format("serial:{}:{}:{}", path, baud, rtscts ? "rtscts" : "none");
}

base::Result<AnchorConf> parseAnchor(int n, std::string_view conf) {
    AnchorConf a;
    a.anchor = n;
    auto where = [&] { return fmt::format("anchor {}: ", n); };
    if (conf.starts_with("unix:")) {
        a.kind = AnchorConf::Kind::Unix;
        a.path = conf.substr(5);
        if (a.path.empty()) return bad(where() + "unix: needs the socket's path");
        return a;
    }
    if (!conf.starts_with("serial:"))
        return bad(where() + fmt::format("\"{}\" is neither unix:PATH nor serial:PATH[:BAUD[:rtscts|none]]", conf));
    std::string_view rest = conf.substr(7);
    a.kind = AnchorConf::Kind::Serial;
    a.baud = kDefaultBaud;
    a.rtscts = true;
    // From the right, so that a path may hold colons.
    auto lastField = [&] {
        auto c = rest.rfind(':');
        return c == std::string_view::npos ? std::string_view{} : rest.substr(c + 1);
    };
    auto dropField = [&] { rest = rest.substr(0, rest.rfind(':')); };
    std::string_view f = lastField();
    if (f != "rtscts" && f != "none" && !allDigits(f)) {
        // "PATH:BAUD:WORD" with a word that is no flow control; a path may end in anything else.
        std::string_view before = rest.substr(0, rest.rfind(':'));
        auto c = before.rfind(':');
        if (c != std::string_view::npos && allDigits(before.substr(c + 1)))
            return bad(where() + fmt::format("flow control \"{}\": rtscts or none", f));
    }
    if (f == "rtscts" || f == "none") {
        a.rtscts = f == "rtscts";
        dropField();
        f = lastField();
        if (!allDigits(f)) return bad(where() + fmt::format("bad baud rate \"{}\": one of {}", f, baudList()));
    }
    if (allDigits(f)) {
        unsigned v = 0;
        auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
        if (ec != std::errc() || !standardBaud(v))
            return bad(where() + fmt::format("bad baud rate {}: one of {}", f, baudList()));
        a.baud = v;
        dropField();
    }
    a.path = rest;
    if (a.path.empty()) return bad(where() + "serial: needs the device's path");
    return a;
}

base::Result<AnchorConf> parseAnchor(std::string_view arg) {
    auto eq = arg.find('=');
    if (eq == std::string_view::npos)
        return bad(fmt::format("--anchor \"{}\": want N=unix:PATH or N=serial:PATH[:BAUD[:rtscts|none]]", arg));
    std::string_view num = arg.substr(0, eq);
    int n = 0;
    if (!allDigits(num) || num.size() > 3 || (n = std::stoi(std::string(num))) < 1 || n > 20)
        return bad(fmt::format("anchor number \"{}\" is not one of 1 to 20", num));
    return parseAnchor(n, arg.substr(eq + 1));
}

base::Error checkAnchors(const std::vector<AnchorConf>& anchors) {
    if (anchors.empty()) return bad("no anchors: give at least one --anchor N=DEVICE");
    bool seen[21] = {};
    for (auto& a : anchors) {
        if (a.anchor < 1 || a.anchor > 20) return bad(fmt::format("anchor number {} is not one of 1 to 20", a.anchor));
        if (seen[a.anchor]) return bad(fmt::format("anchor {} is given twice", a.anchor));
        seen[a.anchor] = true;
    }
    for (std::size_t i = 0; i < anchors.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            // A socket may serve a controller per connection; a device is one controller.
            if (anchors[i].kind == AnchorConf::Kind::Serial && anchors[i].path == anchors[j].path)
                return bad(fmt::format("anchors {} and {} name the same device {}", anchors[j].anchor,
                                       anchors[i].anchor, anchors[i].path));
    return {};
}

base::Result<std::pair<std::string, int>> splitListen(const std::string& s) {
    auto c = s.rfind(':');
    if (c == std::string::npos || c == 0 || !allDigits(std::string_view(s).substr(c + 1)) || s.size() - c > 6)
        return bad(fmt::format("listen address \"{}\": want ADDRESS:PORT", s));
    std::string host = s.substr(0, c);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    int port = std::stoi(s.substr(c + 1));
    if (port > 65535) return bad(fmt::format("listen address \"{}\": port above 65535", s));
    return std::pair{host, port};
}

base::Error applyFile(const YAML::Node& root, const std::string& path, Options& o,
                      const std::function<bool(const char*)>& given) {
    if (!root || root.IsNull()) return {};
    if (!root.IsMap()) return bad(fmt::format("config file {}: not a map of settings", path));
    for (auto kv : root) {
        std::string key = kv.first.as<std::string>("");
        const YAML::Node& v = kv.second;
        auto where = [&] { return fmt::format("config file {}: {}", path, key); };
        try {
            if (key == "listen") {
                if (!given("--listen")) o.listen = v.as<std::string>();
            } else if (key == "udp") {
                if (!given("--udp")) o.udp = v.as<bool>();
            } else if (key == "reopen_min_ms") {
                if (!given("--reopen-min-ms")) o.reopenMinMs = v.as<int>();
            } else if (key == "reopen_max_ms") {
                if (!given("--reopen-max-ms")) o.reopenMaxMs = v.as<int>();
            } else if (key == "verbose") {
                if (!given("--verbose")) o.verbose = v.as<bool>();
            } else if (key == "anchors") {
                if (given("--anchor")) continue;  // the command line's list replaces the file's
                if (!v.IsMap()) return bad(where() + ": want a map of anchor number to device");
                for (auto a : v) {
                    std::string num = a.first.as<std::string>("");
                    if (!allDigits(num) || num.size() > 3 || std::stoi(num) < 1 || std::stoi(num) > 20)
                        return bad(fmt::format("{}: anchor number \"{}\" is not one of 1 to 20", where(), num));
                    auto conf = parseAnchor(std::stoi(num), a.second.as<std::string>());
                    if (!conf) return base::Error::wrap(where(), conf.error());
                    o.anchors.push_back(*conf);
                }
            } else {
                base::plogf("config file {}: unknown key {} ignored", path, key);
            }
        } catch (const YAML::Exception&) {
            return bad(where() + ": wrong type");
        }
    }
    return {};
}

#ifndef TAVIK_COMPILE_DATE
#define TAVIK_COMPILE_DATE "01.01.1970"
#endif

namespace {

// The file's settings into `o`; keys the command line gave are left alone.
base::Error readFile(const std::string& path, Options& o, const std::function<bool(const char*)>& given) {
    YAML::Node root;
    try {
        root = YAML::LoadFile(path);
    } catch (const std::exception& e) {  // the reader's own, and the stream's (a directory)
        return bad(fmt::format("config file {}: {}", path, e.what()));
    }
    return applyFile(root, path, o, given);
}

// The options, for getopt_long and for the usage text; each one's code is
// its place in kOptionDocs from kCfgpath on (above the codes getopt_long
// returns itself: 1 for an argument that is no option, '?', ':').
enum Opt { kCfgpath = 0x100, kListen, kUdp, kAnchor, kReopenMin, kReopenMax, kVerbose, kVersion, kHelp };
struct OptionDoc {
    const char* name;
    int hasArg;
    const char* arg;
    const char* help;
};
constexpr OptionDoc kOptionDocs[] = {
    {"cfgpath", required_argument, "DIR", "directory of Tavik-Bridge.yaml (default .)"},
    {"listen", required_argument, "ADDRESS:PORT", "to serve the line on, port 0: any free one (default 127.0.0.1:4000)"},
    {"udp", no_argument, nullptr, "serve over UDP instead of TCP"},
    {"anchor", required_argument, "N=DEVICE", "N=unix:PATH or N=serial:PATH[:BAUD[:rtscts|none]], anchor N from 1 to 20"},
    {"reopen-min-ms", required_argument, "MS", "first wait before a lost controller is opened again (default 250)"},
    {"reopen-max-ms", required_argument, "MS", "longest wait between attempts (default 8000)"},
    {"verbose", no_argument, nullptr, "log every dropped frame of the gateway"},
    {"version", no_argument, nullptr, "print the version and exit"},
    {"help", no_argument, nullptr, "print this help and exit"},
};
constexpr int kOptionCount = sizeof(kOptionDocs) / sizeof(kOptionDocs[0]);

std::string usage(const char* argv0) {
    std::string s = fmt::format("{}: HCI controllers on this machine served as one line to a gateway\n"
                                "Usage: {} [OPTIONS]\n\nOptions:\n",
                                kProgram, argv0);
    for (auto& d : kOptionDocs) {
        std::string left = fmt::format("--{}{}{}", d.name, d.arg ? " " : "", d.arg ? d.arg : "");
        s += fmt::format("  {:<24} {}\n", left, d.help);
    }
    return s;
}

base::Result<int> msArg(const char* opt, const char* v) {
    int n = 0;
    std::string_view t(v);
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (t.empty() || ec != std::errc() || p != t.data() + t.size())
        return bad(fmt::format("--{} \"{}\": want a number of milliseconds", opt, v));
    return n;
}

}  // namespace

// Long options through the C library's getopt_long: the bridge runs on small
// boards, and a header-only parser cost it a fifth of its private memory.
base::Result<std::optional<Options>> parseOptions(int argc, char** argv, int& exitCode) {
    Options o;
    option longs[kOptionCount + 1] = {};
    for (int i = 0; i < kOptionCount; ++i) longs[i] = {kOptionDocs[i].name, kOptionDocs[i].hasArg, nullptr, kCfgpath + i};
    bool given[kOptionCount] = {};
    std::vector<std::string> anchors;
    int last = 0;
    opterr = 0;
    optind = 1;
    // "-": arguments that are no options come back in order, as values of the
    // option before them ("--anchor 1=... 2=..." as well as one --anchor each).
    for (int c; (c = getopt_long(argc, argv, "-:h", longs, nullptr)) != -1;) {
        if (c == 'h') c = kHelp;
        const char* arg = optarg;
        if (c == 1) {
            if (last != kAnchor) return bad(fmt::format("unexpected argument \"{}\"", arg));
            anchors.emplace_back(arg);
            continue;
        }
        if (c == '?') return bad(fmt::format("unknown option \"{}\"; --help lists them", argv[optind - 1]));
        if (c == ':') return bad(fmt::format("{} needs a value", argv[optind - 1]));
        last = c;
        given[c - kCfgpath] = true;
        switch (c) {
        case kCfgpath: o.cfgpath = arg; break;
        case kListen: o.listen = arg; break;
        case kUdp: o.udp = true; break;
        case kAnchor: anchors.emplace_back(arg); break;
        case kReopenMin:
        case kReopenMax: {
            auto n = msArg(kOptionDocs[c - kCfgpath].name, arg);
            if (!n) return n.error();
            (c == kReopenMin ? o.reopenMinMs : o.reopenMaxMs) = *n;
            break;
        }
        case kVerbose: o.verbose = true; break;
        case kVersion:
            std::fputs((std::string(kProgram) + ", V1.0 (" TAVIK_COMPILE_DATE ")\n").c_str(), stdout);
            exitCode = 0;
            return std::optional<Options>{};
        case kHelp:
            std::fputs(usage(argv[0]).c_str(), stdout);
            exitCode = 0;
            return std::optional<Options>{};
        }
    }
    for (auto& a : anchors) {
        auto s = parseAnchor(a);
        if (!s) return s.error();
        o.anchors.push_back(*s);
    }
    auto wasGiven = [&](const char* opt) {
        for (int i = 0; i < kOptionCount; ++i)
            if (given[i] && std::string_view(opt) == std::string("--") + kOptionDocs[i].name) return true;
        return false;
    };
    std::string file = o.cfgpath + "/" + kProgram + ".yaml";
    std::error_code ec;
    if (!std::filesystem::exists(file, ec) && std::filesystem::exists(std::string(kProgram) + ".yaml", ec))
        file = std::string(kProgram) + ".yaml";
    if (std::filesystem::exists(file, ec))
        if (auto e = readFile(file, o, wasGiven)) return e;
    if (auto e = checkAnchors(o.anchors)) return e;
    if (auto l = splitListen(o.listen); !l) return l.error();
    if (o.reopenMinMs < 1 || o.reopenMaxMs < o.reopenMinMs)
        return bad("--reopen-min-ms must be at least 1 and --reopen-max-ms at least as long");
    return std::optional<Options>{o};
}

}  // namespace bridge
