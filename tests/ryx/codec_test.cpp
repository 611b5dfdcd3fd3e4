#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ryx/ryx.h"

using ryx::Bytes;
using ryx::View;

namespace {
Bytes bytes(std::initializer_list<int> l) {
    Bytes b;
    for (int x : l) b.push_back(static_cast<uint8_t>(x));
    return b;
}
Bytes run(std::size_t n, uint8_t first = 1) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(1 + (first + i) % 255);
    return b;
}
}  // namespace

TEST(Crc, ModbusCheckValueAndTable) {
    std::string s = "123456789";
    EXPECT_EQ(ryx::checkSum(View(reinterpret_cast<const uint8_t*>(s.data()), s.size())), 0x4B37);
    EXPECT_EQ(ryx::crcTable[0], 0x0000);
    EXPECT_EQ(ryx::crcTable[1], 0xC0C1);
    EXPECT_EQ(ryx::crcTable[2], 0xC181);
    EXPECT_EQ(ryx::crcTable[3], 0x0140);
    EXPECT_EQ(ryx::checkSum({}), 0xFFFF);
}

TEST(Encode, HciResetFrameOnAnchorOne) {
    Bytes body = bytes({0x06, 0x15, 0x01, 0x03, 0x0C, 0x00});
    uint16_t crc = ryx::checkSum(body);
    Bytes frame = ryx::Encode(bytes({0x06}), bytes({0x15}), bytes({0x01, 0x03, 0x0C, 0x00}));
    Bytes want = body;
    want.push_back(crc & 0xFF);
    want.push_back(crc >> 8);
    EXPECT_EQ(frame, want);
    EXPECT_EQ(crc, 0x42F9);
    // The payload's zero splits the COBS blocks: 06 15 01 03 0C | F9 42.
    EXPECT_EQ(ryx::CobsEncode(frame), bytes({0x06, 0x06, 0x15, 0x01, 0x03, 0x0C, 0x03, 0xF9, 0x42, 0x00}));
}

TEST(Decode, FieldsAndEdgeLayouts) {
    auto roundTrip = [](Bytes ch, Bytes typ, Bytes payload) {
        Bytes f = ryx::Encode(ch, typ, payload);
        auto v = ryx::Decode(f);
        ASSERT_TRUE(v) << v.error().text();
        EXPECT_EQ(Bytes(v->Ch.begin(), v->Ch.end()), ch);
        EXPECT_EQ(Bytes(v->Typ.begin(), v->Typ.end()), typ);
        EXPECT_EQ(Bytes(v->Payload.begin(), v->Payload.end()), payload);
    };
    roundTrip(bytes({0x06}), bytes({0x15}), {});                        // 4-byte frame, empty payload
    roundTrip(bytes({0x81, 0x02}), bytes({0x15}), bytes({0xAA}));       // multi-byte channel
    roundTrip(bytes({0x0B}), bytes({0xFF, 0x80, 0x01}), bytes({0, 0})); // multi-byte type
    roundTrip(bytes({0x06}), bytes({0x7F}), run(300));
}

TEST(Decode, ErrorTexts) {
    Bytes good = ryx::Encode(bytes({0x06}), bytes({0x15}), bytes({1, 2}));
    Bytes swapped = good;
    std::swap(swapped[swapped.size() - 1], swapped[swapped.size() - 2]);
    ASSERT_NE(good[good.size() - 1], good[good.size() - 2]);
    Bytes badCrc = good;
    badCrc[2] ^= 0x40;
    // One CRC byte wrong, the other right: either alone must refuse the frame.
    Bytes lowCrc = good, highCrc = good;
    lowCrc[lowCrc.size() - 2] ^= 0x01;
    highCrc[highCrc.size() - 1] ^= 0x80;
    struct Case {
        const char* name;
        Bytes in;
        std::string err;
    } cases[] = {
        {"empty", {}, "invalid ryx packet length (0)"},
        {"three bytes", bytes({6, 0x15, 0}), "invalid ryx packet length (3)"},
        {"channel runs to the end", bytes({0x80, 0x81, 0x82, 0x83}), "invalid ryx packet length (4)"},
        {"channel continues too close", bytes({0x80, 0x81, 0x02, 0x15}), "invalid ryx packet length (4)"},
        {"type continues too close", bytes({0x06, 0x95, 0x96, 0x01}), "invalid ryx packet length (4)"},
        {"two-byte channel, no crc room", bytes({0x81, 0x02, 0x15, 0xAA}), "ryx invalid packet error"},
        {"no room for crc", bytes({0x81, 0x02, 0x95, 0x01, 0xAA}), "ryx invalid packet error"},
        {"swapped crc", swapped, "ryx crc error"},
        {"flipped bit", badCrc, "ryx crc error"},
        {"low crc byte off by one bit", lowCrc, "ryx crc error"},
        {"high crc byte off by one bit", highCrc, "ryx crc error"},
    };
    for (auto& c : cases) {
        auto v = ryx::Decode(c.in);
        ASSERT_FALSE(v) << c.name;
        EXPECT_EQ(v.error().text(), c.err) << c.name;
    }
}

TEST(Cobs, RoundTripsAndExactBlocks) {
    struct Case {
        const char* name;
        Bytes in;
    } cases[] = {
        {"empty", {}},
        {"one zero", bytes({0})},
        {"zeros only", bytes({0, 0, 0})},
        {"zero at ends", bytes({0, 1, 2, 0})},
        {"253 run", run(253)},
        {"254 run at end", run(254)},
        {"255 run", run(255)},
        {"508 run", run(508)},
        {"1000 run", run(1000)},
    };
    for (auto& c : cases) {
        Bytes enc = ryx::CobsEncode(c.in);
        ASSERT_FALSE(enc.empty());
        EXPECT_EQ(enc.back(), 0) << c.name;
        for (std::size_t i = 0; i + 1 < enc.size(); ++i) ASSERT_NE(enc[i], 0) << c.name << " at " << i;
        auto dec = ryx::CobsDecode(enc);
        ASSERT_TRUE(dec) << c.name << ": " << dec.error().text();
        EXPECT_EQ(*dec, c.in) << c.name;
    }
    // Runs of 254 followed by a zero, and a run of 254 at the end: blocks as published.
    Bytes r = run(254);
    Bytes withZero = r;
    withZero.push_back(0);
    withZero.push_back(7);
    Bytes enc = ryx::CobsEncode(withZero);
    Bytes want{0xFF};
    want.insert(want.end(), r.begin(), r.end());
    for (int b : {0x01, 0x02, 0x07, 0x00}) want.push_back(static_cast<uint8_t>(b));
    EXPECT_EQ(enc, want);
    Bytes tail{0xFF};
    tail.insert(tail.end(), r.begin(), r.end());
    tail.push_back(0);
    EXPECT_EQ(ryx::CobsEncode(r), tail);
    EXPECT_EQ(ryx::CobsEncode({}), bytes({0x01, 0x00}));
}

TEST(Cobs, DecodeErrors) {
    EXPECT_EQ(ryx::CobsDecode({}).error().text(), "empty packet");
    auto d = ryx::CobsDecode(bytes({0x00}));
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->empty());
    EXPECT_EQ(ryx::CobsDecode(bytes({0x05, 1, 2, 0})).error().text(),
              "cobs length byte (5) is bigger or equal than remaining packet length (4)");
    EXPECT_EQ(ryx::CobsDecode(bytes({0x02, 1, 0x03, 0})).error().text(),
              "cobs length byte (3) is bigger or equal than remaining packet length (2)");
    // No delimiter at all: the last code byte can never fit.
    EXPECT_FALSE(ryx::CobsDecode(bytes({0x02, 1, 0x01})));
}

TEST(TypLabel, ProtocolTypes) {
    auto& l = ryx::TypLabel();
    EXPECT_EQ(l.size(), 26u);
    EXPECT_EQ(l.at(0x15), "hci");
    EXPECT_EQ(l.at(0x7F), "error");
    EXPECT_EQ(l.at(0x16), "ZRT");
    EXPECT_EQ(l.count(0x06), 0u);
}
