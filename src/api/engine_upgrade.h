// One engine upgrade at a time, and the re-apply that follows a successful
// one. The upgrade replaces the executable through fixed work and backup
// paths, so two at once would overwrite each other's files; a second request
// is refused until the first has finished, its re-apply included.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "base/clock.h"

namespace korb {

class EngineUpgradeSlot {
 public:
  EngineUpgradeSlot() = default;
  ~EngineUpgradeSlot();
  EngineUpgradeSlot(const EngineUpgradeSlot&) = delete;
  EngineUpgradeSlot& operator=(const EngineUpgradeSlot&) = delete;

  // Takes the slot; false while another upgrade holds it.
  bool tryTake();
  // Gives the slot back after an upgrade that ends without a re-apply.
  void release();
  // Runs reapply on a task of its own after delay, then gives the slot back.
  // A shut-down during the delay skips the re-apply.
  void releaseAfter(std::chrono::milliseconds delay, std::function<void()> reapply);
  // Cuts a pending delay short and waits for the task. Later upgrades are
  // refused.
  void shutdown();

 private:
  std::atomic<bool> busy_{false};
  StopSignal stop_;
  std::mutex taskMu_;
  std::thread task_;
};

}  // namespace korb
