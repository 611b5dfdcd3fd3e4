#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ryx/ryx.h"

using ryx::Bytes;
using ryx::View;
using Stage = ryx::StreamDecoder::Stage;

namespace {

Bytes wire(uint8_t ch, uint8_t typ, Bytes payload) {
    return ryx::CobsEncode(ryx::Encode(Bytes{ch}, Bytes{typ}, payload));
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Feeds chunks and records what came out.
struct Recorder {
    ryx::StreamDecoder dec;
    std::vector<ryx::RyxData> frames;
    std::vector<std::pair<Stage, std::string>> bad;

    explicit Recorder(std::size_t max = ryx::kMaxFrame) : dec(max) {}
    void feed(View chunk) {
        dec.feed(
            chunk, [&](const ryx::RyxView& v) { frames.push_back(v.toData()); },
            [&](Stage s, const base::Error& e, View, View) { bad.emplace_back(s, e.text()); });
    }
};

const Bytes kP1{0x04, 0x3E, 0x00, 0x01};
const Bytes kP2(57, 0xA5);
const Bytes kP3{};

}  // namespace

TEST(StreamDecoder, FramesSplitAtEveryPositionDecodeOnceAndInOrder) {
    Bytes stream = cat({wire(0x06, 0x15, kP1), wire(0x0B, 0x15, kP2), wire(0x10, 0x7F, kP3)});
    for (std::size_t a = 0; a <= stream.size(); ++a) {
        Recorder r;
        r.feed(View(stream).first(a));
        r.feed(View(stream).subspan(a));
        ASSERT_EQ(r.frames.size(), 3u) << "split at " << a;
        EXPECT_TRUE(r.bad.empty()) << "split at " << a;
        EXPECT_EQ(r.frames[0].Payload, kP1);
        EXPECT_EQ(r.frames[1].Ch, ryx::Field{0x0B});
        EXPECT_EQ(r.frames[1].Payload, kP2);
        EXPECT_EQ(r.frames[2].Typ, ryx::Field{0x7F});
        EXPECT_EQ(r.dec.heldOver(), 0u);
    }
    Recorder bytewise;
    for (uint8_t b : stream) bytewise.feed(View(&b, 1));
    EXPECT_EQ(bytewise.frames.size(), 3u);
    EXPECT_TRUE(bytewise.bad.empty());
}

TEST(StreamDecoder, BadInputCostsOnlyItsFrame) {
    Bytes good = wire(0x06, 0x15, kP1);
    Bytes badCrc = wire(0x06, 0x15, kP1);
    badCrc[3] ^= 0x01;  // a payload byte, still non-zero
    Bytes frame = ryx::Encode(Bytes{0x06}, Bytes{0x15}, kP1);
    Bytes truncated = ryx::CobsEncode(View(frame).first(frame.size() - 1));
    Bytes wrongLength = good;
    wrongLength[0] = 0x30;  // first COBS code points past the frame
    Bytes garbage(300);
    for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(0x11 + i % 200);
    garbage.push_back(0);
    struct Case {
        const char* name;
        Bytes bad;
        std::optional<Stage> stage;  // empty: either stage
        std::string err;             // empty: any text
    } cases[] = {
        {"two zero bytes", {0x00}, Stage::Frame, "invalid ryx packet length (0)"},
        {"bad crc", badCrc, Stage::Frame, "ryx crc error"},
        {"truncated", truncated, Stage::Frame, ""},
        {"cobs code too long", wrongLength, Stage::Cobs,
         "cobs length byte (48) is bigger or equal than remaining packet length (10)"},
        {"garbage", garbage, std::nullopt, ""},
        {"short", {0x02, 0x06, 0x00}, Stage::Frame, "invalid ryx packet length (1)"},
    };
    for (auto& c : cases) {
        Recorder r;
        r.feed(cat({good, c.bad, good}));
        ASSERT_EQ(r.frames.size(), 2u) << c.name;
        ASSERT_EQ(r.bad.size(), 1u) << c.name;
        if (c.stage) {
            EXPECT_EQ(r.bad[0].first, *c.stage) << c.name << ": " << r.bad[0].second;
        }
        if (!c.err.empty()) {
            EXPECT_EQ(r.bad[0].second, c.err) << c.name;
        }
    }
}

TEST(StreamDecoder, OversizeFrameIsDroppedUntilTheNextZero) {
    const std::size_t max = 64;
    Bytes good = wire(0x06, 0x15, kP1);
    Bytes big = wire(0x06, 0x15, Bytes(100, 0x42));
    ASSERT_GT(big.size(), max);
    // Whole in one chunk, and dribbled in pieces so that only held-over bytes overflow.
    for (std::size_t piece : {big.size() + good.size(), std::size_t{7}, std::size_t{1}}) {
        Recorder r(max);
        Bytes stream = cat({good, big, good});
        for (std::size_t i = 0; i < stream.size(); i += piece)
            r.feed(View(stream).subspan(i, std::min(piece, stream.size() - i)));
        EXPECT_EQ(r.frames.size(), 2u) << "piece " << piece;
        ASSERT_EQ(r.bad.size(), 1u) << "piece " << piece;
        EXPECT_EQ(r.bad[0].first, Stage::Oversize);
        EXPECT_EQ(r.bad[0].second, "ryx frame longer than 64 bytes, dropped up to the next zero byte");
        EXPECT_LE(r.dec.heldOver(), max);
    }
    // A frame of exactly the limit still passes.
    Bytes fits = wire(0x06, 0x15, Bytes(max - 6, 0x42));
    ASSERT_EQ(fits.size(), max);
    Recorder r(max);
    r.feed(View(fits).first(10));
    r.feed(View(fits).subspan(10));
    EXPECT_EQ(r.frames.size(), 1u);
    EXPECT_TRUE(r.bad.empty());
}

TEST(StreamDecoder, EndlessGarbageNeverGrowsPastTheCap) {
    Recorder r;
    Bytes junk(4000, 0x55);
    for (int i = 0; i < 10; ++i) r.feed(junk);
    EXPECT_LT(r.dec.heldOver(), ryx::kMaxFrame);
    EXPECT_EQ(r.bad.size(), 1u);  // reported once, then skipped silently
    Bytes good = wire(0x06, 0x15, kP1);
    r.feed(cat({Bytes{0x00}, good}));
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.frames[0].Payload, kP1);
}
