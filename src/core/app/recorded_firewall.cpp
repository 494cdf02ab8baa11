#include "core/app/recorded_firewall.h"

namespace korb {

void RecordedFirewall::Disable() {
  inner_->Disable();
  std::lock_guard lk(mu_);
  ++changes_;
  state_ = State::Off;
}

Status RecordedFirewall::Enable(const std::vector<DeviceGroup>& groups) {
  Status st = inner_->Enable(groups);
  std::lock_guard lk(mu_);
  ++changes_;
  // A failed Enable may leave part of the rules behind, but proxying is not
  // in place: the caller removes them, or the watch tries again.
  state_ = st ? State::On : State::Off;
  return st;
}

uint64_t RecordedFirewall::changesSoFar() {
  std::lock_guard lk(mu_);
  return changes_;
}

void RecordedFirewall::recordProbe(uint64_t since, bool on) {
  std::lock_guard lk(mu_);
  // An Enable or Disable that ended while the probe ran knows better.
  if (changes_ == since) state_ = on ? State::On : State::Off;
}

bool RecordedFirewall::IsEnabled() {
  const uint64_t since = changesSoFar();
  const bool on = inner_->IsEnabled();
  recordProbe(since, on);
  return on;
}

bool RecordedFirewall::knownEnabled() {
  uint64_t since = 0;
  {
    std::lock_guard lk(mu_);
    if (state_ != State::Unknown) return state_ == State::On;
    since = changes_;
  }
  const bool on = probe_.run([this] { return inner_->IsEnabled(); });
  recordProbe(since, on);
  return on;
}

}  // namespace korb
