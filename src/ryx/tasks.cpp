#include "base/batch.h"
#include "base/log.h"
#include "base/text.h"
#include "ryx/ryx.h"

namespace ryx {

using Stage = StreamDecoder::Stage;

void reportBad(Stage stage, const base::Error& e, View cobs, View decoded, base::RateLimit* diag) {
    if (!ErrorVerbose.load(std::memory_order_relaxed)) return;
    if (diag && !diag->allow()) return;
    base::plog(e.text());
    if (stage == Stage::Oversize) return;
    std::string msg = "\tCobsDecode packet:\t" + base::hexLower(cobs) + "\n";
    if (stage == Stage::Frame) msg += "\tDecode packet:\t\t" + base::hexLower(decoded) + "\n";
    base::out(msg);
}

base::Thread ReadFrames(ByteSource src, std::function<bool(const RyxView&)> onFrame, std::function<void()> onEnd,
                        std::shared_ptr<base::RateLimit> diag, std::string_view name) {
    return base::Thread(name, [src = std::move(src), onFrame = std::move(onFrame), onEnd = std::move(onEnd), diag = std::move(diag)] {
        StreamDecoder dec;
        Bytes buf(kReadChunk);
        bool open = true;
        auto each = [&](const RyxView& v) {
            if (open && !onFrame(v)) open = false;
        };
        auto bad = [&](Stage stage, const base::Error& e, View cobs, View decoded) {
            reportBad(stage, e, cobs, decoded, diag.get());
        };
        while (open) {
            auto n = src(std::span<uint8_t>(buf));
            if (!n) break;
            // One read, one batch: what a frame's handler puts off runs once for them all.
            base::Batch batch;
            dec.feed(View(buf.data(), *n), each, bad);
        }
        onEnd();
    });
}

Reader GetData(ByteSource src, std::shared_ptr<base::RateLimit> diag, std::string_view name) {
    Reader r{std::make_shared<FrameChan>(kFrameGetCap), std::make_shared<DoneChan>(0), {}};
    r.task = ReadFrames(
        std::move(src), [frames = r.frames](const RyxView& v) { return frames->send(v.toData()); },
        [done = r.done] { done->send(true); }, std::move(diag), name);
    return r;
}

std::shared_ptr<FrameChan> PutData(ByteSink sink, std::function<void(const base::Error&)> onError, base::Thread* task,
                                   std::string_view name) {
    auto q = std::make_shared<FrameChan>(kFramePutCap);
    base::Thread t(name, [sink = std::move(sink), onError = std::move(onError), q] {
        Bytes frame, wire;
        bool failed = false;
        while (auto f = q->recv()) {
            if (failed) continue;
            frame.clear();
            EncodeInto(f->Ch, f->Typ, f->Payload, frame);
            wire.clear();
            CobsEncodeInto(frame, wire);
            if (auto e = sink(wire)) {
                if (!e.is(base::ErrClosed())) base::plog(e.text());
                failed = true;
                if (onError) onError(e);
                continue;
            }
            if (Verbose.load(std::memory_order_relaxed))
                base::outf("RYX-Write: Ch: 0x{} Typ: 0x{} Payload 0x{}\n", base::hexUpper(f->Ch),
                           base::hexUpper(f->Typ), base::hexSpacedUpper(f->Payload));
        }
    });
    if (task) *task = std::move(t);
    return q;
}

}  // namespace ryx
