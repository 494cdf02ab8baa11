// The threads that run the HTTP front's handlers, off the connection loops:
// a handler may wait seconds (an apply, a node test) while other
// connections go on being served. Threads start when work comes and end
// after a while without any, so an idle service holds none.
//
// A job may be due by a time: one still queued then does not wait longer
// for a thread of the pool's few. It leaves the queue and runs at once on
// the one thread that watches such times, beside the pool's own, so it
// must return at once when it runs past its time (an owner's change whose
// wait is over answers busy and waits for nothing).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace korb {

class HandlerPool {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Job {
    std::function<void()> run;
    // Called instead of run for a job still queued when the pool stops.
    std::function<void()> cancel;
    // When it must leave the queue, thread or not; none: whenever a
    // thread is free.
    std::optional<TimePoint> due;
  };

  // maxQueued bounds the jobs that wait for a thread, for trySubmit; 0:
  // no bound.
  HandlerPool(size_t maxThreads, std::chrono::milliseconds idleExit, size_t maxQueued = 0);
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Names a queued job for withdraw; 0 names none.
  using Ticket = uint64_t;

  // Queues the job; a stopped pool cancels it at once. ticket, when given,
  // names it.
  void submit(Job job, Ticket* ticket = nullptr);
  // The same, unless every thread is busy and maxQueued jobs wait already:
  // then false, and the job is left with the caller, neither run nor
  // cancelled.
  bool trySubmit(Job& job, Ticket* ticket = nullptr);
  // Takes the job out of the queue and hands it back, neither run nor
  // cancelled; none once a thread has taken it (or the pool stopped).
  std::optional<Job> withdraw(Ticket ticket);
  // Jobs waiting for a thread.
  size_t queued() const;
  // Takes no more work, cancels what is queued and waits for the running
  // jobs to end.
  void stop();

  size_t threads() const;

 private:
  struct Queued {
    Job job;
    Ticket ticket;
  };
  bool enqueue(Job& job, bool bounded, Ticket* ticket);
  void work(std::list<std::thread>::iterator self);
  void joinFinishedLocked(std::vector<std::thread>& out);
  // A job with a due time is queued: the watch over due times runs.
  void watchDueLocked();
  // Runs the queued jobs whose time has come, until none is left to watch
  // for a while.
  void runDue();
  std::optional<TimePoint> earliestDueLocked() const;

  const size_t maxThreads_;
  const std::chrono::milliseconds idleExit_;
  const size_t maxQueued_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Queued> queue_;
  Ticket lastTicket_ = 0;
  std::list<std::thread> threads_;
  std::vector<std::thread> finished_;  // ended by themselves, to be joined
  size_t idle_ = 0;
  // Threads started for queued jobs that have not taken one yet: on a busy
  // machine a burst fills the queue before they run, and their jobs must
  // not take the queue's room from the jobs after them.
  size_t starting_ = 0;
  bool stopping_ = false;
  // The watch over due times (runDue), apart from threads_: it never takes
  // the pool's own work. Its own condition variable, so that a wake-up
  // meant for a worker never lands on it.
  std::thread dueThread_;
  bool dueWatched_ = false;
  std::condition_variable dueCv_;
};

}  // namespace korb
