// CPU per JSON scan record (the MQTT payload and GET /scan's event data), by
// mix of advertisements, paced at a given rate on one thread. The records are
// built as subscribers get them: from the advertisement's values, once each.
//
//   decode_bench [rate records/s, default 100000] [seconds, default 3]
//
// Prints, per mix: records/s reached, CPU us per record (thread CPU time), and
// the share of records that carry a Decoded object.
#include <fmt/format.h>
#include <time.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ble/advertisement.h"
#include "server/state/scanfeed.h"

namespace {

using Bytes = std::vector<uint8_t>;

ble::AdvValues adv(std::string mac, Bytes mfg, std::vector<ble::ServiceData> sd = {}, std::string name = "") {
    ble::AdvValues v;
    v.Addr = std::move(mac);
    v.RSSI = -67;
    v.ManufacturerData = std::move(mfg);
    v.ServiceData = std::move(sd);
    v.LocalName = std::move(name);
    return v;
}

// One of each kind the demo population and the decoded formats send.
std::vector<ble::AdvValues> plainMix() {
    return {
        adv("d0:00:00:00:00:01", {0x59, 0x00, 0x01, 0xaa, 0xbb}),                          // other company
        adv("d0:00:00:00:00:02", {}, {{ble::UUID::from16(0x180f), {0x64}}}, "Node-2"),  // battery service
        adv("d0:00:00:00:00:03", {}, {}, "Tag3"),
        adv("d0:00:00:00:00:04", {0xff, 0xff, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}),  // flood-like
    };
}

std::vector<ble::AdvValues> formatMix() {
    return {
        adv("d0:00:00:00:00:11", {0x4c, 0x00, 0x02, 0x15, 0xe2, 0xc5, 0x6d, 0xb5, 0xdf, 0xfb, 0x48, 0xd2, 0xb0,
                                  0x60, 0xd0, 0xf5, 0xa7, 0x10, 0x96, 0xe0, 0x00, 0x01, 0x00, 0x02, 0xc5}),
        adv("d0:00:00:00:00:12", {}, {{ble::UUID::from16(0xfcd2), {0x40, 0x02, 0x52, 0x08, 0x03, 0x22, 0x15, 0x01, 0x57}}}),
        adv("d0:00:00:00:00:13", {0x99, 0x04, 0x05, 0x12, 0xFC, 0x53, 0x94, 0xC3, 0x7C, 0x00, 0x04, 0xFF, 0xFC, 0x04,
                                  0x0C, 0xAC, 0x36, 0x42, 0x00, 0xCD, 0xCB, 0xB8, 0x33, 0x4C, 0x88, 0x4F}),
        adv("d0:00:00:00:00:14", {}, {{ble::UUID::from16(0xfeaa), {0x20, 0x00, 0x0b, 0xb8, 0x18, 0x80, 0x00, 0x00,
                                                                  0x00, 0x64, 0x00, 0x00, 0x0a, 0x28}}}),
        adv("d0:00:00:00:00:15", {0x7b, 0x01, 0x01, 0x55, 0, 0, 0, 0, 0, 0, 0, 0, 'o', 'u', 't', 's', 'i', 'd', 'e',
                                  0, 0, 0, 0x00, 0x00, 0xa4, 0x41}),
    };
}

double threadCpu() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void run(const char* what, const std::vector<ble::AdvValues>& mix, double rate, double seconds) {
    using clock = std::chrono::steady_clock;
    std::string out;
    std::size_t n = 0, decoded = 0, bytes = 0;
    double cpu = 0;
    auto t0 = clock::now();
    const auto batch = std::chrono::duration<double>(1000 / rate);  // 1000 records per tick
    auto next = t0;
    while (clock::now() - t0 < std::chrono::duration<double>(seconds)) {
        double c0 = threadCpu();
        for (int i = 0; i < 1000; ++i, ++n) {
            const auto& v = mix[n % mix.size()];
            out.clear();
            server::appendScanJson(out, server::ScanEvent{1797448042636 + int64_t(n), "line1", int(n % 20) + 1, v});
            bytes += out.size();
            decoded += out.find("\"Decoded\"") != std::string::npos;
        }
        cpu += threadCpu() - c0;
        next += std::chrono::duration_cast<clock::duration>(batch);
        std::this_thread::sleep_until(next);
    }
    double wall = std::chrono::duration<double>(clock::now() - t0).count();
    fmt::print("{:<34} {:>9.0f} records/s  {:>6.3f} us CPU/record  {:>5.1f} bytes/record  {:>3.0f} % decoded\n",
               what, double(n) / wall, cpu / double(n) * 1e6, double(bytes) / double(n),
               100.0 * double(decoded) / double(n));
}

}  // namespace

int main(int argc, char** argv) {
    double rate = argc > 1 ? std::atof(argv[1]) : 100000;
    double seconds = argc > 2 ? std::atof(argv[2]) : 3;
    auto plain = plainMix(), formats = formatMix();
    auto demo = plain;  // about the demo's share: a third of its nodes send a beacon or a 7b 01 frame
    demo.push_back(formats[0]);
    demo.push_back(formats[4]);
    run("no known format", plain, rate, seconds);
    run("demo-like (1/3 decoded)", demo, rate, seconds);
    run("every record a known format", formats, rate, seconds);
}
