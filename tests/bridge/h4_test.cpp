#include "h4.h"

#include <gtest/gtest.h>

namespace bridge {
namespace {

using B = std::vector<uint8_t>;

std::vector<B> cut(const std::vector<B>& chunks, std::size_t* skipped = nullptr) {
    H4Cutter c;
    std::vector<B> out;
    std::size_t s = 0;
    for (auto& ch : chunks) s += c.feed(ch, [&](View p) { out.emplace_back(p.begin(), p.end()); });
    if (skipped) *skipped = s;
    return out;
}

const B kEvent{0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
const B kAcl{0x02, 0x40, 0x20, 0x03, 0x00, 0xAA, 0xBB, 0xCC};
const B kSco{0x03, 0x01, 0x00, 0x02, 0x11, 0x22};
const B kIso{0x05, 0x02, 0x00, 0x01, 0x40, 0x99};  // length 0x4001 & 0x3FFF = 1
const B kEmptyEvent{0x04, 0x3E, 0x00};

TEST(H4Cutter, EverySplitOfAStreamGivesThePacketsOnce) {
    B stream;
    for (auto* p : {&kEvent, &kAcl, &kSco, &kIso, &kEmptyEvent}) stream.insert(stream.end(), p->begin(), p->end());
    const std::vector<B> want{kEvent, kAcl, kSco, kIso, kEmptyEvent};
    for (std::size_t i = 0; i <= stream.size(); ++i)
        for (std::size_t j = i; j <= stream.size(); ++j) {
            std::vector<B> chunks{B(stream.begin(), stream.begin() + i), B(stream.begin() + i, stream.begin() + j),
                                  B(stream.begin() + j, stream.end())};
            std::size_t skipped = 99;
            EXPECT_EQ(cut(chunks, &skipped), want) << i << " " << j;
            EXPECT_EQ(skipped, 0u);
        }
    // One byte a read as well.
    std::vector<B> bytes;
    for (uint8_t b : stream) bytes.push_back({b});
    EXPECT_EQ(cut(bytes), want);
}

TEST(H4Cutter, GarbageIsSkippedUpToAPlausibleHeaderAndCounted) {
    struct Case {
        const char* what;
        B garbage;
    } cases[] = {
        {"bytes that are no indicator", {0x00, 0xFF, 0x77, 0x01}},
        {"an event indicator with event code 0", {0x04, 0x00}},
        {"an event indicator with an unknown code", {0x04, 0x80}},
        {"ACL with a handle above 0x0EFF", {0x02, 0xFF, 0x0F}},
        {"ACL longer than any controller's buffer", {0x02, 0x01, 0x00, 0x01, 0x10}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        B in = c.garbage;
        in.insert(in.end(), kEvent.begin(), kEvent.end());
        std::size_t skipped = 0;
        EXPECT_EQ(cut({in}, &skipped), std::vector<B>{kEvent});
        EXPECT_EQ(skipped, c.garbage.size());
        // The same with the garbage and the packet each in their own read.
        EXPECT_EQ(cut({c.garbage, kEvent}, &skipped), std::vector<B>{kEvent});
        EXPECT_EQ(skipped, c.garbage.size());
    }
}

TEST(H4Cutter, LargestDataPacketPassesOneMoreIsGarbage) {
    B acl{0x02, 0x01, 0x00, kMaxDataLength & 0xFF, kMaxDataLength >> 8};
    acl.resize(5 + kMaxDataLength, 0x5A);
    EXPECT_EQ(cut({acl}), std::vector<B>{acl});
    EXPECT_EQ(h4Length(B{0x02, 0x01, 0x00, (kMaxDataLength + 1) & 0xFF, (kMaxDataLength + 1) >> 8}), -1);
    EXPECT_EQ(h4Length(B{0x02, 0xFF, 0x0E, 0x00, 0x00}), 5);  // handle 0x0EFF is the last one
    EXPECT_EQ(h4Length(B{0x04, 0xFF, 0x00}), 3);               // vendor event
    EXPECT_EQ(h4Length(B{0x04, 0x59, 0x00}), 3);
    EXPECT_EQ(h4Length(B{0x04, 0x5A}), -1);
    EXPECT_EQ(h4Length(B{0x01, 0x03, 0x0C, 0x00}), -1);  // controllers send no commands
    EXPECT_EQ(h4Length(B{0x04, 0x0E}), 0);
}

TEST(HostPackets, OnlyWholePacketsAHostSendsGoToAController) {
    struct Case {
        B p;
        bool ok;
    } cases[] = {
        {{0x01, 0x03, 0x0C, 0x00}, true},
        {{0x01, 0x0C, 0x20, 0x02, 0x01, 0x01}, true},
        {{0x01, 0x0C, 0x20, 0x02, 0x01}, false},        // shorter than it says
        {{0x01, 0x03, 0x0C, 0x00, 0x00}, false},        // longer than it says
        {{0x01, 0x03, 0x0C}, false},                    // no length
        {{0x02, 0x40, 0x00, 0x01, 0x00, 0xAB}, true},
        {{0x02, 0x40, 0x00, 0x02, 0x00, 0xAB}, false},
        {{0x03, 0x01, 0x00, 0x00}, true},
        {{0x05, 0x01, 0x00, 0x00, 0x40}, true},         // flags above the 14-bit length
        {{0x04, 0x0E, 0x00}, false},                    // an event goes the other way
        {{0xFF}, false},
        {{}, false},
    };
    for (auto& c : cases) EXPECT_EQ(checkHostPacket(c.p).empty(), c.ok) << ::testing::PrintToString(c.p);
}

TEST(HostPackets, AdvertisingReportsAreWhatMayBeDropped) {
    EXPECT_TRUE(isAdvertisingReport(B{0x04, 0x3E, 0x01, 0x02}));
    EXPECT_TRUE(isAdvertisingReport(B{0x04, 0x3E, 0x01, 0x0D}));
    EXPECT_TRUE(isAdvertisingReport(B{0x04, 0x3E, 0x01, 0x0B}));
    EXPECT_FALSE(isAdvertisingReport(B{0x04, 0x3E, 0x01, 0x01}));  // connection complete
    EXPECT_FALSE(isAdvertisingReport(kEvent));
    EXPECT_FALSE(isAdvertisingReport(kAcl));
}

}  // namespace
}  // namespace bridge
