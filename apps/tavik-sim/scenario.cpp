#include "scenario.h"

#include <functional>

#include <yaml-cpp/yaml.h>

#include <fmt/format.h>

#include "controller_setup.h"

namespace sim {

namespace {
template <class T>
void read(const YAML::Node& n, const char* key, T& into) {
    if (n[key]) into = n[key].as<T>();
}
}  // namespace

namespace {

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
    } catch (const YAML::Exception& e) {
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
    if (s.tcpPort < -1 || s.tcpPort > 65535) return base::Error(fmt::format("bad tcp port {}", s.tcpPort));
    if (s.udpPort < -1 || s.udpPort > 65535) return base::Error(fmt::format("bad udp port {}", s.udpPort));
    if (s.controlPort < -1 || s.controlPort > 65535) return base::Error(fmt::format("bad control port {}", s.controlPort));
    if (s.tcpPort < 0 && s.udpPort < 0) return base::Error("neither a tcp nor a udp port to listen on");
    if (s.faults.unexpectedType > 0x7F) return base::Error("unexpected_type must be a single-byte type below 0x80");
    return {};
}

}  // namespace sim
