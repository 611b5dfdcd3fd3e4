// Tavik-Sim's control-port commands over arbitrary lines: no crash, and
// every line gets one answer line, "ok..." or "error: <reason>".
//
// Input: command lines. The simulator (one bridge of three anchors, two
// nodes) is made once and not started: commands change its knobs only.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <asio.hpp>

#include "../../apps/tavik-sim/anchor.h"
#include "../../apps/tavik-sim/bridge.h"
#include "../../apps/tavik-sim/control.h"
#include "../../apps/tavik-sim/scenario.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

struct World {
    asio::io_context io;
    std::unique_ptr<sim::Bridge> bridge;
    std::unique_ptr<sim::ControlPort> control;
};

World& world() {
    static World* w = [] {
        auto sc = sim::parseScenario(R"(
tcp_port: 0
udp_port: -1
anchors: 3
nodes:
  - {address: d0:00:00:00:00:01, name: one}
  - {address: d0:00:00:00:00:02, name: two}
)");
        if (!sc) {
            std::fprintf(stderr, "scenario: %s\n", sc.error().text().c_str());
            std::abort();
        }
        auto* w = new World;
        w->bridge = std::make_unique<sim::Bridge>(*sc, sim::findModel(sc->model));
        w->control = std::make_unique<sim::ControlPort>(w->io, std::vector<sim::Bridge*>{w->bridge.get()}, *sc);
        return w;
    }();
    return *w;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every command is echoed on standard output; sanitizer reports go to standard error.
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto& w = world();
    while (!in.empty()) {
        auto nl = in.find('\n');
        std::string_view line = in.substr(0, nl);
        in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
        const auto answer = w.control->execute(line);
        check(answer == "ok" || answer.rfind("ok ", 0) == 0 || answer.rfind("error: ", 0) == 0);
        check(answer.find('\n') == std::string::npos);
    }
    return 0;
}
