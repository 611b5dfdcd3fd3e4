#include <gtest/gtest.h>

#include <cstdlib>

#include "record.h"

using namespace taviklog;

TEST(Record, FieldsKeepLineFeedInLastField) {
    auto f = splitFields("1,line1-03,d3:9a:de:eb:21:f7,-67,N,4c000215,[],[],[],[],0,Tag, with comma\n");
    ASSERT_EQ(f.size(), 13u);
    EXPECT_EQ(f[5], "4c000215");
    EXPECT_EQ(f[11], "Tag");
    EXPECT_EQ(f[12], " with comma\n");
    EXPECT_EQ(splitFields("").size(), 1u);
}

TEST(Record, ParseInt64) {
    struct {
        const char* in;
        int64_t want;
    } cases[] = {
        {"1709640000000", 1709640000000}, {"-67", -67},  {"+5", 5}, {" -9", 0}, {"", 0}, {"12a", 0},
        {"9223372036854775807", INT64_MAX}, {"9223372036854775808", 0}, {"+-1", 0}, {"-", 0},
    };
    for (auto& c : cases) EXPECT_EQ(parseInt64(c.in), c.want) << c.in;
}

TEST(Record, MacWithoutColons) {
    EXPECT_EQ(macWithoutColons("d3:9a:de:eb:21:f7"), "d39adeeb21f7");
    EXPECT_EQ(macWithoutColons("D3:9A:DE:EB:21:F7"), "D39ADEEB21F7");
    for (const char* bad : {"", "d3:9a:de:eb:21", "d3:9a:de:eb:21:f7:", "d3-9a-de-eb-21-f7", "../../../../etc/x",
                            "d3:9a:de:eb:21:g7", "d3:9a:de:eb:2/:f7", "d3:9a:de:eb:21:f\n"})
        EXPECT_EQ(macWithoutColons(bad), "") << bad;
}

TEST(Record, SafeFileName) {
    for (const char* ok : {"line1-03", "a", ".hidden", "a..b", "Linie Ä-01"}) EXPECT_TRUE(safeFileName(ok)) << ok;
    std::string longName(kMaxNameLen + 1, 'a');
    for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("../x"),
                            std::string("a/b"), std::string("/etc"), std::string("a\\b"), std::string("a\nb"),
                            std::string("a\0b", 3), std::string("a\x7f"), longName})
        EXPECT_FALSE(safeFileName(bad)) << bad;
    EXPECT_TRUE(safeFileName(std::string(kMaxNameLen, 'a')));
}

TEST(Record, DayTextInLocalZone) {
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(dayText(1709640000000), "240305");
    EXPECT_EQ(dayText(0), "700101");
    EXPECT_EQ(dayText(-1), "700101");  // division truncates toward zero
    EXPECT_EQ(dayText(-86400000), "691231");
    setenv("TZ", "Asia/Tokyo", 1);  // 2024-03-05 20:00 UTC is already the 6th there
    tzset();
    EXPECT_EQ(dayText(1709668800000), "240306");
    setenv("TZ", "UTC", 1);
    tzset();
}

TEST(Record, ParseRecordRefusals) {
    struct {
        const char* line;
        const char* err;  // empty: accepted
    } cases[] = {
        {"1,line1-03,d3:9a:de:eb:21:f7,-67,N,\n", ""},
        {"1,line1-03,d3:9a:de:eb:21:f7,-67,N\n", "fewer than six fields"},
        {"\n", "fewer than six fields"},
        {"1,line1-03,d3:9a:de:eb:21,-67,N,x\n", "address is not of the form xx:xx:xx:xx:xx:xx"},
        {"1,../../etc,d3:9a:de:eb:21:f7,-67,N,x\n", "anchor is not a plain file name"},
        {"1,..,d3:9a:de:eb:21:f7,-67,N,x\n", "anchor is not a plain file name"},
        {"1,,d3:9a:de:eb:21:f7,-67,N,x\n", "anchor is not a plain file name"},
    };
    for (auto& c : cases) {
        Record r;
        auto err = parseRecord(c.line, r);
        EXPECT_EQ(err.text(), c.err) << c.line;
    }
    Record r;
    ASSERT_FALSE(parseRecord("x,line1-03,d3:9a:de:eb:21:f7,-67,N,4c\n", r));
    EXPECT_EQ(r.timenow, 0);
    EXPECT_EQ(r.anchor, "line1-03");
    EXPECT_EQ(r.mac, "d39adeeb21f7");
}
