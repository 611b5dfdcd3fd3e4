#include "base/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

TEST(Text, HexForms) {
    std::vector<uint8_t> b{0x0a, 0xbc, 0x00};
    EXPECT_EQ(base::hexLower(b), "0abc00");
    EXPECT_EQ(base::hexUpper(b), "0ABC00");
    EXPECT_EQ(base::hexSpacedUpper(b), "0A BC 00");
    EXPECT_EQ(base::hexSpacedLower(b), "0a bc 00");
    EXPECT_EQ(base::hexSpacedUpper({}), "");
}

TEST(Text, QuoteEscapes) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"boot", R"("boot")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\n\t\r\x01\x7f", R"("\n\t\r\x01\x7f")"},
        {"\xff", R"("\xff")"},
        {"gr\xc3\xbc\xc3\x9f", "\"gr\xc3\xbc\xc3\x9f\""},
        {std::string("a\0b", 3), R"("a\x00b")"},
    };
    for (auto& c : cases) EXPECT_EQ(base::quote(c.in), c.want) << c.in;
}

// Every length around the eight-byte steps, matches at every position, and
// bytes that differ from the one counted only in their high bit.
TEST(Text, CountCharMatchesAPlainCount) {
    for (std::size_t n = 0; n < 40; ++n)
        for (std::size_t every : {1, 2, 3, 7, 64}) {
            std::string s(n, 'x');
            for (std::size_t i = 0; i < n; ++i) {
                if (i % every == 0) s[i] = '\n';
                if (i % 5 == 4) s[i] = '\x8a';  // '\n' | 0x80
            }
            EXPECT_EQ(base::countChar(s, '\n'), std::size_t(std::count(s.begin(), s.end(), '\n'))) << n << " " << every;
            EXPECT_EQ(base::countChar(s, '\x8a'), std::size_t(std::count(s.begin(), s.end(), '\x8a'))) << n;
        }
}
