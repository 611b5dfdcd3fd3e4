// Observations and the node table, in process:
//
//   exact   5 anchors hear every advertisement of 1,000 nodes (every 100 ms):
//           observations made against advertisements sent, anchors in each,
//           and the latency an observation adds (first report -> delivered,
//           last report -> delivered), p50/p99/max
//   cpu     the scan handler at 100,000 records/s (5 anchors x 1,000 nodes),
//           CPU per record: no subscriber; a subscriber that only takes the
//           values; observations made and formatted
//   memory  2,000,000 distinct addresses through the scan handler with the
//           node table's bound (default 10,000): private memory as they come
//
//   observe_bench [exact|cpu|memory|all] [seconds]
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/wallclock.h"
#include "server/scan/adv.h"
#include "server/state/nodeanchors.h"
#include "server/scan/observe.h"
#include "server/state/scanfeed.h"
#include "server/state/server.h"
#include "server/scan/tcpserver.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kNodes = 1000, kAnchors = 5;

std::string macOf(int i) { return fmt::format("d3:9a:{:02x}:{:02x}:{:02x}:{:02x}", (i >> 24) & 255, (i >> 16) & 255, (i >> 8) & 255, i & 255); }

struct Adv : ble::Advertisement {
    std::string addr;
    int rssi = -60;
    std::vector<uint8_t> mfg{0x7b, 0x01, 0x02, 0x55, 0, 0, 0, 0};
    std::string name = "Sensor";
    ble::AddrPtr Addr() const override { return ble::NewAddr(addr); }
    bool Connectable() const override { return false; }
    std::span<const uint8_t> Data() const override { return {}; }
    std::string LocalName() const override { return name; }
    std::vector<uint8_t> ManufacturerData() const override { return mfg; }
    std::vector<ble::UUID> OverflowService() const override { return {}; }
    int RSSI() const override { return rssi; }
    std::vector<ble::ServiceData> ServiceData() const override { return {}; }
    std::vector<ble::UUID> Services() const override { return {ble::UUID16(0x180f)}; }
    std::vector<ble::UUID> SolicitedService() const override { return {}; }
    int TxPowerLevel() const override { return 0; }
};

double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long rssAnonKiB() {
    std::ifstream f("/proc/self/status");
    std::string k;
    long v = 0;
    while (f >> k) {
        if (k == "RssAnon:") {
            f >> v;
            return v;
        }
        std::getline(f, k);
    }
    return -1;
}

// One advertisement of each node every 100 ms (nodes spread over it); its 5
// reports 0-3 ms apart, in an order that changes. Half the nodes send the
// same data every time, half a counter.
void exact(double seconds) {
    struct Seen {
        std::size_t anchors;
        double first, last;  // ms from the first / last report to delivery
    };
    std::mutex mu;
    std::vector<Seen> seen;
    std::vector<std::vector<Clock::time_point>> offered(kNodes);
    std::vector<std::size_t> delivered(kNodes, 0);
    server::ObserveSettings s;
    server::Observer obs(
        s, [] { return true; },
        [&](const server::Observation& o) {
            const auto now = Clock::now();
            std::string json;
            server::appendObservationJson(json, o);
            std::lock_guard lk(mu);
            const int node = std::stoi(o.mac.substr(o.mac.size() - 5, 2), nullptr, 16) * 256 +
                             std::stoi(o.mac.substr(o.mac.size() - 2), nullptr, 16);
            const std::size_t k = delivered[node]++;
            // Times only while observations and advertisements pair off one to one.
            if (o.anchors.size() != kAnchors || (k + 1) * kAnchors > offered[node].size()) {
                seen.push_back({o.anchors.size(), -1, -1});
                return;
            }
            const auto first = offered[node][k * kAnchors], last = offered[node][k * kAnchors + kAnchors - 1];
            seen.push_back({o.anchors.size(), std::chrono::duration<double, std::milli>(now - first).count(),
                            std::chrono::duration<double, std::milli>(now - last).count()});
        });
    std::vector<ble::AdvValues> vals(kNodes);
    for (int n = 0; n < kNodes; ++n) {
        vals[n].Addr = macOf(n);
        vals[n].ManufacturerData = {0x7b, 0x01, 0, 0};
        vals[n].LocalName = "Sensor";
    }
    struct Ev {
        double atMs;
        int node, anchor;
    };
    std::vector<Ev> evs;
    uint32_t rng = 12345;
    auto rnd = [&](int m) { return int((rng = rng * 1103515245u + 12345u) >> 8) % m; };
    const int rounds = int(seconds * 10);
    for (int n = 0; n < kNodes; ++n)
        for (int r = 0; r < rounds; ++r) {
            const double t = n * 0.1 + r * 100.0;
            int order[kAnchors] = {1, 2, 3, 4, 5};
            for (int i = kAnchors - 1; i > 0; --i) std::swap(order[i], order[rnd(i + 1)]);
            double d = 0;
            for (int a : order) {
                evs.push_back({t + d, n, a});
                d += rnd(750) / 1000.0;  // up to 3 ms over the five
            }
        }
    std::stable_sort(evs.begin(), evs.end(), [](const Ev& a, const Ev& b) { return a.atMs < b.atMs; });
    std::vector<int> round(kNodes, 0), inRound(kNodes, 0);
    const auto t0 = Clock::now();
    std::size_t i = 0;
    while (i < evs.size()) {
        const double now = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (evs[i].atMs > now) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        for (; i < evs.size() && evs[i].atMs <= now; ++i) {
            const Ev& e = evs[i];
            ble::AdvValues& v = vals[e.node];
            if (e.node % 2) v.ManufacturerData[2] = uint8_t(round[e.node]);  // a counter
            v.RSSI = -40 - 5 * e.anchor;
            {
                std::lock_guard lk(mu);
                offered[e.node].push_back(Clock::now());
            }
            obs.offer(server::ScanEvent{1'800'000'000'000 + int64_t(e.atMs), "line1", e.anchor, v});
            if (++inRound[e.node] == kAnchors) {
                inRound[e.node] = 0;
                ++round[e.node];
            }
        }
    }
    std::this_thread::sleep_for(200ms);
    std::lock_guard lk(mu);
    const std::size_t ads = std::size_t(kNodes) * rounds;
    std::size_t full = 0;
    std::vector<double> first, last;
    for (const Seen& x : seen) {
        full += x.anchors == kAnchors;
        if (x.first < 0) continue;
        first.push_back(x.first);
        last.push_back(x.last);
    }
    std::printf("exact: %d nodes x %d anchors, %zu advertisements in %.1f s (%.0f reports/s): %zu observations, "
                "%zu with all %d anchors, %llu reports dropped\n",
                kNodes, kAnchors, ads, seconds, double(ads * kAnchors) / seconds, seen.size(), full, kAnchors,
                (unsigned long long)obs.dropped());
    std::printf("  added latency, window %lld ms: first report -> observation p50 %.2f p99 %.2f max %.2f ms; "
                "last report -> observation p50 %.2f p99 %.2f max %.2f ms\n",
                (long long)s.window.count(), pct(first, .5), pct(first, .99), pct(first, 1), pct(last, .5),
                pct(last, .99), pct(last, 1));
}

// Takes the values, as any subscriber makes the scan path read them.
struct ValuesOnly : server::ScanSink {
    std::atomic<uint64_t> n{0};
    void offer(const server::ScanEvent&) noexcept override { n.fetch_add(1, std::memory_order_relaxed); }
};

void cpu(double seconds) {
    constexpr double kRate = 100'000;
    for (int mode = 0; mode < 3; ++mode) {
        auto svr = server::NewServer();
        auto out = std::make_shared<server::LineChan>(1 << 20);
        auto sc = std::make_shared<server::Scanner>(svr, base::unixMillis, out);
        std::atomic<bool> done{false};
        std::thread reader([&] {
            while (!done.load()) (void)out->recvUntil(Clock::now() + 50ms);
        });
        std::atomic<uint64_t> made{0};
        std::string json;
        auto values = std::make_shared<ValuesOnly>();
        std::shared_ptr<server::Observer> obs;
        if (mode == 1) svr->scanFeed.add(values);
        if (mode == 2) {
            obs = std::make_shared<server::Observer>(
                server::ObserveSettings{}, [] { return true; },
                [&](const server::Observation& o) {
                    json.clear();
                    server::appendObservationJson(json, o);
                    made.fetch_add(1, std::memory_order_relaxed);
                });
            svr->scanFeed.add(obs);
        }
        Adv a;
        const auto t0 = Clock::now();
        const double c0 = cpuSeconds();
        long sent = 0;
        const long total = long(kRate * seconds);
        while (sent < total) {
            const long due = std::min<long>(total, long(std::chrono::duration<double>(Clock::now() - t0).count() * kRate));
            if (due <= sent) {
                std::this_thread::sleep_for(std::chrono::microseconds(500));
                continue;
            }
            for (; sent < due; ++sent) {
                const long adv = sent / kAnchors;
                a.addr = macOf(int(adv % kNodes));
                a.mfg[4] = uint8_t(adv / kNodes);
                a.rssi = -40 - int(sent % kAnchors) * 5;
                sc->advHandler(a, "line1", int(sent % kAnchors) + 1);
            }
        }
        std::this_thread::sleep_for(100ms);  // the last windows close
        const double c1 = cpuSeconds(), wall = std::chrono::duration<double>(Clock::now() - t0).count();
        done = true;
        reader.join();
        if (mode == 1) svr->scanFeed.remove(values.get());
        if (mode == 2) svr->scanFeed.remove(obs.get());
        static const char* names[] = {"no subscriber", "values taken", "observations"};
        std::printf("cpu: %-14s %ld records in %.2f s (%.0f/s): %.2f us CPU per record%s\n", names[mode], sent, wall,
                    double(sent) / wall, (c1 - c0) / double(sent) * 1e6,
                    mode == 2 ? fmt::format(", {} observations", made.load()).c_str() : "");
        obs.reset();
    }
}

void memory(long addresses) {
    auto svr = server::NewServer();
    auto out = std::make_shared<server::LineChan>(1 << 16);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) (void)out->recvUntil(Clock::now() + 50ms);
    });
    auto sc = std::make_shared<server::Scanner>(svr, base::unixMillis, out);
    Adv a;
    std::printf("memory: bound %zu nodes, private memory at start %ld KiB\n", svr->nodeAnchors.settings().maxNodes,
                rssAnonKiB());
    long next = 10'000;
    for (long i = 0; i < addresses; ++i) {
        a.addr = macOf(int(i));
        sc->advHandler(a, "line1", int(i % kAnchors) + 1);
        if (i + 1 == next || i + 1 == addresses) {
            std::lock_guard lk(svr->advMutex);
            std::printf("  %8ld addresses: %6zu nodes, %8llu forgotten, private memory %ld KiB\n", i + 1,
                        svr->Nodes.size(), (unsigned long long)svr->nodesForgotten.load(), rssAnonKiB());
            next = next < 100'000 ? next * 10 : next + 250'000;
            if (next == 350'000) next = 250'000;
        }
    }
    done = true;
    reader.join();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "all";
    const double seconds = argc > 2 ? std::atof(argv[2]) : 5;
    if (what == "exact" || what == "all") exact(seconds);
    if (what == "cpu" || what == "all") cpu(seconds);
    if (what == "memory" || what == "all") memory(2'000'000);
    return 0;
}
