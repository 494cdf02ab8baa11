// The threads that run the HTTP front's handlers, off the connection loops:
// a handler may wait seconds (an apply, a node test) while other
// connections go on being served. Threads start when work comes and end
// after a while without any, so an idle service holds none.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace korb {

class HandlerPool {
 public:
  struct Job {
    std::function<void()> run;
    // Called instead of run for a job still queued when the pool stops.
    std::function<void()> cancel;
  };

  // maxQueued bounds the jobs that wait for a thread, for trySubmit; 0:
  // no bound.
  HandlerPool(size_t maxThreads, std::chrono::milliseconds idleExit, size_t maxQueued = 0);
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Queues the job; a stopped pool cancels it at once.
  void submit(Job job);
  // The same, unless every thread is busy and maxQueued jobs wait already:
  // then false, and the job is left with the caller, neither run nor
  // cancelled.
  bool trySubmit(Job& job);
  // Takes no more work, cancels what is queued and waits for the running
  // jobs to end.
  void stop();

  size_t threads() const;

 private:
  bool enqueue(Job& job, bool bounded);
  void work(std::list<std::thread>::iterator self);
  void joinFinishedLocked(std::vector<std::thread>& out);

  const size_t maxThreads_;
  const std::chrono::milliseconds idleExit_;
  const size_t maxQueued_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::list<std::thread> threads_;
  std::vector<std::thread> finished_;  // ended by themselves, to be joined
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace korb
