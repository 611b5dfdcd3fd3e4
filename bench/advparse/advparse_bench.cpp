// LE Advertising Reports turned into advertisements per second, on one core:
// each event is copied out of the read buffer as the reader does, every
// report becomes an Advertisement sharing that copy, and the fields the scan
// records show (name, manufacturer data, services, service data) are read.
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "ble/hci/adv.h"
#include "ble/hci/evt/evt.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// One LE Advertising Report event packet (indicator included) holding the
// given reports' data, all from distinct addresses.
Bytes eventOf(const std::vector<Bytes>& data) {
    const std::size_t n = data.size();
    Bytes p{0x02, uint8_t(n)};
    for (std::size_t i = 0; i < n; ++i) p.push_back(i % 2 ? 0x04 : 0x00);
    for (std::size_t i = 0; i < n; ++i) p.push_back(1);
    for (std::size_t i = 0; i < n; ++i) p.insert(p.end(), {uint8_t(i), 0x11, 0x22, 0x33, 0x44, 0xC5});
    for (const Bytes& d : data) p.push_back(uint8_t(d.size()));
    for (const Bytes& d : data) p.insert(p.end(), d.begin(), d.end());
    for (std::size_t i = 0; i < n; ++i) p.push_back(uint8_t(-60 - int(i)));
    Bytes e{0x04, 0x3E, uint8_t(p.size())};
    e.insert(e.end(), p.begin(), p.end());
    return e;
}

std::vector<Bytes> events() {
    const Bytes sensor{0x02, 0x01, 0x06, 0x05, 0x03, 0x0F, 0x18, 0x0A, 0x18, 0x0B, 0xFF, 0x59, 0x00, 1, 2, 3, 4,
                       5, 6, 7, 8, 0x0A, 0x09, 't', 'h', 'e', 'r', 'm', 'o', '-', '1'};
    const Bytes beacon{0x02, 0x01, 0x06, 0x1A, 0xFF, 0x4C, 0x00, 0x02, 0x15, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
                       12, 13, 14, 15, 16, 0x00, 0x01, 0x00, 0x02, 0xC5};
    const Bytes svcData{0x02, 0x01, 0x06, 0x03, 0x03, 0x1A, 0x18, 0x0B, 0x16, 0x1A, 0x18, 1, 2, 3, 4, 5, 6, 7, 8,
                        0x04, 0x09, 'A', 'T', 'C'};
    const Bytes name{0x08, 0x09, 'T', 'a', 'g', '-', '0', '0', '7'};
    return {eventOf({sensor}), eventOf({beacon}), eventOf({svcData, name}), eventOf({name})};
}

}  // namespace

int main() {
    const auto in = events();
    const std::size_t rounds = 1'500'000;
    std::size_t reports = 0, sink = 0;
    auto t0 = Clock::now();
    for (std::size_t r = 0; r < rounds; ++r) {
        const Bytes& raw = in[r % in.size()];
        auto pkt = std::make_shared<const Bytes>(raw.begin(), raw.end());  // the reader's copy
        ble::hci::evt::LEAdvertisingReport e(ble::hci::evt::Bytes(*pkt).subspan(3));
        if (e.Check()) return 1;
        const std::size_t n = *e.NumReports();
        for (std::size_t i = 0; i < n; ++i) {
            auto a = std::make_shared<ble::hci::Advertisement>(pkt, e, i);
            sink += a->LocalName().size() + a->ManufacturerData().size() + a->Services().size() +
                    a->ServiceData().size() + std::size_t(a->RSSI() & 1);
            ++reports;
        }
    }
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("advertising reports parsed: %zu in %.3f s: %.2f M reports/s, %.1f ns/report (sink %zu)\n", reports, s,
                reports / s / 1e6, s * 1e9 / reports, sink);
}
