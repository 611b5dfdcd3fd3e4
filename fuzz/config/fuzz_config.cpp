// The configuration file of every program over arbitrary text: no crash, no
// exception out of the reader, no exit, and a refusal says why.
//
// Input: a first byte choosing the program (Tavik-Server, Tavik-Log,
// Tavik-Sim's scenario, Tavik-Bridge), then the file's text.
#include <unistd.h>

#include <fcntl.h>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <yaml-cpp/yaml.h>

// By path: Tavik-Log and Tavik-Bridge both have an options.h.
#include "../../apps/tavik-bridge/options.h"
#include "../../apps/tavik-log/options.h"
#include "../../apps/tavik-server/config.h"
#include "../../apps/tavik-sim/scenario.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// A document the way the programs load it; a reader error is a refusal.
bool load(const std::string& text, YAML::Node& doc) {
    try {
        doc = YAML::Load(text);
        return true;
    } catch (const YAML::Exception& e) {
        check(*e.what() != 0);
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The programs' messages go to standard output; sanitizer reports to standard error.
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t pick = data[0];
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (pick % 4) {
        case 0: {
            auto root = gateway::parseConfig(text);
            if (!root) {
                check(!root.error().text().empty());
                break;
            }
            auto svr = server::NewServer();
            gateway::CommandLine cl;
            if (pick & 0x10) cl.given = {"httpport", "jwt"};
            std::vector<std::string> warnings;
            if (auto err = gateway::applyConfig(*root, *svr, cl, &warnings, "f.yaml")) check(!err.text().empty());
            for (const auto& w : warnings) check(!w.empty());
            break;
        }
        case 1: {
            YAML::Node doc;
            if (!load(text, doc)) break;
            taviklog::Options o;
            auto given = [&](const std::string& key) { return (pick & 0x10) && key == "url"; };
            if (auto err = taviklog::applyOptionsFile(doc, "f.yaml", given, o)) check(!err.text().empty());
            else check(o.retrymax >= 0 && o.retrymax <= taviklog::kMaxRetryMax);
            break;
        }
        case 2: {
            auto sc = sim::parseScenario(text, "f.yaml");
            if (!sc) {
                check(!sc.error().text().empty());
                break;
            }
            if (auto err = sim::validate(*sc)) check(!err.text().empty());
            else for (const auto& b : sim::bridgeScenarios(*sc)) check(b.anchors >= 0);
            break;
        }
        case 3: {
            YAML::Node doc;
            if (!load(text, doc)) break;
            bridge::Options o;
            auto given = [&](const char* opt) { return (pick & 0x10) && std::string(opt) == "--listen"; };
            if (auto err = bridge::applyFile(doc, "f.yaml", o, given)) {
                check(!err.text().empty());
                break;
            }
            for (const auto& a : o.anchors) check(a.anchor >= 1 && a.anchor <= 20);
            if (!bridge::checkAnchors(o.anchors)) (void)bridge::splitListen(o.listen);
            break;
        }
    }
    return 0;
}
