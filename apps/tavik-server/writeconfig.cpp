#include "writeconfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <vector>

#include "base/text.h"

namespace gateway {
namespace {

using Emitter = YAML::Emitter;

template <class T, class F>
void optional(Emitter& e, const std::optional<T>& v, F&& emit) {
    if (v)
        emit(*v);
    else
        e << YAML::Null;
}

void emptyMap(Emitter& e) { e << YAML::Flow << YAML::BeginMap << YAML::EndMap; }

// A value of the file as read, its mappings with sorted keys. A quoted
// scalar stays quoted, so a text such as "true" keeps being a text.
void emitNode(Emitter& e, const YAML::Node& n) {
    switch (n.Type()) {
        case YAML::NodeType::Map: {
            // Keys only: assigning a YAML::Node (as a sort would) overwrites
            // the node it refers to.
            std::vector<std::string> keys;
            for (const auto& it : n) keys.push_back(it.first.Scalar());
            std::sort(keys.begin(), keys.end());
            if (keys.empty()) return emptyMap(e);
            e << YAML::BeginMap;
            for (const auto& k : keys) {
                e << YAML::Key << k << YAML::Value;
                emitNode(e, n[k]);
            }
            e << YAML::EndMap;
            return;
        }
        case YAML::NodeType::Sequence:
            if (n.size() == 0) {
                e << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
                return;
            }
            e << YAML::BeginSeq;
            for (const auto& item : n) emitNode(e, item);
            e << YAML::EndSeq;
            return;
        case YAML::NodeType::Scalar:
            if (n.Tag() == "!") e << YAML::DoubleQuoted;
            e << n.Scalar();
            return;
        default:
            e << YAML::Null;
    }
}

void emitJson(Emitter& e, const server::Json& j) {
    if (j.is_null()) {
        e << YAML::Null;
    } else if (j.is_boolean()) {
        e << j.get<bool>();
    } else if (j.is_number_integer()) {
        e << j.get<int64_t>();
    } else if (j.is_number_unsigned()) {
        e << j.get<uint64_t>();
    } else if (j.is_number()) {
        e << j.get<double>();
    } else if (j.is_string()) {
        e << j.get<std::string>();
    } else if (j.is_array()) {
        if (j.empty()) {
            e << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
            return;
        }
        e << YAML::BeginSeq;
        for (const auto& item : j) emitJson(e, item);
        e << YAML::EndSeq;
    } else {
        std::vector<std::string> keys;
        for (const auto& [k, v] : j.items()) keys.push_back(k);
        std::sort(keys.begin(), keys.end());
        if (keys.empty()) return emptyMap(e);
        e << YAML::BeginMap;
        for (const auto& k : keys) {
            e << YAML::Key << k << YAML::Value;
            emitJson(e, j.at(k));
        }
        e << YAML::EndMap;
    }
}

void emitAnchorData(Emitter& e, const server::AnchorData& d) {
    e << YAML::BeginMap;
    e << YAML::Key << "anchorid" << YAML::Value;
    emitJson(e, d.AnchorID);
    e << YAML::Key << "rssi" << YAML::Value;
    optional(e, d.RSSI, [&](int32_t v) { e << v; });
    e << YAML::Key << "timestamp" << YAML::Value;
    optional(e, d.Timestamp, [&](int64_t v) { e << v; });
    e << YAML::EndMap;
}

void emitAnchor(Emitter& e, const server::Anchor& a) {
    auto flag = [&](const char* key, const std::optional<bool>& v) {
        e << YAML::Key << key << YAML::Value;
        optional(e, v, [&](bool b) { e << b; });
    };
    auto text = [&](const char* key, const std::optional<std::string>& v) {
        e << YAML::Key << key << YAML::Value;
        optional(e, v, [&](const std::string& s) { e << s; });
    };
    e << YAML::BeginMap;
    e << YAML::Key << "anchorid" << YAML::Value;
    emitJson(e, a.AnchorID);
    flag("broadcasting", a.Broadcasting);
    flag("connected", a.Connected);
    text("location", a.Location);
    text("mac", a.MAC);
    e << YAML::Key << "nodemap" << YAML::Value;
    optional(e, a.NodeMap, [&](const std::map<std::string, server::AnchorData>& m) {
        if (m.empty()) return emptyMap(e);
        e << YAML::BeginMap;  // std::map: sorted
        for (const auto& [k, d] : m) {
            e << YAML::Key << k << YAML::Value;
            emitAnchorData(e, d);
        }
        e << YAML::EndMap;
    });
    flag("scanning", a.Scanning);
    flag("streaming", a.Streaming);
    text("version", a.Version);
    e << YAML::EndMap;
}

void emitLine(Emitter& e, const server::Line& l) {
    e << YAML::BeginMap;
    e << YAML::Key << "name" << YAML::Value << l.Name;
    e << YAML::Key << "advertise" << YAML::Value << l.Advertise;
    e << YAML::Key << "anchor" << YAML::Value;
    optional(e, l.Anchor, [&](const std::vector<server::Anchor>& v) {
        if (v.empty()) {
            e << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
            return;
        }
        e << YAML::BeginSeq;
        for (const auto& a : v) emitAnchor(e, a);
        e << YAML::EndSeq;
    });
    e << YAML::Key << "anchors" << YAML::Value << l.Anchors;
    e << YAML::Key << "description" << YAML::Value << l.Description;
    e << YAML::Key << "enabled" << YAML::Value << l.Enabled;
    e << YAML::Key << "scan" << YAML::Value << l.Scan;
    e << YAML::Key << "udp" << YAML::Value << l.Udp;
    e << YAML::Key << "url" << YAML::Value << l.Url;
    e << YAML::EndMap;
}

void emitNodeRecord(Emitter& e, const server::Node& n) {
    auto text = [&](const char* key, const std::optional<std::string>& v) {
        e << YAML::Key << key << YAML::Value;
        optional(e, v, [&](const std::string& s) { e << s; });
    };
    e << YAML::BeginMap;
    e << YAML::Key << "anchorlist" << YAML::Value;
    optional(e, n.AnchorList, [&](const std::vector<server::AnchorData>& v) {
        if (v.empty()) {
            e << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
            return;
        }
        e << YAML::BeginSeq;
        for (const auto& d : v) emitAnchorData(e, d);
        e << YAML::EndSeq;
    });
    e << YAML::Key << "connectable" << YAML::Value;
    optional(e, n.Connectable, [&](bool b) { e << b; });
    text("lastanchor", n.LastAnchor);
    e << YAML::Key << "lasttime" << YAML::Value;
    optional(e, n.LastTime, [&](int64_t t) { e << t; });
    e << YAML::Key << "mac" << YAML::Value << n.MAC;
    text("manufactordata", n.ManufactorData);
    text("name", n.Name);
    text("servicedata", n.ServiceData);
    text("services", n.Services);
    e << YAML::EndMap;
}

// A table of records under sorted keys.
template <class T, class F>
void emitTable(Emitter& e, const std::map<std::string, T>& table, F&& emit) {
    if (table.empty()) return emptyMap(e);
    e << YAML::BeginMap;
    for (const auto& [k, v] : table) {
        e << YAML::Key << k << YAML::Value;
        emit(e, v);
    }
    e << YAML::EndMap;
}

// The record's keys and the file-only settings, sorted; the password as it
// was given, so that the next start connects as this one does.
void emitMqtt(Emitter& e, const server::Mqtt& m, const Options& o) {
    const server::MqttLink& l = o.mqtt;
    auto text = [&](const char* key, const std::string& v) { e << YAML::Key << key << YAML::Value << YAML::DoubleQuoted << v; };
    e << YAML::BeginMap;
    text("cafile", l.caFile);
    text("capath", l.caPath);
    text("certfile", l.certFile);
    e << YAML::Key << "cleansession" << YAML::Value << l.cleanSession;
    text("clientid", l.clientId);
    e << YAML::Key << "discovery" << YAML::Value << l.discovery;
    text("discoveryprefix", l.discoveryPrefix);
    e << YAML::Key << "enabled" << YAML::Value << m.Enabled;
    e << YAML::Key << "expireafter" << YAML::Value << l.expireAfter;
    text("gateway", l.gateway);
    text("keyfile", l.keyFile);
    e << YAML::Key << "nodes" << YAML::Value << o.mqttnodes;
    text("passwd", m.Passwd);
    e << YAML::Key << "port" << YAML::Value << m.Port;
    e << YAML::Key << "qos" << YAML::Value << m.Qos;
    e << YAML::Key << "retain" << YAML::Value << l.retain;
    e << YAML::Key << "statsinterval" << YAML::Value << l.statsInterval;
    e << YAML::Key << "tls" << YAML::Value << l.tls;
    text("topic", m.Topic);
    text("url", m.Url);
    text("user", m.User);
    e << YAML::Key << "verifyname" << YAML::Value << l.verifyName;
    e << YAML::EndMap;
}

bool hasSection(const YAML::Node& n) { return n.IsDefined() && !n.IsNull(); }

std::string errnoText() { return base::errnoText(errno); }

}  // namespace

SavedConfig savedConfig(const Options& o, const YAML::Node& root) {
    SavedConfig c;
    c.options = o;
    if (root.IsMap()) {
        // Clones: the document must not change when the file's tree is used elsewhere.
        if (root["lines"]) c.lines = YAML::Clone(root["lines"]);
        if (root["routers"]) c.routers = YAML::Clone(root["routers"]);
        if (root["bthome"]) c.bthome = YAML::Clone(root["bthome"]);
    }
    return c;
}

std::string configDocument(const SavedConfig& cfg, server::Server& s, server::Mqtt* written) {
    std::map<std::string, server::Anchor> anchors;
    server::Mqtt mqtt;
    std::map<std::string, server::Line> lines;
    std::map<std::string, server::Node> nodes;
    {
        std::lock_guard lk(s.Lock);
        for (const auto& [k, a] : s.Anchors) anchors.emplace(k, *a);
        if (s.Mqtt) mqtt = *s.Mqtt;
        if (!hasSection(cfg.lines))
            for (const auto& [k, l] : s.Lines) lines.emplace(k, *l);
        std::lock_guard scan(s.advMutex);
        for (const auto& [k, n] : s.Nodes) nodes.emplace(k, *n);
    }

    const Options& o = cfg.options;
    Emitter e;
    e << YAML::BeginMap;
    e << YAML::Key << "anchors" << YAML::Value;
    emitTable(e, anchors, emitAnchor);
    if (hasSection(cfg.bthome)) {
        e << YAML::Key << "bthome" << YAML::Value;
        emitNode(e, cfg.bthome);
    }
    e << YAML::Key << "cfgpath" << YAML::Value << o.cfgpath;
    e << YAML::Key << "lines" << YAML::Value;
    if (hasSection(cfg.lines))
        emitNode(e, cfg.lines);
    else
        emitTable(e, lines, emitLine);
    e << YAML::Key << "mqtt" << YAML::Value;
    emitMqtt(e, mqtt, o);
    e << YAML::Key << "nodes" << YAML::Value;
    emitTable(e, nodes, emitNodeRecord);
    e << YAML::Key << "routers" << YAML::Value;
    if (hasSection(cfg.routers))
        emitNode(e, cfg.routers);
    else
        emptyMap(e);
    e << YAML::Key << "server" << YAML::Value << YAML::BeginMap;
    e << YAML::Key << "errorport" << YAML::Value << o.errorport;
    e << YAML::Key << "grpcport" << YAML::Value << o.grpcport;
    e << YAML::Key << "httpport" << YAML::Value << o.httpport;
    e << YAML::Key << "jwt" << YAML::Value << o.jwt;
    // HTTPS stays on in the file written back.
    const bool tls = !o.tlscert.empty();
    if (tls)
        e << YAML::Key << "plainhttp" << YAML::Value
          << (o.plainhttp == server::PlainHttp::Redirect ? "redirect" : "refuse");
    e << YAML::Key << "scanport" << YAML::Value << o.scanport;
    if (tls) {
        e << YAML::Key << "tlscert" << YAML::Value << o.tlscert;
        e << YAML::Key << "tlskey" << YAML::Value << o.tlskey;
    }
    e << YAML::Key << "verbose" << YAML::Value << o.verbose;
    e << YAML::EndMap;
    e << YAML::EndMap;
    if (written) *written = mqtt;
    return std::string(e.c_str()) + "\n";
}

mode_t configFileMode(const SavedConfig& cfg, const server::Mqtt& mqtt) {
    return hasSection(cfg.bthome) || !mqtt.Passwd.empty() ? 0600 : 0644;
}

base::Error writeConfigFile(const std::filesystem::path& path, const std::string& text, mode_t mode) {
    const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
    std::string tmp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
    std::error_code ec;
    const std::filesystem::path shown = std::filesystem::absolute(path, ec).lexically_normal();
    auto fail = [&](std::string_view what) {
        return base::Error(fmt::format("can't write {}: {}: {}", (ec ? path : shown).string(), what, errnoText()));
    };
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) return fail("create a temporary file");
    auto abandon = [&](std::string_view what) {
        base::Error err = fail(what);
        ::close(fd);
        ::unlink(tmp.c_str());
        return err;
    };
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return abandon("write");
        done += static_cast<std::size_t>(n);
    }
    if (::fchmod(fd, mode) != 0) return abandon("set permissions");
    if (::fsync(fd) != 0) return abandon("sync");
    if (::close(fd) != 0) {
        base::Error err = fail("close");
        ::unlink(tmp.c_str());
        return err;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        base::Error err = fail("rename");
        ::unlink(tmp.c_str());
        return err;
    }
    return {};
}

}  // namespace gateway
