// Time as the service sees it. Anything that compares times asks a Clock so
// tests can set it; waits happen on the shared stop signal so shut-down never
// sleeps through a loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace korb {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime now() const = 0;        // dates (month roll-over, 03:00 window)
  virtual MonoTime monotonic() const = 0;  // back-off and time-outs: immune to NTP jumps
};

class SystemClock : public Clock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
  MonoTime monotonic() const override { return std::chrono::steady_clock::now(); }
};

// The process-wide system clock.
Clock& systemClock();

// A clock that moves only when told to.
class FakeClock : public Clock {
 public:
  explicit FakeClock(WallTime start = std::chrono::system_clock::now()) : wall_(start) {}
  WallTime now() const override {
    std::lock_guard lk(mu_);
    return wall_;
  }
  MonoTime monotonic() const override {
    std::lock_guard lk(mu_);
    return MonoTime{} + mono_;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lk(mu_);
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
    mono_ += d;
  }

 private:
  mutable std::mutex mu_;
  WallTime wall_;
  std::chrono::nanoseconds mono_{std::chrono::hours(1)};
};

// One-shot stop signal shared by the loops of an object. stop() wakes every
// waiter at once; waits never outlast it. Besides the condition variable it
// has a descriptor that turns readable when it fires, so a wait on sockets,
// pipes or a child (poll(2), libcurl, libssh) ends at that moment too.
class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  ~StopSignal();

  void stop();
  bool stopped() const {
    std::lock_guard lk(mu_);
    return stopped_;
  }
  // Waits up to d; true when stopped (before or during the wait).
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [this] { return stopped_; });
  }
  void wait() const {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return stopped_; });
  }
  // A descriptor that is readable once the signal fired and stays so; made
  // on first use (most signals are never polled), owned by the signal.
  // -1 when the system gave none: the caller then looks at stopped() now
  // and then instead.
  int pollFd() const;

 private:
  friend class StopLink;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;
  // Signals that fire with this one (StopLink).
  mutable std::vector<StopSignal*> followers_;
  // An eventfd (both the same), or a pipe where the kernel has none.
  mutable int readFd_ = -1;
  mutable int writeFd_ = -1;
  mutable bool fdTried_ = false;
};

// While it lives, follower fires when leader fires (at once when leader has
// fired already): a signal of one request that ends with the service's as
// well as with its own cause (the client going away).
class StopLink {
 public:
  StopLink(const StopSignal& leader, StopSignal& follower);
  ~StopLink();
  StopLink(const StopLink&) = delete;
  StopLink& operator=(const StopLink&) = delete;

 private:
  const StopSignal& leader_;
  StopSignal& follower_;
};

}  // namespace korb
