// Health of an engine that is alive: its DNS and its outgoing HTTPS are
// probed once a minute, and repeated failures with a working internet make
// the engine reload its configuration in place. The App keeps the record
// under lifecycleMu; the probe itself runs outside every lock.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "core/engine/kernel.h"

namespace korb {

inline constexpr std::chrono::seconds kHealthFirstCheckDelay{30};
inline constexpr std::chrono::seconds kHealthCheckInterval{60};
inline constexpr std::chrono::seconds kHealthCheckTimeout{11};
inline constexpr std::chrono::seconds kHealthReloadTimeout{10};
// A run of healthy checks this long renews the reload allowance.
inline constexpr std::chrono::seconds kHealthGoodRenewal{600};
inline constexpr int kHealthFailuresBeforeReload = 3;
inline constexpr int kHealthMaxReloads = 3;

// One probe handed to the watch task. It keeps the adapter alive, so an
// engine switch meanwhile cannot free it under the probe; cancel() ends the
// probe early. Not copyable: the context points at the check's own signal.
class RuntimeHealthCheck {
 public:
  RuntimeHealthCheck(std::shared_ptr<Kernel> engine, RuntimeHealthChecker* checker, std::chrono::milliseconds limit)
      : engine_(std::move(engine)), checker_(checker), ctx_(CallContext::withTimeout(limit, &cancelled_)) {}
  RuntimeHealthCheck(const RuntimeHealthCheck&) = delete;
  RuntimeHealthCheck& operator=(const RuntimeHealthCheck&) = delete;

  RuntimeHealthChecker& checker() const { return *checker_; }
  const CallContext& ctx() const { return ctx_; }
  void cancel() { cancelled_.stop(); }

 private:
  std::shared_ptr<Kernel> engine_;
  RuntimeHealthChecker* checker_;
  StopSignal cancelled_;
  CallContext ctx_;
};

struct RuntimeHealth {
  std::optional<MonoTime> next;       // next check due; none before the first schedule
  std::optional<MonoTime> goodSince;  // first check of the current healthy run
  int failures = 0;                   // failed checks in a row
  int attempts = 0;                   // reloads begun
  bool lastHealthy = false;
  std::shared_ptr<RuntimeHealthCheck> check;  // the probe in flight

  // Cancels the probe in flight, whose result is then dropped, and clears
  // every field.
  void reset() {
    if (check) check->cancel();
    *this = RuntimeHealth{};
  }
};

}  // namespace korb
