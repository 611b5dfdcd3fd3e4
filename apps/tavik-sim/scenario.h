// The simulator's settings: a YAML scenario file, overridden by options.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "knobs.h"

namespace sim {

struct ControllerSetup;  // controller_setup.h

// Misbehaviour for tests; all off by default. Everything but close_after is
// sent when a gateway connects, before the anchors' boot texts.
struct Faults {
    int garbage = 0;          // bytes of non-zero garbage, then one zero byte
    int badCrc = 0;           // HCI frames for anchor 1 with a broken CRC
    int emptyFrames = 0;      // lone zero bytes (empty frames)
    int unexpectedType = -1;  // one frame of this type on anchor 1's channel
    bool unknownChannel = false;  // one HCI frame on the channel after the last anchor
    int oversize = 0;         // one frame with a payload of this many bytes
    bool split = false;       // write everything one byte per write
    int closeAfter = 0;       // close the connection after this many frames from the gateway
};

// One of several bridges a simulator serves, sharing one air.
struct BridgeSpec {
    int tcpPort = -1;  // 0: any free port, -1: off
    int udpPort = -1;
    int anchors = 0;   // 0: the scenario's `anchors`
};

struct Scenario {
    std::string listen = "127.0.0.1";
    int tcpPort = 4001;  // 0: any free port, -1: off
    int udpPort = 4001;
    int controlPort = -1;  // 0: any free port, -1: off
    int anchors = 3;
    std::string bootText = "boot";
    std::string model = "controller";
    bool verbose = false;
    Faults faults;
    std::vector<BridgeSpec> bridges;  // empty: one bridge on tcp_port and udp_port
    int bridge = 1;                   // the bridge a copy serves (see bridgeScenarios)
    std::shared_ptr<ControllerSetup> controller;  // settings of the "controller" model
    std::shared_ptr<Knobs> knobs = std::make_shared<Knobs>();  // shared by the copies every session holds
};

// Reads a scenario; keys missing from the file keep their defaults.
base::Result<Scenario> loadScenario(const std::string& path);
// The same from a document in memory; `name` stands for the path in errors.
base::Result<Scenario> parseScenario(const std::string& text, const std::string& name = "text");
// Checks values that options may have changed too.
base::Error validate(const Scenario& s);

// One copy per bridge with its ports, anchor count and number: the copies of
// a scenario with `bridges`, else the scenario itself.
std::vector<Scenario> bridgeScenarios(const Scenario& s);

}  // namespace sim
