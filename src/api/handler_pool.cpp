#include "api/handler_pool.h"

#include <system_error>

#include "core/system/logger.h"

namespace korb {

HandlerPool::HandlerPool(size_t maxThreads, std::chrono::milliseconds idleExit, size_t maxQueued)
    : maxThreads_(maxThreads == 0 ? 1 : maxThreads), idleExit_(idleExit), maxQueued_(maxQueued) {}

HandlerPool::~HandlerPool() { stop(); }

size_t HandlerPool::threads() const {
  std::lock_guard lk(mu_);
  return threads_.size();
}

void HandlerPool::joinFinishedLocked(std::vector<std::thread>& out) {
  for (auto& t : finished_) out.push_back(std::move(t));
  finished_.clear();
}

void HandlerPool::submit(Job job, Ticket* ticket) { (void)enqueue(job, false, ticket); }

bool HandlerPool::trySubmit(Job& job, Ticket* ticket) { return enqueue(job, true, ticket); }

size_t HandlerPool::queued() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

std::optional<HandlerPool::Job> HandlerPool::withdraw(Ticket ticket) {
  std::lock_guard lk(mu_);
  if (ticket == 0) return std::nullopt;
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->ticket != ticket) continue;
    Job job = std::move(it->job);
    queue_.erase(it);
    return job;
  }
  return std::nullopt;
}

bool HandlerPool::enqueue(Job& job, bool bounded, Ticket* ticket) {
  std::vector<std::thread> done;
  bool refused = false;
  bool full = false;
  const bool hasDue = job.due.has_value();
  {
    std::lock_guard lk(mu_);
    joinFinishedLocked(done);
    // Full: no thread to start, and more jobs waiting than idle and
    // starting threads will take plus the queue's room.
    if (bounded && maxQueued_ && !stopping_ && threads_.size() >= maxThreads_ &&
        queue_.size() >= idle_ + starting_ + maxQueued_) {
      full = true;
    } else if (stopping_) {
      refused = true;
    } else {
      queue_.push_back({std::move(job), ++lastTicket_});
      if (ticket) *ticket = lastTicket_;
      if (idle_ + starting_ >= queue_.size() || threads_.size() >= maxThreads_) {
        cv_.notify_one();
      } else {
        auto it = threads_.emplace(threads_.end());
        try {
          *it = std::thread([this, it] { work(it); });
          ++starting_;
        } catch (const std::system_error& e) {
          threads_.erase(it);
          KLOG("[API] ⚠ 无法启动请求处理线程: %s", e.what());
          // With no thread at all the job would wait forever.
          if (threads_.empty()) {
            job = std::move(queue_.back().job);
            queue_.pop_back();
            if (ticket) *ticket = 0;
            refused = true;
          }
        }
      }
      if (hasDue && !refused) watchDueLocked();
    }
  }
  for (auto& t : done) t.join();
  if (full) return false;
  if (refused && job.cancel) job.cancel();
  return true;
}

void HandlerPool::work(std::list<std::thread>::iterator self) {
  std::unique_lock lk(mu_);
  --starting_;
  for (;;) {
    if (queue_.empty() && !stopping_) {
      ++idle_;
      bool woke = cv_.wait_for(lk, idleExit_, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) break;  // idle long enough: end, the next burst starts anew
    }
    if (stopping_) return;  // stop() joins the threads it finds in the list
    Job job = std::move(queue_.front().job);
    queue_.pop_front();
    lk.unlock();
    job.run();
    job = {};  // release what the job holds before waiting again
    lk.lock();
  }
  // Still under the lock: nobody joins a thread that is in neither list.
  finished_.push_back(std::move(*self));
  threads_.erase(self);
}

void HandlerPool::watchDueLocked() {
  if (dueWatched_) {
    // It may wait for a later time than this job's.
    dueCv_.notify_one();
    return;
  }
  try {
    dueThread_ = std::thread([this] { runDue(); });
    dueWatched_ = true;
  } catch (const std::system_error& e) {
    // The job still runs when a thread of the pool takes it, only late.
    KLOG("[API] ⚠ 无法启动请求处理线程: %s", e.what());
  }
}

std::optional<HandlerPool::TimePoint> HandlerPool::earliestDueLocked() const {
  std::optional<TimePoint> first;
  for (const auto& q : queue_) {
    if (q.job.due && (!first || *q.job.due < *first)) first = q.job.due;
  }
  return first;
}

void HandlerPool::runDue() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (stopping_) return;  // stop() joins it and cancels what is queued
    const std::optional<TimePoint> next = earliestDueLocked();
    if (!next) {
      // Nothing to watch for a while: it ends, as the pool's threads do.
      if (!dueCv_.wait_for(lk, idleExit_, [&] { return stopping_ || earliestDueLocked(); })) break;
      continue;
    }
    const TimePoint now = std::chrono::steady_clock::now();
    if (now < *next) {
      dueCv_.wait_until(lk, *next);
      continue;
    }
    std::vector<Job> due;
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (it->job.due && *it->job.due <= now) {
        due.push_back(std::move(it->job));
        it = queue_.erase(it);
      } else {
        ++it;
      }
    }
    lk.unlock();
    for (Job& job : due) {
      job.run();
      job = {};  // release what the job holds before the next
    }
    due.clear();
    lk.lock();
  }
  // Still under the lock: nobody joins it before it is in finished_.
  finished_.push_back(std::move(dueThread_));
  dueWatched_ = false;
}

void HandlerPool::stop() {
  std::deque<Queued> cancelled;
  std::vector<std::thread> all;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    cancelled.swap(queue_);
    for (auto& t : threads_) all.push_back(std::move(t));
    threads_.clear();
    if (dueThread_.joinable()) all.push_back(std::move(dueThread_));
    dueWatched_ = false;
    joinFinishedLocked(all);
  }
  cv_.notify_all();
  dueCv_.notify_all();
  for (auto& q : cancelled) {
    if (q.job.cancel) q.job.cancel();
  }
  for (auto& t : all) {
    if (t.joinable()) t.join();
  }
}

}  // namespace korb
