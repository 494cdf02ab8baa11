/*
 * Checks goDurationText against Go's notation: leading zero units are dropped and later ones kept,
 * so 3600 s gives 1h0m0s, while below a second the unit shrinks, so 1500 us gives 1.5ms.
 */
#include "base/duration_text.h"

#include <gtest/gtest.h>

namespace korb {
namespace {

using namespace std::chrono_literals;

TEST(GoDurationText, WritesDurationsAsGoDoes) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0s, "0s"},        {15s, "15s"},     {20s, "20s"},     {60s, "1m0s"},
      {90s, "1m30s"},    {360s, "6m0s"},   {480s, "8m0s"},   {3600s, "1h0m0s"},
      {3723s, "1h2m3s"}, {1500ms, "1.5s"}, {100ms, "100ms"}, {1500us, "1.5ms"},
      {7us, "7\u00b5s"}, {10ns, "10ns"},   {-90s, "-1m30s"}, {61001ms, "1m1.001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(goDurationText(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace korb
