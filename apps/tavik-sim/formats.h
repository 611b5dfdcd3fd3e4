// Frames of the published beacon and sensor formats, built from a node's
// scenario mapping: Eddystone (UID, URL, TLM) and BTHome v2 as service data,
// Ruuvi data format 5 as manufacturer data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace YAML {
class Node;
}

namespace sim {

using Bytes = std::vector<uint8_t>;

// eddystone: {frame: uid, namespace: <20 hex digits>, instance: <12 hex digits>, power: -20}
//            {frame: url, url: "https://www.example.com/", power: -20}
//            {frame: tlm, voltage: 3.0, temperature: 24.5, count: 100, uptime: 260}
// The service data after its UUID (0xFEAA).
base::Result<Bytes> eddystoneFrame(const YAML::Node& n, const std::string& where);

// bthome: {temperature: 21.3, humidity: 54.1, battery: 87, ...}, objects in the order given.
// The service data after its UUID (0xFCD2), unencrypted.
base::Result<Bytes> bthomeFrame(const YAML::Node& n, const std::string& where);

// ruuvi: {temperature: 24.3, humidity: 53.49, pressure: 100044, voltage: 2.977, tx_power: 4,
//         movement: 66, sequence: 205}; absent values are sent as "not available". The
// manufacturer data, company identifier first; `mac` is the node's address.
base::Result<Bytes> ruuviFrame(const YAML::Node& n, const std::array<uint8_t, 6>& mac, const std::string& where);

}  // namespace sim
