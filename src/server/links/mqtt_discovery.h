// Discovery messages in the format home-automation tools read from MQTT:
// one device per node, a sensor per decoded value (its device class and
// unit), the nearest anchor and its RSSI as diagnostic sensors, all reading
// the node's observation topic.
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

// (config topic, retained JSON payload) for the node `mac` whose observation
// body (the JSON members without braces) is `body`.
std::vector<std::pair<std::string, std::string>> discoveryConfigs(const DiscoveryContext& c, const std::string& mac,
                                                                  const std::string& body);

}  // namespace server
