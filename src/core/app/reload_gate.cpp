#include "core/app/reload_gate.h"

namespace korb {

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

void ReloadGate::promote() {
  {
    std::lock_guard lk(mu_);
    if (holder_ != Holder::Check) return;
    holder_ = Holder::Reload;
  }
  cv_.notify_all();
}

void ReloadGate::release() {
  {
    std::lock_guard lk(mu_);
    holder_ = Holder::None;
  }
  cv_.notify_all();
}

void ReloadGate::shutdown() {
  {
    std::lock_guard lk(mu_);
    shutdown_ = true;
  }
  cv_.notify_all();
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
