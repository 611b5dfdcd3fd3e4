#include "server/links/mqtt_discovery.h"

#include <cctype>

#include "server/state/records.h"

namespace server {

namespace {

struct Kind {
    const char* key;
    const char* deviceClass;
    const char* unit;
};

// Decoded keys (without a _2, _3 suffix) and how the tools show them.
constexpr Kind kKinds[] = {
    {"temperature", "temperature", "°C"}, {"humidity", "humidity", "%"},      {"pressure", "pressure", "Pa"},
    {"battery", "battery", "%"},          {"illuminance", "illuminance", "lx"}, {"voltage", "voltage", "V"},
    {"co2", "carbon_dioxide", "ppm"},     {"energy", "energy", "kWh"},        {"power", "power", "W"},
    {"current", "current", "A"},          {"distance", "distance", "m"},      {"duration", "duration", "s"},
    {"moisture", "moisture", "%"},        {"tx_power", "signal_strength", "dBm"},
};

const Kind* kindOf(std::string key) {
    if (auto u = key.rfind('_'); u != std::string::npos && u + 1 < key.size() &&
                                 std::isdigit(static_cast<unsigned char>(key[u + 1])))
        key.resize(u);
    for (const Kind& k : kKinds)
        if (key == k.key) return &k;
    return nullptr;
}

// Ids take only [a-zA-Z0-9_-].
std::string idOf(std::string_view s) {
    std::string out;
    for (char c : s)
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') out.push_back(c);
    return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> discoveryConfigs(const DiscoveryContext& c, const std::string& mac,
                                                                  const std::string& body) {
    std::vector<std::pair<std::string, std::string>> out;
    Json j = Json::parse("{" + body + "}", nullptr, /*allow_exceptions=*/false);
    if (!j.is_object()) return out;
    const std::string node = "tavik_" + idOf(mac);
    Json device = Json::object();
    device["identifiers"] = Json::array({node});
    device["connections"] = Json::array({Json::array({"mac", mac})});
    const std::string name = j.value("Name", "");
    device["name"] = name.empty() ? mac : name;
    const Json* decoded = j.contains("Decoded") && j["Decoded"].is_object() ? &j["Decoded"] : nullptr;
    if (decoded && decoded->contains("Format")) device["model"] = (*decoded)["Format"];

    auto sensor = [&](const std::string& object, const std::string& label, const std::string& tmpl) {
        Json s = Json::object();
        s["name"] = label;
        s["unique_id"] = node + "_" + object;
        s["state_topic"] = c.stateTopic;
        s["value_template"] = tmpl;
        s["availability_topic"] = c.availabilityTopic;
        s["device"] = device;
        return s;
    };
    auto put = [&](const std::string& object, const Json& s) {
        out.emplace_back(c.prefix + "/sensor/" + node + "/" + object + "/config", s.dump());
    };
    if (decoded)
        for (const auto& [key, v] : decoded->items()) {
            if (!v.is_number()) continue;
            const std::string object = idOf(key);
            Json s = sensor(object, key, "{{ value_json.Decoded." + key + " }}");
            if (const Kind* k = kindOf(key)) {
                s["device_class"] = k->deviceClass;
                s["unit_of_measurement"] = k->unit;
                s["state_class"] = "measurement";
            }
            put(object, s);
        }
    Json rssi = sensor("rssi", "RSSI", "{{ value_json.Anchors[0].RSSI }}");
    rssi["device_class"] = "signal_strength";
    rssi["unit_of_measurement"] = "dBm";
    rssi["state_class"] = "measurement";
    rssi["entity_category"] = "diagnostic";
    put("rssi", rssi);
    Json anchor = sensor("anchor", "Nearest anchor", "{{ value_json.Anchors[0].AnchorID }}");
    anchor["entity_category"] = "diagnostic";
    put("anchor", anchor);
    return out;
}

}  // namespace server
