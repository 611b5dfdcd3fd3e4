#include "base/error.h"

#include <gtest/gtest.h>

using base::Error;

TEST(Error, WrapReadsAsChainAndKeepsSentinelAndCode) {
    Error cause("hci: no response", base::ErrorCode{"hci", 0x0c});
    Error e = Error::wrap("can't init hci", cause);
    EXPECT_EQ(e.text(), "can't init hci: hci: no response");
    EXPECT_TRUE(e.is(cause));
    EXPECT_FALSE(e.is(base::ErrEOF()));
    ASSERT_TRUE(e.code("hci"));
    EXPECT_EQ(*e.code("hci"), 0x0c);
    EXPECT_FALSE(e.code("att"));
    EXPECT_FALSE(Error{});
    EXPECT_EQ(Error::wrap("x", Error{}).text(), "x");
}

TEST(Result, HoldsValueOrError) {
    base::Result<int> r = 5;
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 5);
    base::Result<int> f = Error("bad");
    EXPECT_FALSE(f.ok());
    EXPECT_EQ(f.error().text(), "bad");
}
