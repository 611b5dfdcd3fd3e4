// The worked examples of docs/line-protocol.md, read from the page itself and
// encoded with the codec the gateway uses, so the page cannot drift from it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ryx/ryx.h"
#include "ryx/serve.h"

namespace {

struct Example {
    ryx::Bytes ch, typ, payload, frame, wire;
};

ryx::Bytes hexBytes(std::istream& in) {
    ryx::Bytes out;
    std::string h;
    while (in >> h) out.push_back(static_cast<uint8_t>(std::stoul(h, nullptr, 16)));
    return out;
}

std::vector<Example> examples() {
    std::ifstream f(std::string(TAVIK_SOURCE_DIR) + "/docs/line-protocol.md");
    std::vector<Example> out;
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string key;
        in >> key;
        if (key == "channel") {
            std::string c, t, typ;
            in >> c >> t >> typ;
            out.push_back({{static_cast<uint8_t>(std::stoul(c, nullptr, 16))},
                           {static_cast<uint8_t>(std::stoul(typ, nullptr, 16))}, {}, {}, {}});
        } else if (!out.empty() && key == "payload") {
            out.back().payload = hexBytes(in);
        } else if (!out.empty() && key == "frame") {
            out.back().frame = hexBytes(in);
        } else if (!out.empty() && key == "wire") {
            out.back().wire = hexBytes(in);
        }
    }
    return out;
}

TEST(LineProtocolPage, WorkedExamplesAreWhatTheCodecSends) {
    auto ex = examples();
    ASSERT_EQ(ex.size(), 3u) << "the page's three examples";
    // One HCI command to anchor 1, an advertising report from anchor 20, a text.
    EXPECT_EQ(ex[0].ch[0], ryx::channelOf(1));
    EXPECT_EQ(ex[1].ch[0], ryx::channelOf(20));
    EXPECT_EQ(ex[2].typ[0], ryx::kTypError);
    for (auto& e : ex) {
        SCOPED_TRACE(static_cast<int>(e.ch[0]));
        EXPECT_EQ(ryx::Encode(e.ch, e.typ, e.payload), e.frame);
        EXPECT_EQ(ryx::CobsEncode(e.frame), e.wire);
        EXPECT_EQ(ryx::Wire(e.ch[0], e.typ[0], e.payload), e.wire);
        auto decoded = ryx::CobsDecode(e.wire);
        ASSERT_TRUE(decoded);
        auto v = ryx::Decode(*decoded);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->toData(), ryx::RyxData::make(e.ch, e.typ, e.payload));
    }
    const std::string digits = "123456789";
    EXPECT_EQ(ryx::checkSum({reinterpret_cast<const uint8_t*>(digits.data()), digits.size()}), 0x4B37);
}

TEST(LineProtocolPage, ChannelsOfTheEdgeAnchors) {
    // The page's table: anchors 1, 2, 9, 10, 20; nothing past 20 or on other bytes.
    EXPECT_EQ(ryx::channelOf(1), 0x06);
    EXPECT_EQ(ryx::channelOf(2), 0x0B);
    EXPECT_EQ(ryx::channelOf(9), 0x2E);
    EXPECT_EQ(ryx::channelOf(10), 0x33);
    EXPECT_EQ(ryx::channelOf(20), 0x65);
    for (int n : {1, 9, 10, 20}) {
        uint8_t ch = ryx::channelOf(n);
        EXPECT_EQ(ryx::anchorOf(ryx::View(&ch, 1)), n);
    }
    for (uint8_t ch : {0x01, 0x05, 0x07, 0x6A, 0x65 + 5, 0x81}) EXPECT_EQ(ryx::anchorOf(ryx::View(&ch, 1)), 0) << int(ch);
    const uint8_t two[] = {0x86, 0x06};
    EXPECT_EQ(ryx::anchorOf(two), 0);
}

}  // namespace
