#include "base/gzip.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string sample() {
    std::string s;
    for (int i = 0; i < 50000; ++i) s += "{\"mac\":\"d0:00:00:00:" + std::to_string(i % 97) + "\"}\n";
    return s;
}

}  // namespace

TEST(Gzip, WholeAndStreamedBothUnpackToTheText) {
    const std::string text = sample();
    const std::string whole = base::gzip(text);
    ASSERT_FALSE(whole.empty());
    EXPECT_LT(whole.size(), text.size() / 4);
    auto back = base::gunzip(whole, 16 << 20);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, text);

    // In pieces, as a body goes out: the pieces joined are one stream.
    base::GzipStream z;
    std::string streamed;
    const std::size_t third = text.size() / 3;
    ASSERT_TRUE(z.add(std::string_view(text).substr(0, third), false, streamed));
    ASSERT_TRUE(z.add(std::string_view(text).substr(third, third), false, streamed));
    ASSERT_TRUE(z.add(std::string_view(text).substr(2 * third), true, streamed));
    back = base::gunzip(streamed, 16 << 20);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, text);
}

TEST(Gzip, GunzipRefusesWhatIsNotGzipOrTooLarge) {
    const std::string text = sample();
    const std::string z = base::gzip(text);
    auto big = base::gunzip(z, 1 << 20);
    ASSERT_TRUE(text.size() > (1 << 20));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().text(), "larger than 1 MiB");
    auto cut = base::gunzip(std::string_view(z).substr(0, z.size() / 2), 16 << 20);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().text(), "unexpected end of data");
    EXPECT_FALSE(base::gunzip("plain text, not gzip", 16 << 20));
}
