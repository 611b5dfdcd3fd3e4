// Scan handler throughput: advertisements that parse their advertising data
// on every accessor call, as received ones do, handled by several report
// threads while one reader drains the scan queue.
//
//   scanrecord_bench [reports] [threads] [nodes]
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ble/adv/packet.h"
#include "ble/hci/socket/bus.h"
#include "server/scan/adv.h"

namespace {

class ParsedAdv : public ble::Advertisement {
public:
    ParsedAdv(std::string addr, std::vector<uint8_t> data, bool connectable, int rssi)
        : addr_(ble::NewAddr(std::move(addr))), data_(std::move(data)), connectable_(connectable), rssi_(rssi) {}

    ble::AddrPtr Addr() const override { return addr_; }
    bool Connectable() const override { return connectable_; }
    std::span<const uint8_t> Data() const override { return data_; }
    std::string LocalName() const override { return std::string(view().LocalName()); }
    std::vector<uint8_t> ManufacturerData() const override {
        auto m = view().ManufacturerData();
        return {m.begin(), m.end()};
    }
    std::vector<ble::UUID> OverflowService() const override { return Services(); }
    int RSSI() const override { return rssi_; }
    std::vector<ble::ServiceData> ServiceData() const override { return view().ServiceData(); }
    std::vector<ble::UUID> Services() const override { return view().UUIDs(); }
    std::vector<ble::UUID> SolicitedService() const override { return view().ServiceSol(); }
    int TxPowerLevel() const override { return view().TxPower().power; }

private:
    ble::adv::View view() const { return ble::adv::View(data_); }
    ble::AddrPtr addr_;
    std::vector<uint8_t> data_;
    bool connectable_;
    int rssi_;
};

// A beacon, and a sensor with name, services, service data and TX power.
std::vector<uint8_t> beaconData() {
    return {0x02, 0x01, 0x06, 0x1a, 0xff, 0x4c, 0x00, 0x02, 0x15, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
            0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x00, 0x01, 0x00, 0x02, 0xc5};
}
std::vector<uint8_t> sensorData() {
    return {0x02, 0x01, 0x06, 0x05, 0x03, 0x0f, 0x18, 0x1a, 0x18, 0x04, 0x16, 0x0f, 0x18, 0x64,
            0x02, 0x0a, 0xf4, 0x08, 0x09, 'S',  'e',  'n',  's',  'o',  'r',  '1'};
}

double secondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    const long reports = argc > 1 ? std::atol(argv[1]) : 1'000'000;
    const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
    const int nodes = argc > 3 ? std::atoi(argv[3]) : 1000;

    std::vector<std::shared_ptr<ble::Advertisement>> ads;
    for (int i = 0; i < nodes; ++i) {
        auto addr = fmt::format("d3:9a:de:{:02x}:{:02x}:{:02x}", (i >> 16) & 255, (i >> 8) & 255, i & 255);
        ads.push_back(std::make_shared<ParsedAdv>(addr, i % 2 ? sensorData() : beaconData(), i % 2, -40 - i % 60));
    }

    // Record building alone.
    {
        std::string s;
        std::size_t bytes = 0;
        auto t0 = std::chrono::steady_clock::now();
        for (long i = 0; i < reports; ++i) {
            s.clear();
            server::appendScanRecord(s, 1678000000123 + i, "line1", 3, *ads[std::size_t(i % nodes)]);
            bytes += s.size();
        }
        double sec = secondsSince(t0);
        std::printf("record building: %ld records in %.3f s = %.0f records/s (%.1f bytes each)\n", reports, sec,
                    double(reports) / sec, double(bytes) / double(reports));
    }

    // Whole handler: parse, record, node update, queue, with a reader draining.
    {
        auto svr = server::NewServer();
        auto out = std::make_shared<server::LineChan>(server::kStreamCap);
        auto sc = std::make_shared<server::Scanner>(svr, base::unixMillis, out);
        auto handler = server::Scanner::bind(sc);
        auto bus = ble::hci::socket::NewAnchorBus("line1", "127.0.0.1:1", 20);

        const long total = reports / threads * threads;
        std::atomic<long> received{0};
        std::thread reader([&] {
            while (received.load(std::memory_order_relaxed) < total) {
                if (!out->recv()) return;
                received.fetch_add(1, std::memory_order_relaxed);
            }
        });
        auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; ++t)
            ts.emplace_back([&, t] {
                for (long i = 0; i < total / threads; ++i)
                    handler(ads[std::size_t((i * threads + t) % nodes)], bus, t % 20 + 1);
            });
        for (auto& t : ts) t.join();
        reader.join();
        double sec = secondsSince(t0);
        std::printf("advHandler end to end: %ld reports, %d threads, %zu nodes in %.3f s = %.0f reports/s\n",
                    received.load(), threads, svr->Nodes.size(), sec, double(received.load()) / sec);
    }
    return 0;
}
