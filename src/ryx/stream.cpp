/*
 * Cuts incoming chunks into frames at zero bytes and reports them through two callbacks, one for
 * good frames and one for bad. feed joins a frame split across calls in pending_; frame then
 * undoes COBS into scratch_ and parses it there. State carries over between calls, so a decoder
 * serves one stream, fed in order.
 */
#include <fmt/format.h>

#include <cstring>

#include "ryx/ryx.h"

namespace ryx {

base::Error ErrFrameTooLong(std::size_t limit) {
    return base::Error(fmt::format("ryx frame longer than {} bytes, dropped up to the next zero byte", limit));
}

void StreamDecoder::frame(View cobs, const FrameFn& onFrame, const BadFn& onBad) {
    if (cobs.size() > max_) {
        onBad(Stage::Oversize, ErrFrameTooLong(max_), {}, {});
        return;
    }
    // The next frame overwrites scratch_, which ends the life of the views passed on. A lone zero
    // byte decodes to nothing here and then fails in Decode with length 0.
    if (auto e = CobsDecodeInto(cobs, scratch_)) {
        onBad(Stage::Cobs, e, cobs, {});
        return;
    }
    auto v = Decode(scratch_);
    if (!v) {
        onBad(Stage::Frame, v.error(), cobs, scratch_);
        return;
    }
    onFrame(*v);
}

void StreamDecoder::feed(View chunk, const FrameFn& onFrame, const BadFn& onBad) {
    const uint8_t* s = chunk.data();
    const uint8_t* const end = s + chunk.size();
    while (s < end) {
        const auto* z = static_cast<const uint8_t*>(std::memchr(s, 0, end - s));
        // The oversize frame was reported when skipping began, so its rest is dropped silently,
        // through its zero.
        if (skipping_) {
            if (!z) return;
            skipping_ = false;
            s = z + 1;
            continue;
        }
        if (!z) {
            // Hold the tail over, unless the frame already outgrew the limit.
            std::size_t tail = end - s;
            // The delimiter is still to come, hence >=: with a limit of 8192, 8191 held bytes can
            // still fit and 8192 cannot.
            if (pending_.size() + tail >= max_) {
                pending_.clear();
                skipping_ = true;
                onBad(Stage::Oversize, ErrFrameTooLong(max_), {}, {});
                return;
            }
            pending_.insert(pending_.end(), s, end);
            return;
        }
        if (pending_.empty()) {
            frame(View(s, z + 1), onFrame, onBad);
        } else if (pending_.size() + (z + 1 - s) > max_) {
            // This frame's zero is already here, so skipping_ stays off; setting it would swallow
            // the next frame.
            pending_.clear();
            onBad(Stage::Oversize, ErrFrameTooLong(max_), {}, {});
        } else {
            pending_.insert(pending_.end(), s, z + 1);
            frame(pending_, onFrame, onBad);
            pending_.clear();
        }
        s = z + 1;
    }
}

}  // namespace ryx
