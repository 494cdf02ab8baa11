#include "api/engine_upgrade.h"

#include <system_error>

#include "core/system/logger.h"

namespace korb {

EngineUpgradeSlot::~EngineUpgradeSlot() { shutdown(); }

bool EngineUpgradeSlot::tryTake() {
  if (stop_.stopped()) return false;
  bool expected = false;
  return busy_.compare_exchange_strong(expected, true);
}

void EngineUpgradeSlot::release() { busy_.store(false); }

void EngineUpgradeSlot::releaseAfter(std::chrono::milliseconds delay, std::function<void()> reapply) {
  std::lock_guard lk(taskMu_);
  // The slot was free, so an earlier task has finished its work; only its
  // thread is left to collect.
  if (task_.joinable()) task_.join();
  try {
    task_ = std::thread([this, delay, reapply = std::move(reapply)] {
      if (!stop_.waitFor(delay)) reapply();
      busy_.store(false);
    });
  } catch (const std::system_error& e) {
    KLOG("[API] 无法启动升级后的重载任务: %s", e.what());
    busy_.store(false);
  }
}

void EngineUpgradeSlot::shutdown() {
  stop_.stop();
  std::lock_guard lk(taskMu_);
  if (task_.joinable()) task_.join();
}

}  // namespace korb
