#include "scenario.h"

#include <functional>

#include <yaml-cpp/yaml.h>

#include <fmt/format.h>

#include <map>

#include "controller_setup.h"

namespace sim {

namespace {
template <class T>
void read(const YAML::Node& n, const char* key, T& into) {
    // An absent key leaves the default in place. A value that does not convert to T throws, and
    // readScenario turns that into an error.
    if (n[key]) into = n[key].as<T>();
}
}  // namespace

namespace {

base::Error readBridges(const YAML::Node& root, Scenario& s) {
    auto bs = root["bridges"];
    if (!bs) return {};
    // An empty s.bridges stands for a single bridge on the scenario's own ports, so an empty list
    // is refused instead of being taken for that.
    if (!bs.IsSequence() || bs.size() == 0) return base::Error("bridges: want a list of bridges");
    for (std::size_t i = 0; i < bs.size(); ++i) {
        const auto where = fmt::format("bridge {}", i + 1);
        const YAML::Node b = bs[i];
        if (!b.IsMap()) return base::Error(where + ": not a mapping");
        BridgeSpec bridge;
        // Walking the keys, rather than looking each one up as read() does, is what lets a
        // misspelt key be reported.
        for (auto it = b.begin(); it != b.end(); ++it) {
            const auto key = it->first.as<std::string>();
            if (key == "tcp_port") bridge.tcpPort = it->second.as<int>();
            else if (key == "udp_port") bridge.udpPort = it->second.as<int>();
            else if (key == "anchors") bridge.anchors = it->second.as<int>();
            else if (key == "address") {
                auto a = parseAddress(it->second.as<std::string>());
                if (!a) return base::Error::wrap(where, a.error());
                // Filed under the number counted from 1 that bridgeScenarios gives its copies: the
                // first list entry is bridge 1.
                controllerSetup(s).bridgeBases[static_cast<int>(i + 1)] = *a;
            } else {
                return base::Error(fmt::format("{}: unknown key {}", where, key));
            }
        }
        s.bridges.push_back(bridge);
    }
    return {};
}

// -1 turns a port off and 0 asks for any free one, so both pass the range checks, but at least one
// of the two must be on. `where` is put in front as it is and brings its own colon and space.
base::Error validatePorts(int tcp, int udp, const std::string& where) {
    if (tcp < -1 || tcp > 65535) return base::Error(fmt::format("{}bad tcp port {}", where, tcp));
    if (udp < -1 || udp > 65535) return base::Error(fmt::format("{}bad udp port {}", where, udp));
    if (tcp < 0 && udp < 0) return base::Error(where + "neither a tcp nor a udp port to listen on");
    return {};
}

// Every anchor of every bridge has an address of its own: the air tells
// them apart by it.
base::Error distinctAddresses(const Scenario& s) {
    if (!s.controller) return {};
    std::map<Address, std::string> seen;
    // The copies carry the anchor count already resolved, so a bridge that left it at 0 is checked
    // with the scenario's count.
    for (const auto& b : bridgeScenarios(s)) {
        for (int n = 1; n <= b.anchors; ++n) {
            const auto where = fmt::format("bridge {} anchor {}", b.bridge, n);
            // emplace leaves an existing entry alone, so on a clash it->second still names the
            // anchor that had the address first.
            auto [it, fresh] = seen.emplace(s.controller->addressOf(n, b.bridge), where);
            if (!fresh)
                return base::Error(fmt::format("{} and {} have the same address {}", it->second, where,
                                               addressText(it->first)));
        }
    }
    return {};
}

// `load` gives the document; `path` names it in errors.
base::Result<Scenario> readScenario(const std::string& path, const std::function<YAML::Node()>& load) {
    Scenario s;
    try {
        YAML::Node root = load();
        if (!root.IsMap() && !root.IsNull()) return base::Error(fmt::format("scenario {}: not a mapping", path));
        read(root, "listen", s.listen);
        read(root, "tcp_port", s.tcpPort);
        read(root, "udp_port", s.udpPort);
        read(root, "control_port", s.controlPort);
        read(root, "anchors", s.anchors);
        read(root, "boot_text", s.bootText);
        read(root, "model", s.model);
        read(root, "verbose", s.verbose);
        if (auto f = root["faults"]) {
            read(f, "garbage", s.faults.garbage);
            read(f, "bad_crc", s.faults.badCrc);
            read(f, "empty_frames", s.faults.emptyFrames);
            read(f, "unexpected_type", s.faults.unexpectedType);
            read(f, "unknown_channel", s.faults.unknownChannel);
            read(f, "oversize", s.faults.oversize);
            read(f, "split", s.faults.split);
            read(f, "close_after", s.faults.closeAfter);
        }
        if (auto e = readControllerSetup(root, controllerSetup(s))) return base::Error::wrap("scenario " + path, e);
        if (auto e = readBridges(root, s)) return base::Error::wrap("scenario " + path, e);
    } catch (const std::exception& e) {  // the reader's own, and the stream's (a directory)
        return base::Error(fmt::format("scenario {}: {}", path, e.what()));
    }
    if (auto e = validate(s)) return base::Error::wrap("scenario " + path, e);
    return s;
}

}  // namespace

base::Result<Scenario> loadScenario(const std::string& path) {
    return readScenario(path, [&] { return YAML::LoadFile(path); });
}

base::Result<Scenario> parseScenario(const std::string& text, const std::string& name) {
    return readScenario(name, [&] { return YAML::Load(text); });
}

base::Error validate(const Scenario& s) {
    // Channel bytes 5*N+1 stay single-byte fields up to 25 anchors.
    if (s.anchors < 1 || s.anchors > 25) return base::Error(fmt::format("anchors must be 1 to 25, not {}", s.anchors));
    if (s.controlPort < -1 || s.controlPort > 65535) return base::Error(fmt::format("bad control port {}", s.controlPort));
    // With a bridge list the copies take their ports from the list, so the scenario's own ports
    // matter only without one.
    if (s.bridges.empty()) {
        if (auto e = validatePorts(s.tcpPort, s.udpPort, "")) return e;
    }
    for (std::size_t i = 0; i < s.bridges.size(); ++i) {
        const auto& b = s.bridges[i];
        const auto where = fmt::format("bridge {}: ", i + 1);
        if (b.anchors < 0 || b.anchors > 25) return base::Error(fmt::format("{}anchors must be 1 to 25, not {}", where, b.anchors));
        if (auto e = validatePorts(b.tcpPort, b.udpPort, where)) return e;
    }
    // Only the upper bound is checked: a negative value means the fault is off, and openingFaults
    // sends the frame from 0 up.
    if (s.faults.unexpectedType > 0x7F) return base::Error("unexpected_type must be a single-byte type below 0x80");
    // Comes last because it loops over anchor counts that the checks above have limited to 25.
    return distinctAddresses(s);
}

std::vector<Scenario> bridgeScenarios(const Scenario& s) {
    if (s.bridges.empty()) return {s};
    std::vector<Scenario> out;
    for (std::size_t i = 0; i < s.bridges.size(); ++i) {
        // A full copy, so the controller settings and knobs stay shared through their pointers.
        Scenario b = s;
        // Without a list of its own, a copy given to bridgeScenarios again yields just itself.
        b.bridges.clear();
        b.bridge = static_cast<int>(i + 1);
        b.tcpPort = s.bridges[i].tcpPort;
        b.udpPort = s.bridges[i].udpPort;
        // With anchors 3 in the scenario and bridges asking for 5 and 0, the copies get 5 and 3.
        if (s.bridges[i].anchors > 0) b.anchors = s.bridges[i].anchors;
        out.push_back(std::move(b));
    }
    return out;
}

}  // namespace sim
