#include "api/connection_watch.h"

#include <sys/socket.h>

#include <algorithm>

namespace korb {

ConnectionWatch::ConnectionWatch(std::chrono::milliseconds headDeadline)
    : deadline_(headDeadline), thread_([this] { run(); }) {}

ConnectionWatch::~ConnectionWatch() { stop(); }

void ConnectionWatch::stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ConnectionWatch::opened(const void* key, int fd) {
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    entries_[key] = Entry{fd, true, Clock::now(), false};
    wake = sleepingUnbounded_;
  }
  if (wake) cv_.notify_all();
}

void ConnectionWatch::headReceived(const void* key) {
  std::lock_guard lk(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) it->second.waiting = false;
}

void ConnectionWatch::answered(const void* key) {
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) {
      it->second.waiting = true;
      it->second.since = Clock::now();
    }
    wake = sleepingUnbounded_;
  }
  // A new deadline is never earlier than one the thread already waits for,
  // so only a thread that waits for none needs waking.
  if (wake) cv_.notify_all();
}

void ConnectionWatch::closed(const void* key) {
  std::lock_guard lk(mu_);
  entries_.erase(key);
}

void ConnectionWatch::run() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (auto& [key, e] : entries_) {
      if (!e.waiting || e.shut) continue;
      if (now - e.since >= deadline_) {
        // Under the lock, so the server cannot have closed the fd yet.
        ::shutdown(e.fd, SHUT_RDWR);
        e.shut = true;
      } else {
        next = std::min(next, e.since + deadline_);
      }
    }
    if (next == Clock::time_point::max()) {
      // Nothing waits for a head: sleep until something does.
      sleepingUnbounded_ = true;
      cv_.wait(lk);
      sleepingUnbounded_ = false;
    } else {
      cv_.wait_until(lk, next);
    }
  }
}

}  // namespace korb
