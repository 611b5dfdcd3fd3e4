// Records of the gateway's tables, shared by the REST API and the console,
// with their JSON forms (keys in field order, absent optional fields left out).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace server {

using Json = nlohmann::ordered_json;

struct Router {
    std::string Name;
    std::string Description;
    bool Enabled = false;
    std::string Url;
    bool operator==(const Router&) const = default;
};

struct AnchorData {
    Json AnchorID;  // the gateway stores the short anchor identifier text
    std::optional<int32_t> RSSI;
    std::optional<int64_t> Timestamp;  // ms since the Unix epoch
    bool operator==(const AnchorData&) const = default;
};

struct Anchor {
    Json AnchorID;
    std::optional<bool> Broadcasting;
    std::optional<bool> Connected;
    std::optional<std::string> Location;
    std::optional<std::string> MAC;
    std::optional<std::map<std::string, AnchorData>> NodeMap;
    std::optional<bool> Scanning;
    std::optional<bool> Streaming;
    std::optional<std::string> Version;
    bool operator==(const Anchor&) const = default;
};

struct Line {
    std::string Name;
    bool Advertise = false;
    std::optional<std::vector<server::Anchor>> Anchor;  // only ever stored by REST clients
    int32_t Anchors = 0;
    std::string Description;
    bool Enabled = false;
    bool Scan = false;
    bool Udp = false;
    std::string Url;
    bool operator==(const Line&) const = default;
};

struct Node {
    std::optional<std::vector<AnchorData>> AnchorList;
    std::optional<bool> Connectable;
    std::optional<std::string> LastAnchor;
    std::optional<int64_t> LastTime;
    std::string MAC;
    std::optional<std::string> ManufactorData;
    std::optional<std::string> Name;
    std::optional<std::string> ServiceData;
    std::optional<std::string> Services;
    bool operator==(const Node&) const = default;
};

struct Mqtt {
    bool Enabled = false;
    std::string Passwd;
    int32_t Port = 0;
    int32_t Qos = 0;
    std::string Topic;
    std::string Url;
    std::string User;
    bool operator==(const Mqtt&) const = default;
};

// Error body of the REST API.
struct Error {
    int32_t Code = 0;
    std::string Message;
    bool operator==(const Error&) const = default;
};

// JSON forms.
Json toJson(const Router& r);
Json toJson(const AnchorData& d);
Json toJson(const Anchor& a);
Json toJson(const Line& l);
Json toJson(const Node& n);
Json toJson(const Mqtt& m);
Json toJson(const Error& e);

// Reading records from JSON objects. Keys are matched exactly first, then
// without regard to case; unknown keys are ignored, absent or null ones keep
// the field's zero value. A value of the wrong type is an error naming the key.
base::Result<Router> routerFromJson(const Json& j);
base::Result<AnchorData> anchorDataFromJson(const Json& j);
base::Result<Anchor> anchorFromJson(const Json& j);
base::Result<Line> lineFromJson(const Json& j);
base::Result<Node> nodeFromJson(const Json& j);
base::Result<Mqtt> mqttFromJson(const Json& j);
base::Result<Error> errorFromJson(const Json& j);

// The same from a JSON text (a request body); a syntax error is an error.
template <class T>
base::Result<T> parseJson(std::string_view text);

}  // namespace server
