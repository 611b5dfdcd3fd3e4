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

// Decoded on/off keys and the binary sensor classes that show them; a key
// not listed is a binary sensor without a class.
constexpr std::pair<const char*, const char*> kBinaryKinds[] = {
    {"battery_low", "battery"},
    {"battery_charging", "battery_charging"},
    {"carbon_monoxide", "carbon_monoxide"},
    {"cold", "cold"},
    {"connectivity", "connectivity"},
    {"door", "door"},
    {"garage_door", "garage_door"},
    {"gas", "gas"},
    {"heat", "heat"},
    {"light", "light"},
    {"lock", "lock"},
    {"moisture_detected", "moisture"},
    {"motion", "motion"},
    {"moving", "moving"},
    {"occupancy", "occupancy"},
    {"opening", "opening"},
    {"plug", "plug"},
    {"power_on", "power"},
    {"presence", "presence"},
    {"problem", "problem"},
    {"running", "running"},
    {"safety", "safety"},
    {"smoke", "smoke"},
    {"sound", "sound"},
    {"tamper", "tamper"},
    {"vibration", "vibration"},
    {"window", "window"},
};

// The key without the _2, _3 that a repeated value gets.
std::string baseKey(std::string key) {
    if (auto u = key.rfind('_'); u != std::string::npos && u + 1 < key.size() &&
                                 std::isdigit(static_cast<unsigned char>(key[u + 1])))
        key.resize(u);
    return key;
}

// A beacon's "power" is its transmit power at a distance, not watts.
constexpr Kind kTxPower = {"power", "signal_strength", "dBm"};

const Kind* kindOf(const std::string& format, const std::string& key) {
    const std::string k = baseKey(key);
    if (k == "power" && format != "bthome") return &kTxPower;
    for (const Kind& kind : kKinds)
        if (k == kind.key) return &kind;
    return nullptr;
}

const char* binaryClassOf(const std::string& key) {
    const std::string k = baseKey(key);
    for (const auto& [name, cls] : kBinaryKinds)
        if (k == name) return cls;
    return nullptr;
}

// Ids take only [a-zA-Z0-9_-].
std::string idOf(std::string_view s) {
    std::string out;
    for (char c : s)
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') out.push_back(c);
    return out;
}

// A name a template can read as value_json.X.name.
bool plainKey(std::string_view k) {
    if (k.empty() || !std::isalpha(static_cast<unsigned char>(k[0]))) return false;
    for (char c : k)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    return true;
}

Json gatewayDevice(const GatewayDiscovery& g) {
    Json device = Json::object();
    device["identifiers"] = Json::array({"tavik_gw_" + idOf(g.gateway)});
    device["name"] = g.gateway;
    device["model"] = "Tavik-Server";
    return device;
}

std::string gatewayConfigTopic(const GatewayDiscovery& g, const std::string& object) {
    return g.prefix + "/sensor/tavik_gw_" + idOf(g.gateway) + "/" + object + "/config";
}

}  // namespace

std::vector<std::pair<std::string, std::string>> gatewayConfigs(const GatewayDiscovery& g) {
    std::vector<std::pair<std::string, std::string>> out;
    const std::string id = "tavik_gw_" + idOf(g.gateway);
    auto figure = [&](const std::string& object, const std::string& label, const std::string& member,
                      const char* unit) {
        Json s = Json::object();
        s["name"] = label;
        s["unique_id"] = id + "_" + object;
        s["state_topic"] = g.statsTopic;
        s["value_template"] = "{{ value_json." + member + " }}";
        s["availability_topic"] = g.availabilityTopic;
        s["device"] = gatewayDevice(g);
        s["unit_of_measurement"] = unit;
        s["state_class"] = "measurement";
        return s;
    };
    out.emplace_back(gatewayConfigTopic(g, "records_per_second"),
                     figure("records_per_second", "Records per second", "RecordsPerSecond", "records/s").dump());
    Json age = figure("last_report_age", "Last report age", "LastReportAge", "s");
    age["device_class"] = "duration";
    out.emplace_back(gatewayConfigTopic(g, "last_report_age"), age.dump());
    return out;
}

std::pair<std::string, std::string> unitConfig(const GatewayDiscovery& g, const std::string& unit,
                                               const std::string& stateTopic) {
    const std::string object = idOf(unit) + "_state";
    Json s = Json::object();
    s["name"] = unit + " state";
    s["unique_id"] = "tavik_gw_" + idOf(g.gateway) + "_" + object;
    s["state_topic"] = stateTopic;  // the payload is the state: online, recovering, lost
    s["availability_topic"] = g.availabilityTopic;
    s["device"] = gatewayDevice(g);
    s["entity_category"] = "diagnostic";
    return {gatewayConfigTopic(g, object), s.dump()};
}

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
    std::string format;
    if (decoded && decoded->contains("Format") && (*decoded)["Format"].is_string()) format = (*decoded)["Format"];
    if (!format.empty()) device["model"] = format;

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
    auto put = [&](const std::string& object, const Json& s, const char* component = "sensor") {
        out.emplace_back(c.prefix + "/" + component + "/" + node + "/" + object + "/config", s.dump());
    };
    if (decoded)
        for (const auto& [key, v] : decoded->items()) {
            // The template reads the key by name: only plain ones.
            const std::string object = idOf(key);
            if (key == "Format" || !plainKey(key)) continue;
            const std::string path = "value_json.Decoded." + key;
            if (v.is_boolean()) {
                Json s = sensor(object, key, "{{ 'ON' if " + path + " else 'OFF' }}");
                s["payload_on"] = "ON";
                s["payload_off"] = "OFF";
                if (const char* cls = binaryClassOf(key)) s["device_class"] = cls;
                put(object, s, "binary_sensor");
            } else if (v.is_number()) {
                Json s = sensor(object, key, "{{ " + path + " }}");
                if (const Kind* k = kindOf(format, key)) {
                    s["device_class"] = k->deviceClass;
                    s["unit_of_measurement"] = k->unit;
                    s["state_class"] = "measurement";
                }
                put(object, s);
            } else if (v.is_string()) {
                put(object, sensor(object, key, "{{ " + path + " }}"));  // text: no class, no unit
            }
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
