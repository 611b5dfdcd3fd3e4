// The configuration document that the console's "Y" writes: every value
// the configuration knows, so that the file starts the gateway again as the
// configuration file of the next start.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include <yaml-cpp/yaml.h>

#include "base/error.h"
#include "config.h"
#include "server/state/server.h"

namespace gateway {

// What start-up read, kept for "Y".
struct SavedConfig {
    Options options;      // effective values of the options
    YAML::Node lines;     // the file's Lines section (keys lower-cased); undefined or null when it had none
    YAML::Node routers;   // the file's Routers section, likewise
    YAML::Node bthome;    // the file's BTHome keys, likewise: secrets, so the file is the owner's only
};

// The file's sections out of the configuration as read.
SavedConfig savedConfig(const Options& o, const YAML::Node& root);

// The YAML document: mapping keys sorted, records as mappings of their
// lower-case field names in field order, absent optional values as null.
// The line table stands in for `lines` only when the file had no such
// section. Copies the tables under the gateway lock (and the scan lock).
// `mqtt`, when given, gets the MQTT settings written.
std::string configDocument(const SavedConfig& cfg, server::Server& s, server::Mqtt* mqtt = nullptr);

// Writes `text` to `path` through a temporary file beside it, renamed over
// it when complete, with permissions rw-r--r--: a failure leaves the old
// file as it was. The error names the path and the reason.
base::Error writeConfigFile(const std::filesystem::path& path, const std::string& text, mode_t mode = 0644);

// The mode a saved document gets: the owner's only when it holds keys or a
// broker password.
mode_t configFileMode(const SavedConfig& cfg, const server::Mqtt& mqtt = {});

}  // namespace gateway
