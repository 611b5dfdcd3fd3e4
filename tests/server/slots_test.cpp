#include <gtest/gtest.h>

#include "ble/hci/cmd/err_command.h"
#include "server/state/slots.h"

namespace server {
namespace {

using namespace std::chrono_literals;

struct OrderCase {
    const char* name;
    std::vector<DialCandidate> cands;
    std::vector<std::string> want;
};

// Last heard at 100000 ms; stale after 10 s behind it.
constexpr int64_t kLast = 100'000, kStale = 10'000;

TEST(DialOrder, BestFreshUsableFirstFailedLast) {
    const OrderCase cases[] = {
        {"by smoothed RSSI", {{"l-01", -80, kLast}, {"l-02", -50, kLast}, {"l-03", -70, kLast}}, {"l-02", "l-03", "l-01"}},
        {"unusable left out", {{"l-01", -80, kLast}, {"l-02", -50, kLast, false}}, {"l-01"}},
        {"failed lately after the rest", {{"l-01", -80, kLast}, {"l-02", -50, kLast, true, true}}, {"l-01", "l-02"}},
        // 10 s behind is still fresh, a millisecond more is not.
        {"stale behind fresh", {{"l-01", -40, kLast - kStale - 1}, {"l-02", -90, kLast - kStale}}, {"l-02", "l-01"}},
        {"equal RSSI: heard later first", {{"l-01", -60, kLast - 5}, {"l-02", -60, kLast}}, {"l-02", "l-01"}},
        {"none usable", {{"l-01", -60, kLast, false}}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(dialOrder(c.cands, kLast, kStale), c.want) << c.name;
}

TEST(SlotBook, RefusalMarksFullUntilALinkEndsOrTheMarkAges) {
    SlotBook b(SlotSettings{60s, 30s});
    const auto t0 = base::Clock::now();
    EXPECT_FALSE(b.limit("l-01"));
    EXPECT_FALSE(b.full("l-01", 100, t0));
    b.refused("l-01", 3, t0);
    EXPECT_EQ(b.limit("l-01"), 3u);
    EXPECT_TRUE(b.full("l-01", 3, t0 + 59s));
    EXPECT_FALSE(b.full("l-01", 2, t0 + 1s)) << "a link ended: a slot is free";
    EXPECT_FALSE(b.full("l-01", 3, t0 + 60s)) << "the mark aged: ask the controller again";
    EXPECT_FALSE(b.full("l-02", 3, t0)) << "another anchor";
}

TEST(SlotBook, FailuresArePerNodeAndAnchorAndClearedByAConnection) {
    SlotBook b(SlotSettings{60s, 30s});
    const auto t0 = base::Clock::now();
    b.failed("aa:bb:cc:dd:ee:01", "l-01", t0);
    EXPECT_TRUE(b.failedLately("aa:bb:cc:dd:ee:01", "l-01", t0 + 29s));
    EXPECT_FALSE(b.failedLately("aa:bb:cc:dd:ee:01", "l-01", t0 + 30s));
    EXPECT_FALSE(b.failedLately("aa:bb:cc:dd:ee:02", "l-01", t0));
    EXPECT_FALSE(b.failedLately("aa:bb:cc:dd:ee:01", "l-02", t0));
    b.connected("aa:bb:cc:dd:ee:01", "l-01");
    EXPECT_FALSE(b.failedLately("aa:bb:cc:dd:ee:01", "l-01", t0));
}

TEST(SlotRefusal, OnlyTheTwoRoomStatusesWrappedOrNot) {
    EXPECT_TRUE(isSlotRefusal(ble::hci::ErrCommand(0x09)));
    EXPECT_TRUE(isSlotRefusal(base::Error::wrap("can't dial", ble::hci::ErrCommand(0x07))));
    EXPECT_FALSE(isSlotRefusal(ble::hci::ErrCommand(0x0C)));
    EXPECT_FALSE(isSlotRefusal(base::Error("Connection Limit Exceeded")));
}

}  // namespace
}  // namespace server
