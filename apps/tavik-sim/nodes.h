// Virtual BLE nodes that the simulated anchors hear while they scan: what
// each one advertises, how often, and how loud.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/error.h"
#include "central_script.h"
#include "gatt.h"

namespace YAML {
class Node;
}

namespace sim {

using Bytes = std::vector<uint8_t>;
using Address = std::array<uint8_t, 6>;  // printed order, most significant first

// An iBeacon frame (manufacturer data 4c 00 02 15 ...).
struct Beacon {
    Bytes uuid;  // 16 bytes, printed order
    uint16_t major = 0, minor = 0;
    int8_t power = -59;
};

// A 7b 01 sensor frame: company 0x017b, handle, unit code, 8 reserved bytes,
// a 10-byte name and a little-endian float.
struct Sensor {
    uint8_t handle = 1;
    uint8_t unit = 'U';  // 'H' volts, 'U' degrees Celsius, anything else raw
    std::string name = "sensor";
    float value = 20.0f;
    float step = 0.1f;  // the reading wanders by up to this much per frame
};

struct ServiceData {
    Bytes uuid;  // 2, 4 or 16 bytes as sent (least significant first)
    Bytes data;
};

// The AD structures of one advertising or scan-response payload.
struct AdFields {
    bool flags = false;  // 02 01 06
    std::string name;
    bool shortName = false;  // type 0x08 instead of 0x09
    Bytes manufacturer;      // company identifier first, as sent
    std::optional<Beacon> beacon;
    std::optional<Sensor> sensor;
    std::vector<Bytes> services16, services32, services128;  // as sent
    std::vector<ServiceData> serviceData;
    std::optional<int8_t> txPower;
    Bytes raw;  // appended as given, for odd payloads

    bool empty() const;
};

// How a node misbehaves once an anchor is connected to it.
struct NodeFaults {
    bool attSilent = false;        // never answers ATT
    bool malformed = false;        // every ATT answer loses its last byte
    bool oversize = false;         // every ATT answer is padded past the client's receive MTU
    int disconnectOnRead = 0;      // the n-th read request ends the link instead of being answered
    bool signalOnConnect = false;  // a connection parameter update request and an SMP pairing request at once
    bool silentOnWrite = false;    // write, prepare and execute requests are never answered
    int disconnectOnWrite = 0;     // the n-th of them ends the link instead of being answered
    bool any() const {
        return attSilent || malformed || oversize || disconnectOnRead || signalOnConnect || silentOnWrite ||
               disconnectOnWrite;
    }
};

struct NodeSpec {
    std::string label;  // for messages
    Address addr{};
    bool random = false;
    bool connectable = true;
    double intervalMs = 1000;
    int rssi = -65;   // centre of the wandering RSSI
    int spread = 8;   // the RSSI stays within rssi +- spread (before the per-anchor offset)
    std::vector<int> anchors;  // anchors that hear it; empty: all
    std::map<int, int> rssiByAnchor;  // centre of the RSSI at these anchors, in place of rssi and the offset
    AdFields adv, scanResponse;
    std::optional<std::vector<ServiceSpec>> gatt;  // none: the default table
    uint16_t mtu = 247;                            // the node's ATT receive MTU
    NodeFaults faults;
    std::optional<CentralSpec> central;            // the node also connects to an anchor as central

    // The name in its advertising data or scan response, else its label.
    std::string deviceName() const;
    // The centre of its RSSI at `anchor`: as set for it, else rssi plus `offset`.
    int rssiAt(int anchor, int offset) const;
};

// Builds the payload; an error when it exceeds 31 bytes. `sensorValue`
// replaces the sensor's configured reading.
base::Result<Bytes> buildAd(const AdFields& f, float sensorValue);
base::Result<Bytes> buildAd(const AdFields& f);

// The sensor frame's manufacturer data (company identifier included).
Bytes sensorFrame(const Sensor& s, float value);

// Reads one node mapping.
base::Result<NodeSpec> readNode(const YAML::Node& n, std::size_t index);
// A mixed population of `count` nodes, the same for the same seed.
std::vector<NodeSpec> population(int count, uint32_t seed);

// Text helpers shared with the scenario reader.
base::Result<Address> parseAddress(const std::string& text);
std::string addressText(const Address& a);
base::Result<Bytes> parseHex(const std::string& text);
// A UUID in its text form (most significant first, dashes allowed) as sent.
base::Result<Bytes> parseUuid(const std::string& text, std::size_t width);

// Advertising event type of a node: 0 connectable, 2 scannable, 3 neither.
uint8_t eventType(const NodeSpec& n);

}  // namespace sim
