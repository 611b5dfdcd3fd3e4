// ATT reads served per second by one server over an in-memory link (no
// engine, no controller): the cost of the server itself — the receive task
// handing each request to the main task, the answer built in place.
//
//   attsrv_bench [seconds per figure]
//
// Figures: one request at a time (the peer waits for each answer) for a
// short static value and for a value a read handler writes, and the same
// static read with requests queued ahead (reading and answering overlap).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "ble/att/server.h"
#include "ble/gatt/server.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Requests in, answers out, each through a queue.
class Link final : public ble::Conn {
public:
    base::Chan<Bytes> in{SIZE_MAX}, out{SIZE_MAX};

    base::Error Close() override {
        in.close();
        return {};
    }
    base::Context Context() const override { return base::Context::background(); }
    base::Event& Disconnected() override { return disconnected_; }
    ble::AddrPtr LocalAddr() const override { return nullptr; }
    ble::AddrPtr RemoteAddr() const override { return nullptr; }
    int ReadRSSI() override { return 0; }
    void SetContext(base::Context) override {}
    int RxMTU() const override { return rx_; }
    int TxMTU() const override { return tx_; }
    void SetRxMTU(int mtu) override { rx_ = mtu; }
    void SetTxMTU(int mtu) override { tx_ = mtu; }
    base::Result<std::size_t> Read(std::span<uint8_t> b) override {
        auto p = in.recv();
        if (!p) return base::ErrClosed();
        std::copy(p->begin(), p->end(), b.begin());
        return p->size();
    }
    base::Result<std::size_t> Write(std::span<const uint8_t> b) override {
        (void)out.trySend(Bytes(b.begin(), b.end()));
        return b.size();
    }

private:
    std::atomic<int> rx_{515}, tx_{23};
    base::Event disconnected_;
};

std::shared_ptr<const ble::att::DB> database() {
    auto svcs = ble::gatt::defaultServicesWithHandler("Tavik", nullptr);
    auto s = ble::NewService(ble::UUID16(0xFFF0));
    s->NewCharacteristic(ble::UUID16(0xFFF1))
        ->HandleRead(std::make_shared<ble::ReadHandlerFunc>([](const ble::Request&, ble::ResponseWriter& w) {
            static const uint8_t v[8] = {1, 2, 3, 4, 5, 6, 7, 8};
            (void)w.Write(v);
        }));
    svcs.push_back(s);
    return ble::att::NewDB(svcs, 1);
}

struct Rig {
    std::shared_ptr<Link> link = std::make_shared<Link>();
    std::thread loop;
    Rig() {
        auto s = ble::att::NewServer(database(), link);
        if (!s) {
            std::fprintf(stderr, "attsrv_bench: %s\n", s.error().text().c_str());
            std::exit(1);
        }
        loop = std::thread([s = *s] { s->Loop(); });
    }
    ~Rig() {
        link->Close();
        loop.join();
    }
};

// Reads of `handle` one at a time for `window`: reads per second.
double roundTrips(uint16_t handle, std::size_t wantLen, double window) {
    Rig r;
    const Bytes req{0x0A, uint8_t(handle), uint8_t(handle >> 8)};
    std::size_t n = 0;
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::duration<double>(window);
    while (Clock::now() < end) {
        for (int i = 0; i < 256; ++i) {
            (void)r.link->in.send(req);
            auto a = r.link->out.recv();
            if (!a || a->size() != wantLen || (*a)[0] != 0x0B) {
                std::fprintf(stderr, "attsrv_bench: unexpected answer\n");
                std::exit(1);
            }
        }
        n += 256;
    }
    return double(n) / std::chrono::duration<double>(Clock::now() - t0).count();
}

// Reads queued 64 ahead of their answers: reads per second.
double pipelined(uint16_t handle, double window) {
    Rig r;
    const Bytes req{0x0A, uint8_t(handle), uint8_t(handle >> 8)};
    constexpr std::size_t kAhead = 64;
    std::size_t sent = 0, got = 0;
    for (; sent < kAhead; ++sent) (void)r.link->in.send(req);
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::duration<double>(window);
    while (Clock::now() < end) {
        for (int i = 0; i < 256; ++i) {
            if (!r.link->out.recv()) std::exit(1);
            ++got;
            (void)r.link->in.send(req);
            ++sent;
        }
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    for (; got < sent; ++got) (void)r.link->out.recv();
    return double(sent - kAhead) / s;
}

}  // namespace

int main(int argc, char** argv) {
    const double window = argc > 1 ? std::atof(argv[1]) : 3.0;
    // Warm up: threads, allocator, caches.
    (void)roundTrips(0x0003, 6, 0.2);
    std::printf("attsrv: ATT Read of a 5-byte static value, one at a time: %.0f reads/s\n", roundTrips(0x0003, 6, window));
    std::printf("attsrv: ATT Read of an 8-byte value from a read handler, one at a time: %.0f reads/s\n",
                roundTrips(0x0012, 9, window));
    std::printf("attsrv: ATT Read of a 5-byte static value, 64 queued ahead: %.0f reads/s\n", pipelined(0x0003, window));
    return 0;
}
