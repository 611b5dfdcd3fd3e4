// Discovery messages in the format home-automation tools read from MQTT:
// one device per node, a sensor per decoded number (its device class and
// unit) or text, a binary sensor per decoded on/off value, the nearest
// anchor and its RSSI as diagnostic sensors, all reading the node's
// observation topic; and one device for the gateway itself.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace server {

struct DiscoveryContext {
    std::string prefix = "homeassistant";  // discovery topics
    std::string stateTopic;                // <topic>/node/<mac>
    std::string availabilityTopic;         // <topic>/<gateway>/status
};

struct GatewayDiscovery {
    std::string prefix = "homeassistant";
    std::string gateway;            // its name in topics
    std::string statsTopic;         // <topic>/<gateway>/stats
    std::string availabilityTopic;  // <topic>/<gateway>/status
};

// The gateway's own device: its records per second and last report age,
// read from its figures on `statsTopic`.
std::vector<std::pair<std::string, std::string>> gatewayConfigs(const GatewayDiscovery& g);
// A line's or anchor's state (`unit`: "line1", "line1-03") as a diagnostic
// sensor of the gateway's device, reading the unit's status topic.
std::pair<std::string, std::string> unitConfig(const GatewayDiscovery& g, const std::string& unit,
                                               const std::string& stateTopic);

// (config topic, retained JSON payload) for the node `mac` whose observation
// body (the JSON members without braces) is `body`.
std::vector<std::pair<std::string, std::string>> discoveryConfigs(const DiscoveryContext& c, const std::string& mac,
                                                                  const std::string& body);

}  // namespace server
