// Settings of the "controller" anchor model: addresses, buffer sizes, fault
// knobs per anchor, the virtual nodes and the flood generator. Read from the
// scenario's `controller`, `nodes`, `population` and `flood` keys and from
// options.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "nodes.h"

namespace YAML {
class Node;
}

namespace sim {

struct Scenario;

// Ways an anchor's events can be broken.
enum Malformed : unsigned {
    kBadLength = 1,     // the length byte of every reply is one too many
    kShortReply = 2,    // Command Complete carries the status only
    kBadReports = 4,    // advertising reports whose counts and lengths overrun the event
    kUnknownEvent = 8,  // an event of unknown code before every reply
};

struct AnchorFaults {
    bool silent = false;                  // answers nothing at all
    std::map<uint16_t, uint8_t> status;   // opcode -> status to answer with (no effect)
    unsigned malformed = 0;               // Malformed bits
    std::vector<int> dropReply;           // 1-based numbers of commands whose reply is lost
};

// What Read Buffer Size and LE Read Buffer Size announce.
struct Buffers {
    uint16_t aclLength = 27;
    uint16_t aclCount = 8;
    uint16_t leAclLength = 27;
    uint8_t leAclCount = 8;
};

struct AnchorSetup {
    std::optional<Address> address;
    AnchorFaults faults;
    std::optional<uint16_t> aclLength, aclCount, leAclLength;  // the controller's when not set
    std::optional<uint8_t> leAclCount;
    std::optional<int> maxLinks;  // the controller's when not set
};

struct FloodSetup {
    bool on = false;
    std::vector<int> anchors;  // empty: every anchor
    double rate = 0;           // reports per second; 0: as fast as the gateway reads
    int perEvent = 1;          // reports in one event (1 to 8)
    int addresses = 1;         // distinct sender addresses, used in turn
};

struct ControllerSetup {
    Address addressBase{0xc0, 0xde, 0x00, 0x00, 0x00, 0x00};  // anchor N: base + N
    std::map<int, Address> bridgeBases;  // bridges with an address of their own
    int credits = 1;                                          // Num_HCI_Command_Packets
    Buffers buffers;  // every anchor's unless its own are set
    int8_t txPower = 4;
    int connectMs = 5;    // from LE Create Connection to LE Connection Complete
    int completeMs = 10;  // from taking a host's ACL packet to reporting it sent
    int maxLinks = 32;    // links an anchor holds; one more is refused (Connection Limit Exceeded)
    std::map<int, AnchorSetup> anchors;  // per anchor number
    std::vector<NodeSpec> nodes;
    FloodSetup flood;

    // Anchor N of bridge B: the bridge's own base + N, else the base +
    // 256 * (B - 1) + N. Per-anchor addresses hold for bridge 1.
    Address addressOf(int anchor, int bridge = 1) const;
    const AnchorFaults& faultsOf(int anchor) const;
    Buffers buffersOf(int anchor) const;
    int maxLinksOf(int anchor) const;
    bool floods(int anchor) const;
};

// Reads the controller keys of a scenario's root mapping into `s`.
base::Error readControllerSetup(const YAML::Node& root, ControllerSetup& s);

// Option forms: "ANCHOR" (silent), "ANCHOR:OPCODE:STATUS" (status),
// "ANCHOR:KIND[,KIND]" (malformed: length, short, reports, unknown),
// "ANCHOR:N" (drop reply).
base::Error addSilent(ControllerSetup& s, const std::string& arg);
base::Error addStatus(ControllerSetup& s, const std::string& arg);
base::Error addMalformed(ControllerSetup& s, const std::string& arg);
base::Error addDropReply(ControllerSetup& s, const std::string& arg);

// Options given on the command line; empty ones leave the scenario alone.
struct ControllerOptions {
    std::string addressBase;
    std::vector<std::string> silent, status, malformed, dropReply;
    int population = -1;
    bool flood = false;
    double floodRate = -1;
    int floodPerEvent = 0;
    std::vector<int> floodAnchors;
};
base::Error applyControllerOptions(const ControllerOptions& o, ControllerSetup& s);

// The scenario's controller settings, created with defaults when missing.
ControllerSetup& controllerSetup(Scenario& sc);

}  // namespace sim
