/*
 * Decides who may work on the engine next, from one holder, a count of stops and one reserved
 * turn, all under a single mutex. Waiters sleep on one condition variable and judge the state
 * again when woken. The gate starts no apply itself: endStop, release and leavePending return
 * whether the caller has to.
 */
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
  if (!openLocked()) return false;
  holder_ = holder;
  return true;
}

bool ReloadGate::takeForReload(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, limit, [this] { return holder_ != Holder::Check || shutdown_; });
  // The wait also ends when the check turns into a reload or another caller got in first, so the
  // flag may still be taken here.
  if (!openLocked()) return false;
  holder_ = Holder::Reload;
  return true;
}

bool ReloadGate::takeWhenFree(std::chrono::steady_clock::time_point until, const StopSignal* cancel) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (shutdown_ || (cancel && cancel->stopped())) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    if (openLocked()) {
      holder_ = Holder::Reload;
      return true;
    }
    // With 500 ms left this sleeps 200 ms at most, then looks at cancel again.
    cv_.wait_for(lk, std::min<std::chrono::steady_clock::duration>(until - now, kCancelLook));
  }
}

void ReloadGate::beginStop() {
  std::lock_guard lk(mu_);
  ++stops_;
}

bool ReloadGate::endStop() {
  bool start = false;
  {
    std::lock_guard lk(mu_);
    --stops_;
    // While someone holds the flag or has the next turn, the pending apply is left for their
    // release to report. pending_ stays set until clearPending.
    start = stops_ == 0 && pending_ && holder_ == Holder::None && !reserved_ && !shutdown_;
  }
  // Waiters held back while the stop worked look again.
  cv_.notify_all();
  return start;
}

ReloadGate::Reservation ReloadGate::reserveNext() {
  std::lock_guard lk(mu_);
  if (shutdown_ || stops_ > 0 || reserved_) return Reservation::Refused;
  if (holder_ == Holder::None) {
    holder_ = Holder::Reload;
    return Reservation::Taken;
  }
  reserved_ = true;
  return Reservation::Reserved;
}

bool ReloadGate::takeReserved(std::chrono::steady_clock::time_point until) {
  std::unique_lock lk(mu_);
  // The predicate leaves out reserved_, since the reservation is the caller's own and would block
  // it for ever.
  const bool free = cv_.wait_until(lk, until, [this] { return (holder_ == Holder::None && stops_ == 0) || shutdown_; });
  // Dropped under the same lock that sets holder_, so no other taker gets in between.
  reserved_ = false;
  const bool taken = free && !shutdown_;
  if (taken) holder_ = Holder::Reload;
  lk.unlock();
  cv_.notify_all();
  return taken;
}

bool ReloadGate::promote() {
  {
    std::lock_guard lk(mu_);
    if (holder_ != Holder::Check) return holder_ == Holder::Reload;
    if (stops_ > 0 || reserved_) return false;
    holder_ = Holder::Reload;
  }
  cv_.notify_all();
  return true;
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
  // A stop at work, or a reserved turn, starts it when it lets go.
  return openLocked() && !shutdown_;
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

bool ReloadGate::contended() const {
  std::lock_guard lk(mu_);
  return stops_ > 0 || reserved_;
}

bool ReloadGate::held() const {
  std::lock_guard lk(mu_);
  return holder_ != Holder::None;
}

}  // namespace korb
