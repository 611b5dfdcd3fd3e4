// The broker settings that only the configuration file sets: session,
// TLS, availability and retained state. The `Mqtt` record (broker, topic,
// credentials) stays what PUT /Mqtt replaces.
#pragma once

#include <string>

namespace server {

struct MqttLink {
    // The client id; empty: "tavik-" and the gateway's name, so that a
    // persistent session finds its queue again after a restart.
    std::string clientId;
    bool cleanSession = true;
    // Names this gateway in <topic>/<gateway>/status; empty: the host name.
    std::string gateway;
    // TLS, also switched on by an "mqtts://" url or port 8883.
    bool tls = false;
    std::string caFile;  // empty (and no caPath): the system's store
    std::string caPath;
    std::string certFile, keyFile;  // a client certificate, when the broker asks for one
    bool verifyName = true;         // the broker's certificate must name the host in url
    // The last state of each node kept by the broker for new subscribers.
    bool retain = true;
    // Discovery configs (retained) for the nodes' observations, under this
    // prefix; a node unheard for expireAfter seconds has them emptied.
    bool discovery = false;
    std::string discoveryPrefix = "homeassistant";
    int expireAfter = 600;
    // The gateway's figures (records per second, last report age) on
    // <topic>/<gateway>/stats every this many seconds; 0: never.
    int statsInterval = 30;
    bool operator==(const MqttLink&) const = default;
};

// The gateway's name in topics: `name`, else the host name, with the
// characters that topics reserve (/ + #) replaced.
std::string gatewayTopicName(const std::string& name);

}  // namespace server
