#include <gtest/gtest.h>

#include <vector>

#include "scan.h"

using namespace taviklog;

namespace {
std::vector<std::string> feedAll(LineSplitter& s, std::initializer_list<std::string_view> chunks) {
    std::vector<std::string> out;
    for (auto c : chunks) s.feed(c, [&](std::string&& l) { out.push_back(std::move(l)); });
    return out;
}
}  // namespace

TEST(LineSplitter, LinesSpanReads) {
    LineSplitter s;
    auto got = feedAll(s, {"a,b", "", "c\nd", "e", "f\n\ng\nh"});
    EXPECT_EQ(got, (std::vector<std::string>{"a,bc\n", "def\n", "\n", "g\n"}));
    EXPECT_EQ(s.pending(), "h");
    EXPECT_EQ(s.takeDropped(), 0u);
}

TEST(LineSplitter, OverlongLineDroppedUpToItsLineFeed) {
    LineSplitter s(8);
    auto got = feedAll(s, {"12345", "6789", "abc", "def\nok\n", "1234567\n"});
    // 8 bytes including the line feed is the limit.
    EXPECT_EQ(got, (std::vector<std::string>{"ok\n", "1234567\n"}));
    EXPECT_EQ(s.takeDropped(), 1u);
    got = feedAll(s, {"123456789\nx\n"});
    EXPECT_EQ(got, (std::vector<std::string>{"x\n"}));
    EXPECT_EQ(s.takeDropped(), 1u);
}
