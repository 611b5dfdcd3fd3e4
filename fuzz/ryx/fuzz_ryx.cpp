// The line as a byte stream: the input is cut into chunks of arbitrary sizes
// (drawn from its first two bytes) and fed to a StreamDecoder; every frame it
// yields is dispatched as the line's reader does. Checks that the outcome
// does not depend on how the stream was cut, that decoded fields lie inside
// the frame, that HCI payloads reach exactly their anchor's queue, and that
// every error-stream line is one line.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ble/hci/socket/bus.h"
#include "ryx/ryx.h"

namespace sk = ble::hci::socket;

namespace {

void must(bool ok) {
    if (!ok) __builtin_trap();
}

// A small frame limit, so that oversize frames are reached with short inputs.
constexpr std::size_t kMax = 64;

struct Event {
    bool good;
    int stage;
    ryx::Bytes ch, typ, payload;
    bool operator==(const Event&) const = default;
};

std::vector<Event> decode(ryx::View in, uint32_t seed, bool whole) {
    ryx::StreamDecoder dec(kMax);
    std::vector<Event> out;
    auto onFrame = [&](const ryx::RyxView& v) {
        must(!v.Ch.empty() && !v.Typ.empty());
        must(v.Ch.back() < 0x80 && v.Typ.back() < 0x80);
        out.push_back({true, 0, {v.Ch.begin(), v.Ch.end()}, {v.Typ.begin(), v.Typ.end()},
                       {v.Payload.begin(), v.Payload.end()}});
    };
    auto onBad = [&](ryx::StreamDecoder::Stage s, const base::Error& e, ryx::View cobs, ryx::View) {
        must(bool(e));
        must(cobs.size() <= kMax);
        out.push_back({false, int(s), {}, {}, {}});
    };
    if (whole) {
        dec.feed(in, onFrame, onBad);
    } else {
        std::size_t at = 0;
        while (at < in.size()) {
            seed = seed * 1103515245u + 12345u;
            std::size_t n = std::min<std::size_t>(in.size() - at, 1 + (seed >> 16) % 97);
            dec.feed(in.subspan(at, n), onFrame, onBad);
            at += n;
        }
    }
    must(dec.heldOver() < kMax);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint32_t seed = data[0] | (data[1] << 8);
    const ryx::View in(data + 2, size - 2);

    auto whole = decode(in, seed, true);
    auto cut = decode(in, seed, false);
    must(whole == cut);

    // Dispatch on a 20-anchor line.
    sk::PayloadMap queues;
    // No reader takes packets here: a full control queue must not wait.
    for (int n = 1; n <= 20; ++n) queues[sk::channelOf(n)] = std::make_shared<sk::AnchorQueue>(base::Duration::zero());
    sk::ErrChan errs(10000);
    base::RateLimit diag("fuzz", 1000000, std::chrono::hours(1));
    for (const Event& e : whole) {
        if (!e.good) continue;
        const ryx::RyxView v{e.ch, e.typ, e.payload};
        const std::size_t before = errs.size();
        auto q = queues[e.ch[0]];
        const bool report = sk::isAdvReport(e.payload);
        const std::size_t held = !q ? 0 : report ? q->reports().size() : q->control().size();
        sk::dispatchFrame(v, queues, errs, &diag);
        if (e.typ[0] == sk::kTypHci) {
            must(errs.size() == before);
            if (q && report) must(q->reports().size() == std::min(held + 1, sk::kPayloadCap));
            if (q && !report) must(q->control().size() == std::min(held + 1, sk::kControlCap));
        } else {
            must(errs.size() == before + 1);
        }
    }
    while (auto line = errs.tryRecv()) {
        // One message, one line: the only line feed ends it, and no other
        // control byte gets through.
        must(!line->empty() && line->back() == '\n');
        for (std::size_t i = 0; i + 1 < line->size(); ++i) {
            const auto c = static_cast<uint8_t>((*line)[i]);
            must(c >= 0x20 && c != 0x7F);
        }
    }
    return 0;
}
