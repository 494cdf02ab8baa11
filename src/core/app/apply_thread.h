// The one thread every apply of the service runs on. An apply builds large
// short-lived structures (the node lists, the engine's file); the
// allocator keeps a pool per thread that has allocated, so applies spread
// over the web API's workers and the loops would each leave their peak
// behind in another pool. On one thread they share one pool, and what an
// apply freed goes back to the system when it ends.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/error.h"

namespace korb {

class ApplyThread {
 public:
  ApplyThread();
  // Lets the job in progress and those already waiting finish, then joins.
  ~ApplyThread();
  ApplyThread(const ApplyThread&) = delete;
  ApplyThread& operator=(const ApplyThread&) = delete;

  // Runs job on the thread and gives its result once it is done; called on
  // the thread itself (or when no thread could be started) it runs job at
  // once. Jobs run one after another in the order they came. The wait is
  // as long as the job: callers hand in jobs that end by themselves
  // (bounded, and cut short by shut-down).
  Status run(const std::function<Status()>& job);
  // Queues job and returns at once; nobody waits for it. Without a thread
  // it runs at once; once the thread ends, it is dropped.
  void post(std::function<void()> job);

 private:
  struct Task {
    std::function<void()> job;
    bool done = false;
  };
  void loop();

  std::mutex mu_;
  std::condition_variable wake_;  // a task came, or the thread must end
  std::condition_variable done_;  // a task ended
  std::deque<std::shared_ptr<Task>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace korb
