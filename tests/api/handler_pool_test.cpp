// The handler pool's rule for jobs due by a time (an owner's change, whose
// wait counts from its arrival): still queued then, such a job leaves the
// queue and runs at once beside the busy threads; taken by a thread in
// time, withdrawn or cancelled, it never runs a second time.
#include "api/handler_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "support/wait_until.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Holds the pool's threads that run it until opened.
struct Blocker {
  std::promise<void> opener;
  std::shared_future<void> opened = opener.get_future().share();
  std::atomic<int> holding{0};

  HandlerPool::Job job() {
    return {[this] {
      ++holding;
      opened.wait();
    }};
  }
  void open() { opener.set_value(); }
};

// What became of one job.
struct Outcome {
  std::atomic<int> runs{0};
  std::atomic<int> cancels{0};
  std::mutex mu;
  SteadyClock::time_point ranAt;

  HandlerPool::Job job(std::optional<SteadyClock::time_point> due) {
    return {[this] {
              std::lock_guard lk(mu);
              ranAt = SteadyClock::now();
              ++runs;
            },
            [this] { ++cancels; }, due};
  }
  SteadyClock::time_point when() {
    std::lock_guard lk(mu);
    return ranAt;
  }
};

TEST(HandlerPool, AJobStillQueuedAtItsTimeRunsThenBesideTheBusyThreads) {
  HandlerPool pool(1, 30s, 4);
  Blocker blocker;
  pool.submit(blocker.job());
  ASSERT_TRUE(testing::waitUntil([&] { return blocker.holding.load() == 1; }, 5s));

  // Queued in this order: the one without a time keeps its turn, the two
  // with one leave the queue past it, the one whose time had gone when it
  // came at once.
  Outcome plain, due, gone;
  pool.submit(plain.job(std::nullopt));
  const auto dueAt = SteadyClock::now() + 300ms;
  pool.submit(due.job(dueAt));
  pool.submit(gone.job(SteadyClock::now() - 1s));

  EXPECT_TRUE(testing::waitUntil([&] { return gone.runs.load() == 1; }, 5s));
  ASSERT_TRUE(testing::waitUntil([&] { return due.runs.load() == 1; }, 5s));
  EXPECT_GE(due.when(), dueAt);
  EXPECT_EQ(blocker.holding.load(), 1) << "the pool's only thread is still held";
  EXPECT_EQ(plain.runs.load(), 0);
  EXPECT_EQ(pool.queued(), 1u);

  blocker.open();
  EXPECT_TRUE(testing::waitUntil([&] { return plain.runs.load() == 1; }, 5s));
  pool.stop();
  for (Outcome* o : {&plain, &due, &gone}) {
    EXPECT_EQ(o->runs.load(), 1);
    EXPECT_EQ(o->cancels.load(), 0);
  }
}

TEST(HandlerPool, AJobThatLeftTheQueueInTimeNeverRunsAtItsTime) {
  constexpr auto kDue = 300ms;
  HandlerPool pool(1, 30s, 4);

  // Taken by a free thread.
  Outcome taken;
  pool.submit(taken.job(SteadyClock::now() + kDue));
  ASSERT_TRUE(testing::waitUntil([&] { return taken.runs.load() == 1; }, 5s));

  // Withdrawn while the thread is busy (its client left), and queued when
  // the pool stops.
  Blocker blocker;
  pool.submit(blocker.job());
  ASSERT_TRUE(testing::waitUntil([&] { return blocker.holding.load() == 1; }, 5s));
  Outcome withdrawn, stopped;
  HandlerPool::Ticket ticket = 0;
  pool.submit(withdrawn.job(SteadyClock::now() + kDue), &ticket);
  pool.submit(stopped.job(SteadyClock::now() + 30s));
  EXPECT_TRUE(pool.withdraw(ticket).has_value());

  // Past the time the withdrawn one was due by.
  std::this_thread::sleep_for(kDue + 300ms);
  std::thread opener([&] {
    std::this_thread::sleep_for(100ms);
    blocker.open();
  });
  pool.stop();
  opener.join();

  EXPECT_EQ(taken.runs.load(), 1);
  EXPECT_EQ(withdrawn.runs.load(), 0);
  EXPECT_EQ(withdrawn.cancels.load(), 0);
  EXPECT_EQ(stopped.runs.load(), 0);
  EXPECT_EQ(stopped.cancels.load(), 1);
}

}  // namespace
}  // namespace korb
