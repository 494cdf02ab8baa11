/*
 * Checks RFC 3339 parsing and formatting, including fractions, offsets and malformed texts, and
 * that wall-clock time is given in the local zone.
 */
#include "base/time_text.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace korb {
namespace {

TEST(TimeText, RoundTripsKeepingTheWrittenOffset) {
  const char* cases[] = {
      "0001-01-01T00:00:00Z",           "2024-02-29T23:59:59.5+08:00", "2025-06-01T08:00:00.123456789-03:30",
      "1969-12-31T23:59:59.000000001Z",
      "2030-01-01T00:00:00+00:00",  // written back as Z: offset 0
  };
  // Matched to cases by index, so both arrays must keep the same order and length.
  const char* want[] = {
      "0001-01-01T00:00:00Z",           "2024-02-29T23:59:59.5+08:00", "2025-06-01T08:00:00.123456789-03:30",
      "1969-12-31T23:59:59.000000001Z", "2030-01-01T00:00:00Z",
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto t = parseRFC3339(cases[i]);
    ASSERT_TRUE(t) << cases[i];
    EXPECT_EQ(formatRFC3339(*t), want[i]);
  }
  // The zero time is the start of year 1, not the Unix epoch.
  EXPECT_TRUE(parseRFC3339("0001-01-01T00:00:00Z")->isZero());
  EXPECT_TRUE(Time{}.isZero());
}

TEST(TimeText, RejectsMalformedTexts) {
  for (const char* bad :
       {"", "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z", "2024-01-01 00:00:00Z", "2024-01-01T00:00:00",
        "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00+0800", "2024-01-01T00:00:00Zjunk"}) {
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
  }
}

TEST(TimeText, NowUsesTheLocalZone) {
  setenv("TZ", "Asia/Shanghai", 1);
  // The C library takes up the changed TZ here.
  tzset();
  // 1700000000 is 22:13:20 UTC on 14 November 2023; eight hours more gives 06:13:20 the next day.
  auto t = Time::fromWall(std::chrono::system_clock::from_time_t(1700000000));
  EXPECT_EQ(formatRFC3339(t), "2023-11-15T06:13:20+08:00");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace korb
