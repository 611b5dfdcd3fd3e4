#include "config.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <asio/ip/address.hpp>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "base/text.h"
#include "decode/decode.h"

namespace gateway {
namespace {

using base::lower;

// Bounds the recursion of lowered: the root is depth 0, so depth 64 is still accepted and 65 is an
// error.
constexpr int kMaxDepth = 64;

// A copy of `n` with every mapping key lower-cased; keys that become equal
// are an error rather than one silently replacing the other.
base::Result<YAML::Node> lowered(const YAML::Node& n, int depth) {
    if (depth > kMaxDepth) return base::Error("nested too deeply");
    if (n.IsMap()) {
        YAML::Node out(YAML::NodeType::Map);
        std::set<std::string> seen;
        for (const auto& kv : n) {
            if (!kv.first.IsScalar()) return base::Error("a key is not text");
            std::string k = lower(kv.first.Scalar());
            if (!seen.insert(k).second)
                return base::Error(fmt::format("key {} appears twice", base::debugQuote(k)));
            auto v = lowered(kv.second, depth + 1);
            if (!v) return base::Error::wrap(k, v.error());
            out[k] = *v;
        }
        return out;
    }
    if (n.IsSequence()) {
        YAML::Node out(YAML::NodeType::Sequence);
        for (const auto& item : n) {
            auto v = lowered(item, depth + 1);
            if (!v) return v.error();
            out.push_back(*v);
        }
        return out;
    }
    return n;
}

// Typed reads of one mapping entry of the file; the first error names the
// entry and the key.
class Entry {
public:
    // Keeps a reference to the node, which must outlive the Entry.
    Entry(const YAML::Node& m, std::string what) : m_(m), what_(std::move(what)) {}

    std::optional<std::string> text(const std::string& key) {
        YAML::Node v = get(key);
        if (!v) return std::nullopt;
        if (!v.IsScalar()) return fail(key, "is not text"), std::nullopt;
        return v.Scalar();
    }
    std::optional<bool> boolean(const std::string& key) {
        YAML::Node v = get(key);
        bool b = false;
        if (!v) return std::nullopt;
        if (!v.IsScalar() || !YAML::convert<bool>::decode(v, b)) return fail(key, "is not a boolean"), std::nullopt;
        return b;
    }
    std::optional<int> integer(const std::string& key) {
        YAML::Node v = get(key);
        int i = 0;
        if (!v) return std::nullopt;
        if (!v.IsScalar() || !YAML::convert<int>::decode(v, i)) return fail(key, "is not an integer"), std::nullopt;
        return i;
    }
    std::optional<int> port(const std::string& key) {
        auto p = integer(key);
        if (p && (*p < 1 || *p > 65535)) {
            failf(fmt::format("{}: {} must be a port from 1 to 65535, got {}", what_, base::debugQuote(key),
                              *p));
            return std::nullopt;
        }
        return p;
    }

    // One text or a list of texts.
    std::optional<std::vector<std::string>> texts(const std::string& key) {
        YAML::Node v = get(key);
        if (!v) return std::nullopt;
        std::vector<std::string> out;
        if (v.IsScalar()) return std::vector<std::string>{v.Scalar()};
        if (!v.IsSequence()) return fail(key, "is not a list of texts"), std::nullopt;
        for (const auto& item : v) {
            if (!item.IsScalar()) return fail(key, "is not a list of texts"), std::nullopt;
            out.push_back(item.Scalar());
        }
        return out;
    }
    // An IP address written as one (a name would be looked up at every start).
    std::optional<std::string> address(const std::string& key) {
        auto t = text(key);
        if (!t) return std::nullopt;
        asio::error_code ec;
        (void)asio::ip::make_address(*t, ec);
        if (ec) return fail(key, "is not an IP address"), std::nullopt;
        return t;
    }

    // A key that may be there and means nothing here.
    void ignore(const std::string& key) { used_.insert(key); }

    void failf(std::string text) {
        // Later errors are dropped, so the message is about the first bad key in reading order.
        if (!err) err = base::Error(std::move(text));
    }

    // The keys of the entry that no read asked for, as warnings naming `file`.
    void unknownKeys(std::vector<std::string>* out, const std::string& file) const {
        // Call it after all reads and ignores, since a key counts as known only once it is in
        // used_. A null entry has no keys to check.
        if (!out || !m_.IsMap()) return;
        for (const auto& kv : m_) {
            const std::string& k = kv.first.Scalar();
            if (!used_.count(k)) out->push_back(unknownKey(file, k, "in " + what_));
        }
    }

    static std::string unknownKey(const std::string& file, const std::string& key, const std::string& where) {
        return fmt::format("{}: unknown key {} {}, ignored", file, base::debugQuote(key), where);
    }

    base::Error err;

private:
    // Absent and empty values are the same: the default applies.
    YAML::Node get(const std::string& key) const {
        used_.insert(key);
        YAML::Node v = m_[key];
        if (!v.IsDefined() || v.IsNull()) return YAML::Node(YAML::NodeType::Undefined);
        return v;
    }
    void fail(const std::string& key, const char* problem) {
        YAML::Node v = m_[key];
        std::string got = v.IsScalar() ? base::debugQuote(v.Scalar()) : v.IsMap() ? "a mapping" : "a list";
        failf(fmt::format("{}: {} {}, got {}", what_, base::debugQuote(key), problem, got));
    }

    const YAML::Node& m_;
    std::string what_;
    // Mutable because get() is const yet has to note the key.
    mutable std::set<std::string> used_;
};

// The mapping under a top-level key; null when absent or empty.
base::Result<YAML::Node> section(const YAML::Node& root, const std::string& key) {
    YAML::Node v = root[key];
    if (!v.IsDefined() || v.IsNull()) return YAML::Node(YAML::NodeType::Null);
    if (!v.IsMap()) return base::Error(fmt::format("{} is not a mapping", base::debugQuote(key)));
    return v;
}

}  // namespace

CommandLine parseCommandLine(int argc, char** argv) {
    CommandLine cl;
    Options& o = cl.values;
    CLI::App app{fmt::format("{}: Bluetooth LE gateway", project), project};
    std::map<std::string, CLI::Option*> opts;
    opts["verbose"] = app.add_flag("--server.verbose", o.verbose, "verbose outputs")->capture_default_str();
    opts["jwt"] = app.add_flag("--server.jwt", o.jwt, "JWT authorization")->capture_default_str();
    auto portOpt = [&](const char* name, int& v, const char* help) {
        opts[name] = app.add_option(fmt::format("--server.{}", name), v, help)
                         ->check(CLI::Range(1, 65535))
                         ->capture_default_str();
    };
    portOpt("grpcport", o.grpcport, "GRPC-Port of Router");
    portOpt("httpport", o.httpport, "HTTP-Port of Server");
    portOpt("scanport", o.scanport, "Scan-Port of Server to get the scan data");
    portOpt("errorport", o.errorport, "Error-Port of Server to get the error data");
    opts["cfgpath"] = app.add_option("--cfgpath", o.cfgpath, "Path of configfile")->capture_default_str();
    bool version = false;
    app.add_flag("--version", version, "print the version (the banner) and exit");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stderr);
        std::fputs("help requested\n", stderr);
        std::exit(2);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "%s\n%s", e.what(), app.help().c_str());
        std::exit(2);
    }
    if (version) std::exit(0);  // the banner, printed before the options, is the version
    for (const auto& [name, opt] : opts)
        if (opt->count() > 0) cl.given.insert(name);
    return cl;
}

std::vector<std::filesystem::path> configDirs(const std::string& cfgpath) {
    std::vector<std::filesystem::path> dirs;
    for (const char* dir : {cfgpath.c_str(), "."}) {
        std::error_code ec;
        auto p = std::filesystem::absolute(dir, ec).lexically_normal();
        if (ec) p = dir;
        if (p.has_parent_path() && p.filename().empty()) p = p.parent_path();  // "/a/b/" from "/a/b/."
        // With cfgpath "." both rounds give the same path and the list has one entry.
        if (std::find(dirs.begin(), dirs.end(), p) == dirs.end()) dirs.push_back(p);
    }
    return dirs;
}

std::optional<std::filesystem::path> findConfigFile(const std::string& cfgpath) {
    std::string name = fmt::format("{}.yaml", project);
    // cfgpath is tried first, so its file hides one in the current directory.
    for (const std::filesystem::path& dir : {std::filesystem::path(cfgpath), std::filesystem::path(".")}) {
        std::error_code ec;
        auto p = dir / name;
        // Filesystem errors read as "not there", and the search moves on.
        if (std::filesystem::exists(p, ec)) return p;
    }
    return std::nullopt;
}

std::string notFoundDetail(const std::string& cfgpath) {
    std::string where;
    for (const auto& d : configDirs(cfgpath))
        where += fmt::format("{}{}", where.empty() ? "" : ", then ", base::debugQuote(d.string()));
    return fmt::format("looked for {}.yaml in {}", project, where);
}

base::Result<YAML::Node> readConfigFile(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
        return base::Error(fmt::format("{}: is a directory", path.string()));
    YAML::Node root;
    try {
        root = YAML::LoadFile(path.string());
    } catch (const std::exception& e) {
        return base::Error(e.what());
    }
    return lowered(root, 0);
}

base::Result<YAML::Node> parseConfig(const std::string& text) {
    YAML::Node root;
    try {
        root = YAML::Load(text);
    } catch (const YAML::Exception& e) {
        return base::Error(e.what());
    }
    return lowered(root, 0);
}

base::Error applyConfig(const YAML::Node& root, server::Server& svr, CommandLine& cl,
                        std::vector<std::string>* warnings, const std::string& file) {
    if (root.IsNull() || !root.IsDefined()) return {};
    if (!root.IsMap()) return base::Error("the file is not a mapping");
    if (warnings)
        for (const auto& kv : root) {
            const std::string& k = kv.first.Scalar();
            // anchors, cfgpath and nodes are written by the console's "Y" and not used here.
            if (k != "routers" && k != "lines" && k != "server" && k != "anchors" && k != "cfgpath" && k != "nodes" &&
                k != "bthome" && k != "mqtt")
                warnings->push_back(Entry::unknownKey(file, k, "at the top level"));
        }

    auto routers = section(root, "routers");
    if (!routers) return routers.error();
    for (const auto& kv : *routers) {
        std::string name = kv.first.Scalar();
        const YAML::Node& v = kv.second;
        if (!v.IsNull() && !v.IsMap())
            return base::Error(fmt::format("router {} is not a mapping", base::debugQuote(name)));
        Entry e(v, "router " + base::debugQuote(name));
        server::Router r;
        r.Name = name;
        r.Url = e.text("url").value_or("localhost:50051");
        r.Description = e.text("description").value_or("");
        r.Enabled = e.boolean("enabled").value_or(false);
        e.unknownKeys(warnings, file);
        if (e.err) return e.err;
        if (r.Enabled) svr.Routers[name] = std::make_shared<server::Router>(std::move(r));
    }

    auto lines = section(root, "lines");
    if (!lines) return lines.error();
    for (const auto& kv : *lines) {
        std::string name = kv.first.Scalar();
        const YAML::Node& v = kv.second;
        if (!v.IsNull() && !v.IsMap())
            return base::Error(fmt::format("line {} is not a mapping", base::debugQuote(name)));
        Entry e(v, "line " + base::debugQuote(name));
        server::Line l;
        l.Name = name;
        l.Url = e.text("url").value_or("localhost:3001");
        l.Description = e.text("description").value_or("");
        l.Anchors = e.integer("anchors").value_or(1);
        l.Enabled = e.boolean("enabled").value_or(false);
        l.Scan = e.boolean("scan").value_or(false);
        l.Advertise = e.boolean("advertise").value_or(false);
        l.Udp = e.boolean("udp").value_or(false);
        // A line table written back by "Y" carries the record's own name and
        // anchor list; "anchor" with a number is still a misspelt "anchors".
        if (YAML::Node n = v["name"]; n && n.IsScalar() && n.Scalar() == name) e.ignore("name");
        if (YAML::Node a = v["anchor"]; a && (a.IsNull() || a.IsSequence())) e.ignore("anchor");
        e.unknownKeys(warnings, file);
        if (e.err) return e.err;
        if (!l.Enabled) continue;
        // Anchor names are cut at the first hyphen, so such a line could never be addressed.
        if (name.find('-') != std::string::npos)
            return base::Error(
                fmt::format("line {}: a line name must not contain a hyphen", base::debugQuote(name)));
        if (l.Anchors < 1 || l.Anchors > server::kMaxAnchors)
            return base::Error(fmt::format("line {}: \"anchors\" must be 1 to {}, got {}",
                                           base::debugQuote(name), server::kMaxAnchors, l.Anchors));
        svr.Lines[name] = std::make_shared<server::Line>(std::move(l));
    }

    // bthome: {"<address>": <32 hex digits>}: the keys of nodes that encrypt their BTHome data.
    auto bthome = section(root, "bthome");
    if (!bthome) return bthome.error();
    std::vector<std::pair<decode::Mac, decode::Key>> keys;
    for (const auto& kv : *bthome) {
        const std::string& mac = kv.first.Scalar();
        auto m = decode::parseMac(mac);
        if (!m) return base::Error(fmt::format("bthome: {} is not an address", base::debugQuote(mac)));
        auto k = kv.second.IsScalar() ? decode::parseKey(kv.second.Scalar()) : std::nullopt;
        if (!k) return base::Error(fmt::format("bthome {}: the key must be 32 hex digits", base::debugQuote(mac)));
        keys.emplace_back(*m, *k);
    }

    auto mq = section(root, "mqtt");
    if (!mq) return mq.error();
    if (!mq->IsNull()) {
        Entry m(*mq, "mqtt");
        server::Mqtt r = svr.Mqtt ? *svr.Mqtt : server::Mqtt{};
        r.Enabled = m.boolean("enabled").value_or(r.Enabled);
        r.Url = m.text("url").value_or(r.Url);
        r.Port = m.port("port").value_or(r.Port);
        r.Qos = m.integer("qos").value_or(r.Qos);
        if (r.Qos < 0 || r.Qos > 2) m.failf(fmt::format("mqtt: \"qos\" must be 0, 1 or 2, got {}", r.Qos));
        r.Topic = m.text("topic").value_or(r.Topic);
        r.User = m.text("user").value_or(r.User);
        r.Passwd = m.text("passwd").value_or(r.Passwd);
        server::MqttLink& l = cl.values.mqtt;
        l.clientId = m.text("clientid").value_or(l.clientId);
        l.cleanSession = m.boolean("cleansession").value_or(l.cleanSession);
        l.gateway = m.text("gateway").value_or(l.gateway);
        l.tls = m.boolean("tls").value_or(l.tls);
        l.caFile = m.text("cafile").value_or(l.caFile);
        l.caPath = m.text("capath").value_or(l.caPath);
        l.certFile = m.text("certfile").value_or(l.certFile);
        l.keyFile = m.text("keyfile").value_or(l.keyFile);
        l.verifyName = m.boolean("verifyname").value_or(l.verifyName);
        l.retain = m.boolean("retain").value_or(l.retain);
        l.discovery = m.boolean("discovery").value_or(l.discovery);
        l.discoveryPrefix = m.text("discoveryprefix").value_or(l.discoveryPrefix);
        l.expireAfter = m.integer("expireafter").value_or(l.expireAfter);
        l.statsInterval = m.integer("statsinterval").value_or(l.statsInterval);
        if (l.statsInterval < 0)
            m.failf(fmt::format("mqtt: \"statsinterval\" must be 0 (never) or more seconds, got {}", l.statsInterval));
        if (l.expireAfter < 1)
            m.failf(fmt::format("mqtt: \"expireafter\" must be 1 or more seconds, got {}", l.expireAfter));
        if (l.discoveryPrefix.empty() || l.discoveryPrefix.find_first_of("+#") != std::string::npos)
            m.failf(fmt::format("mqtt: \"discoveryprefix\" must be a topic, got {}", base::debugQuote(l.discoveryPrefix)));
        cl.values.mqttnodes = m.boolean("nodes").value_or(cl.values.mqttnodes);
        if (l.certFile.empty() != l.keyFile.empty())
            m.failf("mqtt: \"certfile\" and \"keyfile\" go together");
        m.unknownKeys(warnings, file);
        if (m.err) return m.err;
        svr.Mqtt = std::make_shared<server::Mqtt>(std::move(r));
        svr.MqttInFile = *svr.Mqtt;
    }

    auto srv = section(root, "server");
    if (!srv) return srv.error();
    Entry e(*srv, "server");
    Options& o = cl.values;
    auto fill = [&](const char* key, auto& field, auto value) {
        if (value && !cl.given.count(key)) field = *value;
    };
    fill("verbose", o.verbose, e.boolean("verbose"));
    fill("jwt", o.jwt, e.boolean("jwt"));
    fill("grpcport", o.grpcport, e.port("grpcport"));
    fill("httpport", o.httpport, e.port("httpport"));
    fill("scanport", o.scanport, e.port("scanport"));
    fill("errorport", o.errorport, e.port("errorport"));
    for (auto [key, field] : {std::pair{"httpaddress", &o.httpaddress}, std::pair{"scanaddress", &o.scanaddress},
                              std::pair{"erroraddress", &o.erroraddress}})
        if (auto a = e.address(key)) *field = *a;
    if (auto origins = e.texts("alloworigins")) o.alloworigins = *origins;
    if (auto life = e.integer("tokenlifetime")) {
        if (*life < 0) e.failf(fmt::format("server: \"tokenlifetime\" must be 0 or more seconds, got {}", *life));
        o.tokenlifetime = *life;
    }
    if (auto print = e.boolean("printtokens")) o.printtokens = *print;
    if (auto cert = e.text("tlscert")) o.tlscert = *cert;
    if (auto key = e.text("tlskey")) o.tlskey = *key;
    if (auto plain = e.text("plainhttp")) {
        if (auto p = server::parsePlainHttp(*plain)) o.plainhttp = *p;
        else e.failf(fmt::format("server: \"plainhttp\" must be refuse or redirect, got {}", base::debugQuote(*plain)));
    }
    if (!e.err && o.tlscert.empty() != o.tlskey.empty())
        e.failf("server: \"tlscert\" and \"tlskey\" go together: set both for HTTPS, or neither");
    e.unknownKeys(warnings, file);
    if (!e.err) decode::setKeys(std::move(keys));
    return e.err;
}

}  // namespace gateway
