// Jobs handed to the apply thread from many threads at once run there one
// after another, each caller gets its own job's result, and the thread's
// end lets the jobs already given finish.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/app/apply_thread.h"

namespace korb {
namespace {

TEST(ApplyThread, JobsFromManyThreadsRunOneAtATimeOnIt) {
  int total = 0;  // no lock: only jobs touch it, and they never overlap
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> wrongThread{0};
  constexpr int kCallers = 8, kJobs = 50;
  std::vector<std::thread> callers;
  {
    ApplyThread applies;
    std::thread::id jobThread;
    ASSERT_TRUE(applies.run([&]() -> Status {
      jobThread = std::this_thread::get_id();
      return {};
    }));
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&, c] {
        for (int j = 0; j < kJobs; ++j) {
          Status st = applies.run([&, c, j]() -> Status {
            if (++running > 1) overlapped = true;
            if (std::this_thread::get_id() != jobThread) ++wrongThread;
            ++total;
            --running;
            if ((c + j) % 3 == 0) return fail(strf("job %d/%d", c, j));
            return {};
          });
          const bool wantFailure = (c + j) % 3 == 0;
          EXPECT_EQ(st.has_value(), !wantFailure);
          if (!st) {
            EXPECT_EQ(st.error().message(), strf("job %d/%d", c, j));
          }
        }
      });
    }
    for (auto& t : callers) t.join();
  }
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(wrongThread.load(), 0);
  EXPECT_EQ(total, kCallers * kJobs);
}

// Jobs posted without waiting share the thread with those run and waited
// for: none overlaps another, and the posted ones still queued when the
// thread ends run before it does.
TEST(ApplyThread, PostedJobsShareTheThreadAndRunBeforeItEnds) {
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> posted{0}, waited{0};
  constexpr int kCallers = 6, kJobs = 40;
  {
    ApplyThread applies;
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&, c] {
        for (int j = 0; j < kJobs; ++j) {
          auto job = [&] {
            if (++running > 1) overlapped = true;
            std::this_thread::yield();
            --running;
          };
          if ((c + j) % 2 == 0) {
            applies.post([&, job] {
              job();
              ++posted;
            });
          } else {
            ASSERT_TRUE(applies.run([&, job]() -> Status {
              job();
              ++waited;
              return {};
            }));
          }
        }
      });
    }
    for (auto& t : callers) t.join();
  }
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(posted.load() + waited.load(), kCallers * kJobs);
  EXPECT_EQ(posted.load(), kCallers * kJobs / 2);
}

}  // namespace
}  // namespace korb
