// The long-work pool under a burst: threads it has just started have not
// taken their jobs yet when the rest of the burst arrives.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "api/handler_pool.h"

namespace korb {
namespace {

using namespace std::chrono_literals;

// A burst no larger than the threads plus the queue's room is taken whole,
// however late the pool's new threads get to run.
TEST(HandlerPoolRace, ABurstThatFitsIsTakenWhole) {
  constexpr size_t kThreads = 4, kRoom = 16;
  for (int round = 0; round < 200; ++round) {
    HandlerPool pool(kThreads, 30s, kRoom);
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> ran{0};
    size_t refused = 0;
    for (size_t i = 0; i < kThreads + kRoom; ++i) {
      HandlerPool::Job job;
      job.run = [&] {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return open; });
        ++ran;
      };
      if (!pool.trySubmit(job)) ++refused;
    }
    {
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
    pool.stop();
    ASSERT_EQ(refused, 0u) << "round " << round;
  }
}

}  // namespace
}  // namespace korb
