#include <gtest/gtest.h>

#include <string>

#include "server/scan/scanevents.h"

namespace server {
namespace {

std::string mac(int i) {
    char buf[18];
    std::snprintf(buf, sizeof buf, "d0:00:00:00:%02x:%02x", (i >> 8) & 0xff, i & 0xff);
    return buf;
}

TEST(IntervalGate, OneRecordPerMacPerInterval) {
    IntervalGate g(1000, 16);
    struct Case {
        int mac;
        int64_t time;
        bool passes;
    };
    const Case cases[] = {
        {1, 10'000, true},   // first record
        {1, 10'999, false},  // within the interval
        {2, 10'999, true},   // another MAC keeps its own interval
        {1, 11'000, true},   // a whole interval later
        {1, 11'500, false},  // counted from the record that went out
        {1, 10'500, true},   // the clock stepped back: the interval starts again
        {1, 11'000, false},
    };
    for (const Case& c : cases) EXPECT_EQ(g.pass(mac(c.mac), c.time), c.passes) << c.mac << " at " << c.time;
}

// Past its capacity the gate forgets the MAC sent longest ago: a new device
// is still let through, and a forgotten one goes out at its next record.
TEST(IntervalGate, NewAddressPassesPastTheCapacity) {
    constexpr std::size_t kCap = 4;
    IntervalGate g(60'000, kCap);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(g.pass(mac(i), 1000 + i));
    // Refreshing 0 makes 1 the one sent longest ago.
    EXPECT_FALSE(g.pass(mac(0), 2000));  // refused: not sent, so not refreshed either
    EXPECT_TRUE(g.pass(mac(100), 2000));  // new, past the capacity
    EXPECT_EQ(g.size(), kCap);
    EXPECT_TRUE(g.pass(mac(0), 2001));   // the oldest went to make room
    EXPECT_FALSE(g.pass(mac(100), 2002));  // the newest is remembered
    EXPECT_FALSE(g.pass(mac(3), 2003));
    // A flood of new addresses: every one goes out, and the gate stays at its capacity.
    for (int i = 1000; i < 1100; ++i) EXPECT_TRUE(g.pass(mac(i), 3000 + i)) << i;
    EXPECT_EQ(g.size(), kCap);
    EXPECT_FALSE(g.pass(mac(1099), 5000));
}

// What was sent an interval ago or more is let go without waiting for the capacity.
TEST(IntervalGate, ForgetsWhatTheIntervalNoLongerCovers) {
    IntervalGate g(100, 1000);
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(g.pass(mac(i), 0));
    EXPECT_EQ(g.size(), 500u);
    EXPECT_TRUE(g.pass(mac(1000), 99));
    EXPECT_EQ(g.size(), 501u);
    EXPECT_TRUE(g.pass(mac(1001), 100));  // the 500 of time 0 are an interval old
    EXPECT_EQ(g.size(), 2u);
    EXPECT_TRUE(g.pass(mac(0), 100));
}

}  // namespace
}  // namespace server
