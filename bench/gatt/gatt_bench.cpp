// Profile discovery of a node with 4 services and 12 characteristics over a
// simulated bridge: the time of a whole discovery (services, their
// characteristics, each characteristic's descriptors) on one open link, with
// sent packets completed at once and with the simulator's default pacing.
//
//   gatt_bench [discoveries per controller]
//
// The gateway's line, anchor and node commands run in this process beside
// the simulated bridges. The commands and the simulator print their steps on
// standard output; that goes to /dev/null, the figures to the original one.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "anchor.h"
#include "base/log.h"
#include "ble/client.h"
#include "ble/default_device.h"
#include "ble/profile.h"
#include "bridge.h"
#include "scenario.h"
#include "server/lines/line.h"
#include "server/lines/node.h"
#include "server/state/server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

FILE* figures = stdout;

template <class... A>
void say(fmt::format_string<A...> f, A&&... a) {
    fmt::print(figures, f, std::forward<A>(a)...);
    std::fflush(figures);
}

[[noreturn]] void die(const std::string& what) {
    say("gatt_bench: {}\n", what);
    std::_Exit(1);
}

const std::string kNode = "c1:00:00:00:00:01";
constexpr double kTargetMs = 100;

// Four services of three characteristics each: 16- and 128-bit UUIDs, and
// notifying or indicating ones whose CCCD discovery has to find.
std::string scenario(int completeMs) {
    return fmt::format(R"(anchors: 1
controller:
  complete_ms: {}
nodes:
  - address: {}
    random: true
    interval_ms: 1000
    gatt:
      - uuid: "1800"
        characteristics:
          - {{uuid: 2a00, value: Bench-12}}
          - {{uuid: 2a01, hex: "0000"}}
          - {{uuid: 2a04, hex: "06000c000000c800"}}
      - uuid: 180f
        characteristics:
          - {{uuid: 2a19, hex: "64", properties: [read, notify]}}
          - {{uuid: 2a1a, hex: "01", properties: [read]}}
          - {{uuid: 2a1b, hex: "02", properties: [read, indicate]}}
      - uuid: 180a
        characteristics:
          - {{uuid: 2a29, value: Tavik}}
          - {{uuid: 2a24, value: Bench}}
          - {{uuid: 2a26, value: "1.0"}}
      - uuid: 7a0c0001-5b1d-4e6a-9c3e-1f2d3c4b5a69
        characteristics:
          - {{uuid: 7a0c0002-5b1d-4e6a-9c3e-1f2d3c4b5a69, value: hello, properties: [read, write]}}
          - {{uuid: 7a0c0003-5b1d-4e6a-9c3e-1f2d3c4b5a69, size: 120}}
          - {{uuid: 7a0c0004-5b1d-4e6a-9c3e-1f2d3c4b5a69, hex: "00", properties: [read, notify]}}
)",
                       completeMs, kNode);
}

sim::Scenario parse(const std::string& text) {
    auto r = sim::parseScenario(text);
    if (!r) die(r.error().text());
    r->tcpPort = 0;
    r->udpPort = -1;
    return *r;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(double(v.size()) * q))];
}

// One line of one anchor on its own simulated bridge, set up as start-up does.
struct Gateway {
    explicit Gateway(int port) {
        s->lineSettings.configPause = 1ms;
        s->lineSettings.replyTimeout = 2s;
        s->lineSettings.dialTimeout = 5s;
        s->lineSettings.attTimeout = 5s;
        auto l = std::make_shared<server::Line>();
        l->Name = "line1";
        l->Anchors = 1;
        l->Enabled = true;
        l->Url = fmt::format("127.0.0.1:{}", port);
        s->Lines["line1"] = l;
        if (auto e = server::SetupLines(s)) die(e.text());
        if (auto e = server::InitLines(s)) die(e.text());
    }
    ~Gateway() {
        for (auto& [name, e] : s->lineEntries)
            for (auto& a : e.anchors)
                if (a.device) (void)a.device->Stop();
        s->connTasks.stop();
        ble::SetDefaultDevice(nullptr);
    }
    std::shared_ptr<ble::Client> client() {
        std::lock_guard lk(s->Lock);
        auto& a = s->lineEntries["line1"].anchors[0];
        auto it = a.clients.find(kNode);
        return it == a.clients.end() ? nullptr : it->second;
    }
    std::shared_ptr<server::Server> s = server::NewServer();
};

void discoveries(const char* label, int completeMs, int rounds) {
    sim::Bridge bridge(parse(scenario(completeMs)), sim::findModel("controller"));
    if (auto e = bridge.start()) die(e.text());
    Gateway g(bridge.tcpPort());
    if (auto e = server::CmdConnect(g.s, kNode, "line1", 1)) die("connect: " + e.text());
    auto c = g.client();
    if (!c) die("no client after the connect");
    std::vector<double> times;
    std::size_t services = 0, chars = 0, descs = 0;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        auto p = c->DiscoverProfile(true);
        const auto t1 = Clock::now();
        if (!p) die("discovery: " + p.error().text());
        times.push_back(ms(t1 - t0));
        services = (*p)->Services.size(), chars = descs = 0;
        for (auto& s : (*p)->Services)
            for (auto& ch : s->Characteristics) ++chars, descs += ch->Descriptors.size();
    }
    if (services != 4 || chars != 12 || descs != 3)
        die(fmt::format("profile of {} services, {} characteristics, {} descriptors", services, chars, descs));
    (void)server::CmdDisconnect(g.s, kNode, "line1", 1);
    const double med = quantile(times, 0.5), p99 = quantile(times, 0.99);
    say("discovery, {} ({} services, {} characteristics, {} descriptors, MTU 23), {} rounds: median {:.2f} ms, "
        "p99 {:.2f} ms, max {:.2f} ms{}\n",
        label, services, chars, descs, rounds, med, p99, *std::max_element(times.begin(), times.end()),
        completeMs == 0 ? fmt::format(" (target <= {:.0f} ms: {})", kTargetMs, p99 <= kTargetMs ? "met" : "missed")
                        : "");
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    base::setDefaultThreadStack(256 * 1024);
    figures = ::fdopen(::dup(1), "w");
    if (int null = ::open("/dev/null", O_WRONLY); null >= 0) ::dup2(null, 1), ::close(null);
    discoveries("packets completed at once", 0, rounds);
    discoveries("packets completed after 10 ms", 10, std::max(1, rounds / 10));
    return 0;
}
