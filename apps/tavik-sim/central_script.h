// The script of a virtual node that acts as central: which anchor it
// connects to, and the ATT PDUs it sends and expects once connected.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace YAML {
class Node;
}

namespace sim {

using Bytes = std::vector<uint8_t>;

// Expected bytes; -1 stands for any byte ("..").
using Pattern = std::vector<int>;

struct CentralStep {
    std::optional<Bytes> send;      // an ATT PDU to send first
    uint16_t channel = 4;           // the L2CAP channel it goes on (5: signaling, 6: security manager)
    int times = 1;                  // sent this many times at once (a flood)
    std::optional<Pattern> expect;  // then the next PDU from the anchor must match
    int timeoutMs = 5000;           // how long the expect waits
    bool disconnect = false;        // then end the link (the last step)
};

struct CentralSpec {
    // The target: anchor `anchor` of bridge `bridge`, or whichever anchor
    // advertises `address`.
    int bridge = 1;
    int anchor = 0;
    std::optional<std::array<uint8_t, 6>> address;
    int afterMs = -1;    // from finding the anchor advertising to connecting; -1: the controller's connect_ms
    int repeat = 1;      // runs of the script; 0: for ever
    bool hangUp = true;  // the node ends the link after a passed script
    std::vector<CentralStep> steps;
};

// Reads a node's `central:` mapping.
base::Result<CentralSpec> readCentral(const YAML::Node& n, const std::string& where);

// "0a 03 00", "0a0300", ".. 03 00": hex byte pairs or "..", separators
// blanks, colons and dashes.
base::Result<Pattern> parsePattern(const std::string& text);
bool matches(const Pattern& p, std::span<const uint8_t> pdu);
std::string patternText(const Pattern& p);

}  // namespace sim
