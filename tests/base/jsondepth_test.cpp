#include "base/jsondepth.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonDepth, CountsArraysAndObjectsNotStrings) {
    struct Case {
        std::string text;
        int depth;
    };
    const Case cases[] = {
        {"", 0},
        {"17", 0},
        {"\"[{[{\"", 0},
        {"[]", 1},
        {"{}", 1},
        {R"({"a":[1,{"b":[]}],"c":{}})", 4},
        {"[[],[[]],[]]", 3},
        // An escaped quote does not end the string; an escaped backslash does not escape the quote.
        {R"(["\"[[[", []])", 2},
        {R"(["\\", [[]]])", 3},
        {R"({"k\\\"[":[[[]]]})", 4},
        {nested(64), 64},
        {nested(65), 65},
        {nested(100000), 100000},
        // Unbalanced text: closers before openers never lower the count below zero.
        {"]]]]" + nested(3), 3},
        {"[[[", 3},
        // An unterminated string hides what follows, as it does from a parser.
        {"[\"[[[[", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(base::jsonDepth(c.text), c.depth) << c.text.substr(0, 40);
}

}  // namespace
