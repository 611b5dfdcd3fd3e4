// Command-line options and the Tavik-Log.yaml file: the command line wins
// over the file, the file over the defaults.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <yaml-cpp/yaml.h>

#include "base/error.h"

namespace taviklog {

inline constexpr const char* kProject = "Tavik-Log";

struct Options {
    bool verbose = true;
    std::string url = "localhost";
    int scanport = 3000;
    int errorport = 3001;  // accepted, unused
    std::string cfgpath = ".";
    std::string datapath = ".";
    std::string logpath = "log";
    // One file per anchor per day only, no file per address (the mac family
    // and quib files by address cost an inode and a block per address).
    bool anchoronly = false;
    // Longest wait, in seconds, between tries to reach a scan stream that
    // refused or closed at once; 0 ends the program instead.
    int retrymax = 30;
};

inline constexpr int kMaxRetryMax = 3600;

// Parses the command line and the configuration file. Returns the exit
// status when the program must end (2 for a bad command line or help); a
// broken configuration file ends the process with status 1. Prints
// "No config file!" when none is found and verbose is on.
std::optional<int> loadOptions(int argc, char** argv, Options& o);

// The parsed Tavik-Log.yaml `doc` (read from `path`, named in texts) into
// `o`, leaving alone the keys for which `onCommandLine` is true. A wrongly
// typed or out-of-range value is an error naming the key; an unknown key
// only gets a process-log line.
base::Error applyOptionsFile(const YAML::Node& doc, const std::string& path,
                             const std::function<bool(const std::string&)>& onCommandLine, Options& o);

}  // namespace taviklog
