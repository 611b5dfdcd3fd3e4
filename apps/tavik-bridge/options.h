// Settings of Tavik-Bridge: long options and Tavik-Bridge.yaml, the command
// line winning over the file.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "base/error.h"

namespace bridge {

inline constexpr const char* kProgram = "Tavik-Bridge";

// One controller behind the bridge, as written after "N=":
//   unix:PATH                         a Unix-domain stream socket speaking H4
//   serial:PATH[:BAUD[:rtscts|none]]  a serial device (default 1000000, rtscts)
struct AnchorConf {
    enum class Kind { Unix, Serial };
    int anchor = 0;
    Kind kind = Kind::Unix;
    std::string path;
    unsigned baud = 0;
    bool rtscts = false;
    std::string text() const;  // as given after "N=", e.g. "serial:/dev/ttyACM0:1000000:rtscts"
};

inline constexpr unsigned kDefaultBaud = 1000000;

// "N=DEVICE"
base::Result<AnchorConf> parseAnchor(std::string_view arg);
// DEVICE alone, for anchor `n`.
base::Result<AnchorConf> parseAnchor(int n, std::string_view conf);
// Rates the serial driver takes.
bool standardBaud(unsigned baud);
// Numbers 1 to 20, each once, at least one anchor.
base::Error checkAnchors(const std::vector<AnchorConf>& anchors);

struct Options {
    std::string cfgpath = ".";
    std::string listen = "127.0.0.1:4000";  // ADDRESS:PORT, port 0: any free one
    bool udp = false;
    std::vector<AnchorConf> anchors;
    int reopenMinMs = 250;   // first wait before a lost controller is opened again
    int reopenMaxMs = 8000;  // doubled after each failure up to this
    bool verbose = false;    // one line per frame of the gateway dropped
};

// Parses argv and the file; an error names the option or key. Returns
// nullopt (and the exit status in `exitCode`) when an option ends the
// program by itself (--help, --version).
base::Result<std::optional<Options>> parseOptions(int argc, char** argv, int& exitCode);

// The parsed Tavik-Bridge.yaml `root` (read from `path`, named in errors)
// into `o`; options for which `given` is true (named as on the command
// line) are left alone.
base::Error applyFile(const YAML::Node& root, const std::string& path, Options& o,
                      const std::function<bool(const char*)>& given);

// "ADDRESS:PORT" or "[V6ADDRESS]:PORT".
base::Result<std::pair<std::string, int>> splitListen(const std::string& s);

}  // namespace bridge
