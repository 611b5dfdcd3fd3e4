// Advertising-data parsing rate on one core: per packet, the name,
// manufacturer data, services and service data the gateway's scan records
// show, once as views and once as the owned values an advertisement returns.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ble/adv/packet.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

std::vector<Bytes> samples() {
    return {
        // flags, 16-bit services, manufacturer data + scan response with a name
        {0x02, 0x01, 0x06, 0x05, 0x03, 0x0F, 0x18, 0x0A, 0x18, 0x0B, 0xFF, 0x59, 0x00, 1, 2, 3, 4, 5, 6, 7, 8,
         0x0D, 0x09, 't', 'h', 'e', 'r', 'm', 'o', '-', '1', '2', '3', '4', '5'},
        // iBeacon
        {0x02, 0x01, 0x06, 0x1A, 0xFF, 0x4C, 0x00, 0x02, 0x15, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
         0x00, 0x01, 0x00, 0x02, 0xC5},
        // sensor with service data and a short name
        {0x02, 0x01, 0x06, 0x03, 0x03, 0x1A, 0x18, 0x0B, 0x16, 0x1A, 0x18, 1, 2, 3, 4, 5, 6, 7, 8, 0x04, 0x09, 'A',
         'T', 'C'},
        // 128-bit service and tx power
        {0x02, 0x01, 0x06, 0x11, 0x07, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0x02, 0x0A, 0xF4},
    };
}

template <class F>
void run(const char* what, const std::vector<Bytes>& in, F&& f) {
    const std::size_t n = 4'000'000;
    std::size_t sink = 0;
    auto t0 = Clock::now();
    for (std::size_t i = 0; i < n; ++i) sink += f(in[i % in.size()]);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("%-34s %8.2f M packets/s  %6.1f ns/packet  (sink %zu)\n", what, n / s / 1e6, s * 1e9 / n, sink);
}

}  // namespace

int main() {
    using namespace ble::adv;
    auto in = samples();
    run("views (no allocation)", in, [](const Bytes& b) {
        View v(b);
        std::size_t k = v.LocalName().size() + v.ManufacturerData().size() + v.ServiceDataViews().size();
        k += v.TxPower().present;
        return k;
    });
    std::vector<ble::UUID> reused;
    run("views, services into reused vector", in, [&](const Bytes& b) {
        View v(b);
        reused.clear();
        v.AppendUUIDs(reused);
        return v.LocalName().size() + v.ManufacturerData().size() + v.ServiceDataViews().size() + reused.size();
    });
    run("owned values", in, [](const Bytes& b) {
        View v(b);
        std::string name(v.LocalName());
        auto m = v.ManufacturerData();
        Bytes mfg(m.begin(), m.end());
        auto uuids = v.UUIDs();
        auto sd = v.ServiceData();
        return name.size() + mfg.size() + uuids.size() + sd.size();
    });
}
