#include "options.h"

#include <yaml-cpp/yaml.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <vector>

#include "base/log.h"
#include "base/text.h"

namespace taviklog {
namespace {

const std::set<std::string> kKeys = {"verbose",  "url",     "scanport",   "errorport", "cfgpath",
                                     "datapath", "logpath", "anchoronly", "retrymax"};

using base::lower;

// The file in cfgpath first, then in the current directory.
std::optional<std::string> findConfig(const std::string& cfgpath) {
    std::string name = std::string(kProject) + ".yaml";
    for (const std::string& dir : {cfgpath, std::string(".")}) {
        std::error_code ec;
        std::string p = dir + "/" + name;
        // The error_code overload does not throw, so a directory that cannot be examined counts as
        // one without the file.
        if (std::filesystem::exists(p, ec)) return p;
    }
    return std::nullopt;
}

// Where findConfig looked, as absolute directories, each once.
std::string searched(const std::string& cfgpath) {
    std::vector<std::filesystem::path> dirs;
    for (const std::string& dir : {cfgpath, std::string(".")}) {
        std::error_code ec;
        auto p = std::filesystem::absolute(dir, ec).lexically_normal();
        if (ec) p = dir;
        if (p.has_parent_path() && p.filename().empty()) p = p.parent_path();
        if (std::find(dirs.begin(), dirs.end(), p) == dirs.end()) dirs.push_back(p);
    }
    std::string where;
    for (const auto& d : dirs)
        where += fmt::format("{}{}", where.empty() ? "" : ", then ", base::debugQuote(d.string()));
    return where;
}

[[noreturn]] void configFatal(const std::string& why) { base::fatal("fatal error config file: " + why); }

template <class T>
base::Error bindValue(const YAML::Node& v, const std::string& key, const char* kind, T& out) {
    try {
        out = v.as<T>();
    } catch (const YAML::Exception&) {
        return base::Error(key + ": not " + kind);
    }
    return {};
}

}  // namespace

base::Error applyOptionsFile(const YAML::Node& doc, const std::string& path,
                             const std::function<bool(const std::string&)>& onCommandLine, Options& o) {
    if (doc.IsNull()) return {};
    if (!doc.IsMap()) return base::Error(path + ": not a mapping of option names");
    for (const auto& kv : doc) {
        std::string key;
        try {
            key = lower(kv.first.as<std::string>());
        } catch (const YAML::Exception&) {
            base::plogf("{}: a key that is not text, ignored", path);
            continue;
        }
        // A misspelt key would otherwise leave its option at the default unnoticed.
        if (!kKeys.count(key)) {
            base::plogf("{}: unknown key {}, ignored", path, base::debugQuote(key));
            continue;
        }
        if (onCommandLine(key)) continue;
        const YAML::Node& v = kv.second;
        base::Error err;
        if (key == "verbose") err = bindValue(v, key, "a switch", o.verbose);
        else if (key == "url") err = bindValue(v, key, "a text", o.url);
        else if (key == "scanport") err = bindValue(v, key, "an integer", o.scanport);
        else if (key == "errorport") err = bindValue(v, key, "an integer", o.errorport);
        else if (key == "cfgpath") err = bindValue(v, key, "a text", o.cfgpath);
        else if (key == "datapath") err = bindValue(v, key, "a text", o.datapath);
        else if (key == "logpath") err = bindValue(v, key, "a text", o.logpath);
        else if (key == "anchoronly") err = bindValue(v, key, "a switch", o.anchoronly);
        else if (key == "retrymax") {
            err = bindValue(v, key, "an integer", o.retrymax);
            if (!err && (o.retrymax < 0 || o.retrymax > kMaxRetryMax))
                err = base::Error(fmt::format("retrymax: not from 0 to {}", kMaxRetryMax));
        }
        if (err) return err;
    }
    return {};
}

std::optional<int> loadOptions(int argc, char** argv, Options& o) {
    CLI::App app{"", kProject};
    std::map<std::string, CLI::Option*> opt;
    opt["verbose"] = app.add_flag("--verbose", o.verbose, "verbose outputs")->default_str("true");
    opt["url"] = app.add_option("--url", o.url, "URL of Tavik-Server")->capture_default_str();
    opt["scanport"] = app.add_option("--scanport", o.scanport, "Scan-Port of Tavik-Server to get the scan data")
                          ->capture_default_str();
    opt["errorport"] = app.add_option("--errorport", o.errorport, "Error-Port of Tavik-Server to get the error log")
                           ->capture_default_str();
    opt["cfgpath"] = app.add_option("--cfgpath", o.cfgpath, "Path of configfile")->capture_default_str();
    opt["datapath"] = app.add_option("--datapath", o.datapath, "Path of data dircetory")->capture_default_str();
    opt["logpath"] = app.add_option("--logpath", o.logpath, "Path of log sub directory")->capture_default_str();
    opt["anchoronly"] = app.add_flag("--anchoronly", o.anchoronly,
                                     "File records by anchor only, without a file per device address")
                            ->default_str("false");
    opt["retrymax"] = app.add_option("--retrymax", o.retrymax,
                                     "Longest wait in seconds between tries to reach the scan stream, 0 for none")
                          ->check(CLI::Range(0, kMaxRetryMax))
                          ->capture_default_str();
    bool version = false;
    app.add_flag("--version", version, "print the version (the banner) and exit");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cerr << app.help();
        return 2;
    } catch (const CLI::ParseError& e) {
        std::cerr << e.what() << "\n" << app.help();
        return 2;
    }

    if (version) return 0;  // the banner, printed before the options, is the version
    auto path = findConfig(o.cfgpath);
    if (!path) {
        if (o.verbose) base::out("No config file!\n");
        base::plogf("looked for {}.yaml in {}", kProject, searched(o.cfgpath));
        return std::nullopt;
    }
    std::error_code ec;
    if (std::filesystem::is_directory(*path, ec)) configFatal(*path + ": is a directory");
    YAML::Node doc;
    try {
        doc = YAML::LoadFile(*path);
    } catch (const std::exception& e) {  // the reader's own, and the stream's (an unreadable file)
        configFatal(e.what());
    }
    auto given = [&](const std::string& key) { return opt.at(key)->count() > 0; };
    if (auto err = applyOptionsFile(doc, *path, given, o)) configFatal(err.text());
    return std::nullopt;
}

}  // namespace taviklog
