// Command line and configuration file of the gateway.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "base/error.h"
#include "server/http/tls.h"
#include "server/links/mqtt_link.h"
#include "server/state/server.h"

namespace gateway {

inline constexpr const char* project = "Tavik-Server";

// Option values after precedence: command line, then file, then default.
struct Options {
    bool verbose = true;
    bool jwt = false;
    int grpcport = 50051;
    int httpport = 8080;
    int scanport = 3000;
    int errorport = 3001;
    std::string cfgpath = ".";
    // File-only settings of the server section.
    // Listen addresses; unset: every interface, except that the scan and
    // error streams stay on loopback in authenticated mode.
    std::optional<std::string> httpaddress, scanaddress, erroraddress;
    // Origins whose pages may write (PUT, POST, DELETE); reads are open to all.
    std::vector<std::string> alloworigins;
    // Seconds the issued tokens are valid; 0: they do not expire.
    int tokenlifetime = 0;
    // The tokens on the process log instead of the owner-only token file.
    bool printtokens = false;
    // PEM files: when set, the HTTP port speaks HTTPS.
    std::string tlscert, tlskey;
    // What a plain HTTP request to the HTTPS port gets.
    server::PlainHttp plainhttp = server::PlainHttp::Refuse;
    // The mqtt section's settings beyond the Mqtt record.
    server::MqttLink mqtt;
    // Node observations on <topic>/node/<mac> (mqtt.nodes).
    bool mqttnodes = false;
};

struct CommandLine {
    Options values;
    std::set<std::string> given;  // names of the options set on the command line, without "server."
};

// Parses the command line. A bad command line or a help request prints the
// problem and the usage text on standard error and ends with status 2.
CommandLine parseCommandLine(int argc, char** argv);

// The directories searched for the configuration file, in order, as
// absolute paths; one entry when `cfgpath` is the current directory.
std::vector<std::filesystem::path> configDirs(const std::string& cfgpath);
// The configuration file in `cfgpath`, else in the current directory.
std::optional<std::filesystem::path> findConfigFile(const std::string& cfgpath);
// The process-log line for a missing file: where it was looked for.
std::string notFoundDetail(const std::string& cfgpath);

// Reads the file with every mapping key lower-cased. Errors carry the
// reader's text.
base::Result<YAML::Node> readConfigFile(const std::filesystem::path& path);
// The same from the file's text.
base::Result<YAML::Node> parseConfig(const std::string& text);

// The routers and lines of the file (enabled ones only) go into `svr`'s
// tables; the file's server section fills the options not given on the
// command line; its mqtt section replaces the MQTT settings. A wrongly typed entry is an error naming it. A key that
// names nothing (a misspelt one) is not an error: when `warnings` is given,
// it gets one line per such key naming the key and `file`.
base::Error applyConfig(const YAML::Node& root, server::Server& svr, CommandLine& cl,
                        std::vector<std::string>* warnings = nullptr, const std::string& file = "");

}  // namespace gateway
