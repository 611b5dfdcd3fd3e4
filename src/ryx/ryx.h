// The line protocol: frames of (channel, type, payload) with a CRC-16,
// COBS-encoded and ended by a zero byte.
//
//   Encode / Decode          frame bytes <-> fields (Decode returns views)
//   CobsEncode / CobsDecode  stuffing, CobsEncode appends the zero delimiter
//   StreamDecoder            cuts a byte stream at zero bytes, decodes frames
//   GetData / PutData        reader and writer tasks over a byte source/sink
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/ratelimit.h"
#include "base/thread.h"
#include "ryx/crc16.h"
#include "ryx/field.h"

namespace ryx {

using Bytes = std::vector<uint8_t>;
using View = std::span<const uint8_t>;

// One frame. Ch and Typ are kept raw, continuation bits included.
struct RyxData {
    Field Ch;
    Field Typ;
    Bytes Payload;

    static RyxData make(View ch, View typ, View payload) {
        return RyxData{Field(ch), Field(typ), Bytes(payload.begin(), payload.end())};
    }
    bool operator==(const RyxData&) const = default;
};

// Fields of a decoded frame, as views into the decoded bytes.
struct RyxView {
    View Ch, Typ, Payload;
    RyxData toData() const { return RyxData::make(Ch, Typ, Payload); }
};

// Traces of every frame read and written.
extern std::atomic<bool> Verbose;
// Diagnostics of frames that fail to decode.
extern std::atomic<bool> ErrorVerbose;

// Type codes of the protocol and their labels; the gateway uses 0x15 and 0x7F.
inline constexpr uint8_t kTypHci = 0x15;
inline constexpr uint8_t kTypError = 0x7F;
const std::map<uint8_t, std::string_view>& TypLabel();

// Room for `more` bytes at the end of `out`, growing geometrically so that
// repeated appends stay linear.
inline void reserveMore(Bytes& out, std::size_t more) {
    std::size_t need = out.size() + more;
    if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
}

// The fields concatenated, then the CRC low byte first. Appends to `out`.
void EncodeInto(View ch, View typ, View payload, Bytes& out);
Bytes Encode(View ch, View typ, View payload);

// Views into `packet`; only valid while it lives.
base::Result<RyxView> Decode(View packet);

// COBS of `p` followed by the zero delimiter. Appends to `out`.
void CobsEncodeInto(View p, Bytes& out);
Bytes CobsEncode(View p);
// `b` is one block sequence ending with its zero delimiter.
base::Result<Bytes> CobsDecode(View b);
// Same, writing into `out` (resized; capacity is kept between calls).
base::Error CobsDecodeInto(View b, Bytes& out);

// Frames whose encoded form (delimiter included) is longer than this are
// dropped. HCI packets on a line stay well under 1100 bytes (an LE event is at
// most 258, an ACL packet 5 + the controller's buffer size, rarely above 1021),
// so 8 KiB leaves room for every sane frame while bounding what a bridge that
// never sends a zero byte can make us hold.
inline constexpr std::size_t kMaxFrame = 8192;

// Cuts a byte stream at zero bytes and decodes each frame; bytes after the
// last zero are held over to the next feed. A bad or oversize frame is
// reported and costs only itself.
class StreamDecoder {
public:
    // Called for a good frame; the views are valid only during the call.
    using FrameFn = std::function<void(const RyxView&)>;
    // Where a bad frame failed.
    enum class Stage { Oversize, Cobs, Frame };
    // Called for a bad frame: the stage, the error, the frame's COBS bytes
    // (empty for an oversize frame, whose bytes are not kept) and, for
    // Stage::Frame, the COBS-decoded bytes.
    using BadFn = std::function<void(Stage, const base::Error&, View cobs, View decoded)>;

    explicit StreamDecoder(std::size_t maxFrame = kMaxFrame) : max_(maxFrame) {}

    void feed(View chunk, const FrameFn& onFrame, const BadFn& onBad);
    std::size_t heldOver() const { return pending_.size(); }

private:
    void frame(View cobs, const FrameFn& onFrame, const BadFn& onBad);
    std::size_t max_;
    Bytes pending_;
    Bytes scratch_;
    bool skipping_ = false;  // inside an oversize frame: drop up to the next zero
};

// The error of an oversize frame.
base::Error ErrFrameTooLong(std::size_t limit);

// A byte source: reads up to the span's size, returns the count or an error
// (end of stream included). A sink writes all bytes or fails.
using ByteSource = std::function<base::Result<std::size_t>(std::span<uint8_t>)>;
using ByteSink = std::function<base::Error(View)>;

using FrameChan = base::Chan<RyxData>;
using DoneChan = base::Chan<bool>;

struct Reader {
    std::shared_ptr<FrameChan> frames;  // capacity 100
    std::shared_ptr<DoneChan> done;     // hand-over; one value when the task ends
    base::Thread task;                  // detached when let go of unjoined
};

inline constexpr std::size_t kFrameGetCap = 100;
inline constexpr std::size_t kFramePutCap = 10;
inline constexpr std::size_t kReadChunk = 10000;

// Starts the reader task: reads `src` in chunks of 10000 bytes and queues the
// frames, waiting while the queue is full. When the source fails the task
// sends one value on `done` (waiting for it to be taken, or for `done` to be
// closed) and ends. Closing `frames` also ends it. Reports of bad frames
// (while ErrorVerbose is on) pass through `diag` when one is given. The task's
// thread is called `name`.
Reader GetData(ByteSource src, std::shared_ptr<base::RateLimit> diag = nullptr, std::string_view name = "ryx read");

// Starts a reader task that hands every frame to `onFrame` on the task itself,
// for owners that sort frames as they come instead of queueing them for
// another task. The task ends when the source fails or `onFrame` returns
// false, and calls `onEnd` last. The frames of one read are handled inside
// one base::Batch, so work a handler puts off runs once per read. Reports of
// bad frames pass through `diag` when one is given, so a source of garbage
// cannot flood the output. Returns the task's thread, called `name`, for the
// owner to join once the source fails; let go of, it is detached.
base::Thread ReadFrames(ByteSource src, std::function<bool(const RyxView&)> onFrame, std::function<void()> onEnd,
                        std::shared_ptr<base::RateLimit> diag = nullptr, std::string_view name = "ryx read");

// The report of one bad frame (while ErrorVerbose is on): the error on the
// process log, the frame's bytes on standard output. Held back when `diag`
// says so.
void reportBad(StreamDecoder::Stage stage, const base::Error& e, View cobs, View decoded, base::RateLimit* diag);

// Starts the writer task and returns its queue (capacity 10): every frame is
// encoded and written in one write call, in queue order. A write error is
// logged (unless it is ErrClosed: the owner shut the link) and handed to `onError` (e.g. to close the connection); from then on
// frames are taken and discarded so that producers never hang on a dead link.
// The task ends when the queue is closed. Its thread, called `name`, goes to
// `task` for the owner to join after closing the queue; without one it is
// detached.
std::shared_ptr<FrameChan> PutData(ByteSink sink, std::function<void(const base::Error&)> onError = {},
                                   base::Thread* task = nullptr, std::string_view name = "ryx write");

}  // namespace ryx
