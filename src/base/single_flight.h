// Callers that arrive while a probe runs share its answer instead of
// starting one of their own: for costly probes without side effects that
// many ask at once, such as a status page refreshed from several tabs,
// where each answer would otherwise start its own child processes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace korb {

template <class T>
class SingleFlight {
 public:
  // Runs probe, or waits for the run in progress and gives its answer. The
  // probe runs without the lock held; a waiter waits as long as that run
  // takes, so probe must bound itself.
  template <class F>
  T run(F&& probe) {
    std::unique_lock lk(mu_);
    if (running_) {
      const uint64_t round = round_;
      done_.wait(lk, [&] { return round_ != round; });
      return last_;
    }
    running_ = true;
    lk.unlock();
    // Waiters are woken also when probe throws; they get the answer before.
    std::optional<T> value;
    struct Finish {
      SingleFlight& self;
      const std::optional<T>& value;
      ~Finish() {
        std::lock_guard g(self.mu_);
        if (value) self.last_ = *value;
        self.running_ = false;
        ++self.round_;
        self.done_.notify_all();
      }
    } finish{*this, value};
    value = probe();
    return *value;
  }

 private:
  std::mutex mu_;
  std::condition_variable done_;
  bool running_ = false;
  uint64_t round_ = 0;
  T last_{};
};

}  // namespace korb
