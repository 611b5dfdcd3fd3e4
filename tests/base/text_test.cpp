#include "base/text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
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

TEST(Text, DebugQuoteEscapes) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"", R"("")"},
        {"line1-03 ok", R"("line1-03 ok")"},
        {"a\"b\\c'", R"("a\"b\\c'")"},
        {"\n\r\t\a\x01\x1f\x7f", R"("\n\r\t\x07\x01\x1f\x7f")"},
        {std::string("a\0b", 3), R"("a\x00b")"},
        {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80",
         "\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80\""},
        // Valid but not printable: C1, line separator, a tag character.
        {"\xc2\x85\xe2\x80\xa8\xf3\xa0\x80\x81", R"("\x85\u2028\U000e0001")"},
        // Bytes outside a valid sequence, one escape each, the text around kept.
        {"\xf2", R"("\xf2")"},
        {"node \xf2 off", R"("node \xf2 off")"},
        {"\x80\xbf\xfe\xff", R"("\x80\xbf\xfe\xff")"},
        {"\xc0\x80", R"("\xc0\x80")"},                  // overlong NUL
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate half
        {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
        // Sequences cut short, at the end and before another character.
        {"ab\xc3", R"("ab\xc3")"},
        {"\xe2\x82", R"("\xe2\x82")"},
        {"\xf0\x9f\x98", R"("\xf0\x9f\x98")"},
        {"\xe2\x82x\xc3\xa4", "\"\\xe2\\x82x\xc3\xa4\""},
        {"\xf0\x9f\x98\"", R"("\xf0\x9f\x98\"")"},
    };
    for (auto& c : cases) EXPECT_EQ(base::debugQuote(c.in), c.want) << base::hexLower(base::bytesOf(c.in));
}

// Valid text reads exactly as "{:?}" printed it before: every code point,
// alone (fmt's short-tail path) and inside a longer text (its block path).
TEST(Text, DebugQuoteIsTheDebugFormatOnValidText) {
    std::size_t differ = 0;
    for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        std::string u;
        if (cp < 0x80) {
            u = std::string(1, static_cast<char>(cp));
        } else if (cp < 0x800) {
            u = {static_cast<char>(0xC0 | cp >> 6), static_cast<char>(0x80 | (cp & 0x3F))};
        } else if (cp < 0x10000) {
            u = {static_cast<char>(0xE0 | cp >> 12), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                 static_cast<char>(0x80 | (cp & 0x3F))};
        } else {
            u = {static_cast<char>(0xF0 | cp >> 18), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                 static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
        }
        for (const std::string& s : {u, "ab" + u + "cdefgh"}) {
            const std::string want = fmt::format("{:?}", s);
            if (base::debugQuote(s) != want && ++differ <= 5)
                ADD_FAILURE() << std::hex << "U+" << cp << ": " << base::debugQuote(s) << " != " << want;
        }
    }
    EXPECT_EQ(differ, 0u);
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

TEST(Text, CaseHelpersTouchAsciiOnly) {
    EXPECT_EQ(base::lower("LINE1-Ab\xC3\x84"), "line1-ab\xC3\x84");  // the UTF-8 bytes stay
    EXPECT_EQ(base::lowerFirst("Connection refused"), "connection refused");
    EXPECT_EQ(base::lowerFirst(""), "");
    EXPECT_TRUE(base::equalFold("Content-Type", "content-TYPE"));
    EXPECT_FALSE(base::equalFold("gzip", "gzip "));
    EXPECT_FALSE(base::equalFold("a", "b"));
    EXPECT_EQ(base::errnoText(ENOENT), "no such file or directory");
}
