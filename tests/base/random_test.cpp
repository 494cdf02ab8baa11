/*
 * Checks the random source and the identifiers made from it: hex strings of a chosen length, UUIDs
 * and raw bytes. The values cannot be predicted, so the tests look at length, alphabet, fixed
 * positions and the absence of repeats.
 */
#include "base/random.h"

#include <gtest/gtest.h>

#include <set>

namespace korb {
namespace {

TEST(RandomIdentifiers, HexHasTheAskedLengthAndOnlyLowerHex) {
  for (int n : {2, 8, 32}) {
    auto h = randomSelfHostedHex(n);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->size(), static_cast<size_t>(n));
    EXPECT_EQ(h->find_first_not_of("0123456789abcdef"), std::string::npos) << *h;
  }
  for (int n : {7, 0, -2, 1}) {
    auto h = randomSelfHostedHex(n);
    ASSERT_FALSE(h.has_value()) << n;
    EXPECT_EQ(h.error().message(), "随机十六进制长度必须是正偶数");
  }
  EXPECT_NE(*randomSelfHostedHex(16), *randomSelfHostedHex(16));
}

TEST(RandomIdentifiers, UUIDIsVersion4WithTheRFCVariant) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto u = randomSelfHostedUUID();
    ASSERT_TRUE(u.has_value());
    ASSERT_EQ(u->size(), 36u);
    for (size_t pos : {8u, 13u, 18u, 23u}) EXPECT_EQ((*u)[pos], '-') << *u;
    std::string hex = *u;
    std::erase(hex, '-');
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << *u;
    // Index 14 opens the third group and holds the version; index 19 opens the fourth, where the
    // variant leaves only 8, 9, a or b.
    EXPECT_EQ((*u)[14], '4') << *u;
    EXPECT_NE(std::string("89ab").find((*u)[19]), std::string::npos) << *u;
    seen.insert(*u);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(RandomIdentifiers, BytesFillTheWholeBuffer) {
  // Two 4 KiB draws that agree anywhere over 64 bytes would mean a short read.
  std::vector<uint8_t> a(4096), b(4096);
  ASSERT_TRUE(randomBytes(a.data(), a.size()));
  ASSERT_TRUE(randomBytes(b.data(), b.size()));
  size_t same = 0;
  for (size_t i = 0; i < a.size(); ++i) same += a[i] == b[i];
  // Independent bytes agree once in 256, about 16 times in 4096. A tail of 100 bytes left at zero
  // in both buffers would add 100 matches and fail.
  EXPECT_LT(same, 64u);
  EXPECT_TRUE(randomBytes(nullptr, 0));
}

}  // namespace
}  // namespace korb
