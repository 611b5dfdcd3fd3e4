#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quib.h"

using namespace taviklog;

namespace {

// 7b01, handle '3' at m[5], unit byte at m[6..7], filler to m[23], a
// ten-byte name at m[24..43] and a little-endian float at m[44..51].
std::string sensor(const std::string& unit, const std::string& name10, const std::string& value) {
    return "7b0103" + unit + "0000000000000000" + name10 + value;
}

std::string line(const std::string& rssi, const std::string& m) {
    return "1709640000000,line1-03,d3:9a:de:eb:21:f7," + rssi + ",N," + m + ",[],[],[],[],0,\n";
}

base::Result<std::string> quibOf(const std::string& l) {
    Record r;
    if (auto err = parseRecord(l, r)) return err;
    return formatQuib(r);
}

const std::string kName = "54656d7000000000ffff";  // "Temp", then bytes after the zero
const std::string kValue = "0000c841";             // 25.0f

}  // namespace

TEST(Quib, DistanceFromRssi) {
    EXPECT_EQ(fmt::format("{:.2f}", distance(-67)), "0.84");
    EXPECT_EQ(fmt::format("{:.2f}", distance(-87)), "8.41");
    EXPECT_EQ(fmt::format("{:.2f}", distance(-68)), "0.94");
}

TEST(Quib, UnitCodes) {
    EXPECT_EQ(unitText(0x48), "V");
    EXPECT_EQ(unitText(0x55), "CEL");
    EXPECT_EQ(unitText(0x4c), "Unit_4c");
    EXPECT_EQ(unitText(0x05), "Unit_05");
}

TEST(Quib, Marker) {
    EXPECT_TRUE(isQuib("7b010"));
    EXPECT_FALSE(isQuib("7b01"));
    EXPECT_FALSE(isQuib("7B0100"));
    EXPECT_FALSE(isQuib("4c000215"));
}

TEST(Quib, RecordColumns) {
    auto q = quibOf(line("-67", sensor("55", kName, kValue)));
    ASSERT_TRUE(q) << q.error().text();
    EXPECT_EQ(*q, "1709640000000,line1-03,d3:9a:de:eb:21:f7,-67,0.84,3,Temp,25.00,CEL\n");
    // A blank before the RSSI does not parse: RSSI 0.
    q = quibOf(line(" -9", sensor("48", "41424344454647484950", "0000a0bf")));
    ASSERT_TRUE(q);
    EXPECT_EQ(*q, "1709640000000,line1-03,d3:9a:de:eb:21:f7,0,0.00,3,ABCDEFGHIP,-1.25,V\n");
}

TEST(Quib, RefusedData) {
    struct {
        std::string m;
        const char* err;
    } cases[] = {
        {sensor("55", kName, kValue).substr(0, 44), "sensor data too short for a value"},
        {sensor("55", kName, kValue).substr(0, 51), "sensor data too short for a value"},
        {sensor("5g", kName, kValue), "sensor data is not hexadecimal"},
        {sensor("55", kName, "0000c8x1"), "sensor data is not hexadecimal"},
        {sensor("55", "54650a70000000000000", kValue), "sensor name holds a control character"},
    };
    for (auto& c : cases) {
        auto q = quibOf(line("-67", c.m));
        ASSERT_FALSE(q) << c.m;
        EXPECT_EQ(q.error().text(), c.err) << c.m;
    }
}

TEST(Quib, RateLimitPerKey) {
    QuibTimes t;
    EXPECT_TRUE(t.allow("d39adeeb21f755", 1000));   // first is always filed
    EXPECT_FALSE(t.allow("d39adeeb21f755", 1400));  // 400 ms later
    EXPECT_FALSE(t.allow("d39adeeb21f755", 1500));  // exactly 500 is not more
    EXPECT_TRUE(t.allow("d39adeeb21f748", 1500));   // other unit code
    EXPECT_TRUE(t.allow("d39adeeb21f755", 1501));
    EXPECT_FALSE(t.allow("d39adeeb21f755", 900));  // older than the last
    EXPECT_FALSE(t.allow("aaaaaaaaaaaa55", 500));  // missing counts as 0
    EXPECT_TRUE(t.allow("aaaaaaaaaaaa55", 501));
    EXPECT_TRUE(t.allow("bbbbbbbbbbbb55", INT64_MAX));
    EXPECT_FALSE(t.allow("bbbbbbbbbbbb55", INT64_MIN));  // no overflow into "later"
}
