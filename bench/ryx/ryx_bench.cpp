// Reader throughput: a stream of realistic line frames (advertising reports of
// 40-60 bytes for 20 anchors) fed in 10000-byte reads, next to a plain memcpy
// of the same bytes. Prints frames/s and MB/s.
//
//   ryx_bench [frames]      default 500000; all threads pinned to one core
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "base/event.h"
#include "ble/hci/socket/bus.h"
#include "ryx/ryx.h"

using Clock = std::chrono::steady_clock;
using ryx::Bytes;

namespace {

Bytes makeStream(std::size_t frames) {
    std::mt19937 rng(42);
    Bytes out;
    Bytes payload;
    for (std::size_t i = 0; i < frames; ++i) {
        std::size_t len = 40 + rng() % 21;
        payload.assign(len, 0);
        payload[0] = 0x04, payload[1] = 0x3E, payload[2] = static_cast<uint8_t>(len - 3), payload[3] = 0x02;
        for (std::size_t k = 4; k < len; ++k) payload[k] = static_cast<uint8_t>(rng());  // zeros included
        uint8_t ch = static_cast<uint8_t>(5 * (1 + i % 20) + 1);
        Bytes f = ryx::Encode(Bytes{ch}, Bytes{0x15}, payload);
        ryx::CobsEncodeInto(f, out);
    }
    return out;
}

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void report(const char* what, std::size_t frames, std::size_t bytes, Clock::duration d) {
    double s = secs(d);
    std::printf("%-34s %10.0f frames/s %9.1f MB/s  (%.3f s)\n", what, frames / s, bytes / s / 1e6, s);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t frames = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 500000;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);  // threads started below inherit it

    const Bytes stream = makeStream(frames);
    std::printf("%zu frames, %zu bytes (%.1f bytes/frame on the wire), one core\n", frames, stream.size(),
                double(stream.size()) / frames);
    constexpr std::size_t kChunk = ryx::kReadChunk;

    {  // memcpy of the same bytes, in reads of 10000
        Bytes dst(kChunk);
        volatile uint8_t sink = 0;
        auto t0 = Clock::now();
        for (std::size_t off = 0; off < stream.size(); off += kChunk) {
            std::size_t n = std::min(kChunk, stream.size() - off);
            std::memcpy(dst.data(), stream.data() + off, n);
            sink = sink + dst[n / 2];
        }
        report("memcpy", frames, stream.size(), Clock::now() - t0);
    }
    {  // cut, COBS-decode, check, make the RyxData; no queues
        ryx::StreamDecoder dec;
        std::size_t got = 0, bad = 0;
        auto t0 = Clock::now();
        for (std::size_t off = 0; off < stream.size(); off += kChunk) {
            std::size_t n = std::min(kChunk, stream.size() - off);
            dec.feed(
                ryx::View(stream.data() + off, n),
                [&](const ryx::RyxView& v) {
                    ryx::RyxData d = v.toData();
                    got += d.Payload.size() > 0;
                },
                [&](auto, const base::Error&, ryx::View, ryx::View) { ++bad; });
        }
        report("decode to RyxData", got, stream.size(), Clock::now() - t0);
        if (got != frames || bad) std::printf("  MISMATCH: %zu good, %zu bad\n", got, bad);
    }
    {  // reader task sorting frames as it decodes them -> 20 payload queues -> a consumer
        std::size_t off = 0;
        ble::hci::socket::PayloadMap queues;
        for (int a = 1; a <= 20; ++a)
            queues[ble::hci::socket::channelOf(a)] = std::make_shared<ble::hci::socket::AnchorQueue>();
        ble::hci::socket::ErrChan errs(100);
        std::atomic<bool> fed{false};
        std::atomic<std::size_t> consumed{0}, dispatched{0};
        std::thread consumer([&] {
            // Like 20 HCI readers: take whatever is queued, round robin
            // (replies and data first, as the anchor socket does).
            for (;;) {
                bool any = false;
                for (int a = 1; a <= 20; ++a)
                    while (auto p = queues[ble::hci::socket::channelOf(a)]->tryRecv()) {
                        consumed.fetch_add(1, std::memory_order_relaxed);
                        any = true;
                    }
                if (!any) {
                    if (fed) return;
                    std::this_thread::yield();
                }
            }
        });
        base::Event ended;
        auto t0 = Clock::now();
        ryx::ReadFrames(
            [&](std::span<uint8_t> buf) -> base::Result<std::size_t> {
                if (off >= stream.size()) return base::ErrEOF();
                std::size_t n = std::min(buf.size(), stream.size() - off);
                std::memcpy(buf.data(), stream.data() + off, n);
                off += n;
                return n;
            },
            [&](const ryx::RyxView& f) {
                ble::hci::socket::dispatchFrame(f, queues, errs);
                dispatched.fetch_add(1, std::memory_order_relaxed);
                return true;
            },
            [&] { ended.set(); });
        ended.wait();
        auto d = Clock::now() - t0;
        fed = true;
        consumer.join();
        report("reader sorting frames (2 threads)", dispatched, stream.size(), d);
        std::printf("  dispatched %zu, taken by the consumer %zu, dropped on full queues %zu\n", dispatched.load(),
                    consumed.load(), dispatched.load() - consumed.load());
    }
    return 0;
}
