// The crash-loop policy on its own: back-off, memory needed, and the
// record's decisions.
#include <gtest/gtest.h>

#include "core/supervision/core_recovery.h"

namespace korb {
namespace {

using namespace std::chrono_literals;

TEST(RecoveryPolicy, BackoffAndNeededMemory) {
  const std::pair<int, int64_t> backoff[] = {{0, 15}, {1, 30}, {2, 60}, {3, 60}, {7, 60}};
  for (auto [attempts, seconds] : backoff) EXPECT_EQ(recoveryBackoff(attempts).count(), seconds) << attempts;

  // Bounds are inclusive; an unknown total (0 or less) is a 256 MB router.
  const std::pair<int64_t, int64_t> memory[] = {{1, 32},   {128, 32}, {160, 32}, {161, 40}, {256, 40}, {257, 80},
                                                {300, 80}, {320, 80}, {321, 64}, {512, 64}, {0, 40},   {-3, 40}};
  for (auto [total, needed] : memory) EXPECT_EQ(recoveryMemoryNeededMB(total), needed) << total;
}

TEST(RecoveryRecord, AnEpisodeKeepsItsFirstReasonAndWaits) {
  const MonoTime t0 = MonoTime{} + 1h;
  CoreRecovery r;
  EXPECT_FALSE(r.beginAttempt(t0, 100, 40)) << "nothing to restart";
  EXPECT_TRUE(r.failed(t0, "first"));
  EXPECT_FALSE(r.failed(t0 + 5s, "second"));
  EXPECT_EQ(r.reason, "first");
  EXPECT_EQ(r.next, t0 + 15s);

  EXPECT_FALSE(r.beginAttempt(t0 + 14s, 100, 40));
  // Short of memory: no attempt is used, the next look is 30 s away.
  EXPECT_FALSE(r.beginAttempt(t0 + 15s, 39, 40));
  EXPECT_EQ(r.attempts, 0);
  EXPECT_EQ(r.next, t0 + 45s);
  EXPECT_TRUE(r.beginAttempt(t0 + 45s, 40, 40));
  EXPECT_EQ(r.attempts, 1);

  // Three attempts are the limit, however long one waits.
  r.attempts = 3;
  EXPECT_FALSE(r.beginAttempt(t0 + 1h, 100, 40));
}

TEST(RecoveryRecord, FiveHealthyMinutesClearTheRecord) {
  const MonoTime t0 = MonoTime{} + 1h;
  CoreRecovery r;
  ASSERT_TRUE(r.failed(t0, "x"));
  r.attempts = 2;
  r.healthy(t0 + 10s);
  EXPECT_FALSE(r.down);
  EXPECT_EQ(r.healthySince, t0 + 10s);
  r.healthy(t0 + 309s);
  EXPECT_EQ(r.attempts, 2);
  EXPECT_EQ(r.reason, "x");
  r.healthy(t0 + 310s);
  EXPECT_EQ(r.attempts, 0);
  EXPECT_EQ(r.reason, "");
  EXPECT_FALSE(r.next.has_value());
  EXPECT_EQ(r.healthySince, t0 + 10s);

  // A crash before the five minutes keeps the attempts used and waits by them.
  CoreRecovery again;
  ASSERT_TRUE(again.failed(t0, "x"));
  again.attempts = 1;
  again.healthy(t0 + 20s);
  ASSERT_TRUE(again.failed(t0 + 200s, "y"));
  EXPECT_FALSE(again.healthySince.has_value());
  EXPECT_EQ(again.next, t0 + 230s);
}

}  // namespace
}  // namespace korb
