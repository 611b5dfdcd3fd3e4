#include <gtest/gtest.h>

#include "server/state/server.h"

namespace server {
namespace {

TEST(AnchorID, TextForms) {
    struct Case {
        int n;
        const char* longForm;
        const char* shortForm;
    };
    const Case cases[] = {{1, "line1-01", "line1-1"},   {3, "line1-03", "line1-3"}, {9, "line1-09", "line1-9"},
                          {10, "line1-10", "line1-10"}, {20, "line1-20", "line1-20"}};
    for (const auto& c : cases) {
        EXPECT_EQ(anchorLongID("line1", c.n), c.longForm);
        EXPECT_EQ(anchorShortID("line1", c.n), c.shortForm);
        // Either form names the same anchor again.
        EXPECT_EQ(splitAnchorID(c.longForm), (AnchorRef{"line1", c.n}));
        EXPECT_EQ(splitAnchorID(c.shortForm), (AnchorRef{"line1", c.n}));
    }
}

TEST(AnchorID, SplitBothForms) {
    struct Case {
        const char* id;
        AnchorRef want;
    };
    const Case cases[] = {
        {"line1-03", {"line1", 3}},
        {"line1-3", {"line1", 3}},
        {"LINE1-03", {"line1", 3}},
        {"line1-3-extra", {"line1", 3}},
        {"line1-0", {"line1", 0}},
        {"line1-x", {"line1", 0}},
        {"line1-3x", {"line1", 0}},
        {"line1-", {"line1", 0}},
        {"line1", {"line1", 0}},
        {"-3", {"", 3}},
        {"", {"", 0}},
        {"line1-99999999999999999999", {"line1", 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(splitAnchorID(c.id), c.want) << c.id;
}

TEST(AnchorID, GetAnchorChecksTheLines) {
    auto s = NewServer();
    auto l = std::make_shared<Line>();
    l->Name = "line1";
    l->Anchors = 3;
    s->Lines["line1"] = l;

    struct Case {
        const char* id;
        const char* err;  // empty: success with line1 and `number`
        int number;
    };
    const Case cases[] = {
        {"LINE1-03", "", 3},
        {"line1-3", "", 3},
        {"line1-1", "", 1},
        {"line1-0", "line1 has no node: 0", 0},
        {"line1-x", "line1 has no node: 0", 0},
        {"line1", "line1 has no node: 0", 0},
        {"line1-4", "line1 has no node: 4", 0},
        {"line9-1", "line9 doesn't exist", 0},
        {"Line9-1", "line9 doesn't exist", 0},
    };
    for (const auto& c : cases) {
        auto r = s->getAnchor(c.id);
        if (*c.err) {
            ASSERT_FALSE(r) << c.id;
            EXPECT_EQ(r.error().text(), c.err) << c.id;
        } else {
            ASSERT_TRUE(r) << c.id << ": " << r.error().text();
            EXPECT_EQ(*r, (AnchorRef{"line1", c.number})) << c.id;
        }
    }
}

TEST(AnchorID, BothFormsSelectTheSameSlot) {
    auto s = NewServer();
    s->lineEntries["line1"];
    auto a = s->slot(splitAnchorID("line1-03").line, splitAnchorID("line1-03").number);
    auto b = s->slot(splitAnchorID("line1-3").line, splitAnchorID("line1-3").number);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(*a, &s->lineEntries["line1"].anchors[2]);

    auto last = s->slot("line1", 20);
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, &s->lineEntries["line1"].anchors[19]);

    struct Case {
        const char* line;
        int number;
        const char* err;
    };
    const Case bad[] = {
        {"line1", 0, "line1 has no node: 0"},
        {"line1", 21, "line1 has no node: 21"},
        {"line2", 1, "line2 doesn't exist"},  // e.g. added through REST after start-up
    };
    for (const auto& c : bad) {
        auto r = s->slot(c.line, c.number);
        ASSERT_FALSE(r) << c.line << c.number;
        EXPECT_EQ(r.error().text(), c.err);
    }
}

}  // namespace
}  // namespace server
