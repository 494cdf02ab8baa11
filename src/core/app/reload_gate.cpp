#include "core/app/reload_gate.h"

#include <algorithm>

#include "base/clock.h"

namespace korb {

namespace {

// How often a wait for the flag looks at its caller's stop signal, which
// cannot wake it.
constexpr auto kCancelLook = std::chrono::milliseconds(200);

}  // namespace

bool ReloadGate::tryTake(Holder holder) {
  std::lock_guard lk(mu_);
  if (holder_ != Holder::None) return false;
  holder_ = holder;
  return true;
}

bool ReloadGate::takeForReload(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, limit, [this] { return holder_ != Holder::Check || shutdown_; });
  if (holder_ != Holder::None) return false;
  holder_ = Holder::Reload;
  return true;
}

bool ReloadGate::takeWhenFree(std::chrono::steady_clock::time_point until, const StopSignal* cancel) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (shutdown_ || (cancel && cancel->stopped())) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    if (holder_ == Holder::None) {
      holder_ = Holder::Reload;
      return true;
    }
    cv_.wait_for(lk, std::min<std::chrono::steady_clock::duration>(until - now, kCancelLook));
  }
}

void ReloadGate::promote() {
  {
    std::lock_guard lk(mu_);
    if (holder_ != Holder::Check) return;
    holder_ = Holder::Reload;
  }
  cv_.notify_all();
}

bool ReloadGate::release() {
  bool start = false;
  {
    std::lock_guard lk(mu_);
    holder_ = Holder::None;
    start = pending_ && !shutdown_;
  }
  cv_.notify_all();
  return start;
}

void ReloadGate::shutdown() {
  {
    std::lock_guard lk(mu_);
    shutdown_ = true;
  }
  cv_.notify_all();
}

bool ReloadGate::leavePending() {
  std::lock_guard lk(mu_);
  pending_ = true;
  return holder_ == Holder::None && !shutdown_;
}

void ReloadGate::clearPending() {
  std::lock_guard lk(mu_);
  pending_ = false;
}

bool ReloadGate::pending() const {
  std::lock_guard lk(mu_);
  return pending_;
}

bool ReloadGate::reloading() const {
  std::lock_guard lk(mu_);
  return holder_ == Holder::Reload;
}

bool ReloadGate::held() const {
  std::lock_guard lk(mu_);
  return holder_ != Holder::None;
}

}  // namespace korb
