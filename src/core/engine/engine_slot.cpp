#include "core/engine/engine_slot.h"

namespace korb {

void EngineSlot::set(std::shared_ptr<EngineProcess> process) {
  {
    std::lock_guard lk(mu_);
    process_.swap(process);
  }
  korb::stop(process);  // the one it held before, if any
}

bool EngineSlot::isRunning() const {
  std::lock_guard lk(mu_);
  return korb::isRunning(process_);
}

std::string EngineSlot::lastExitReason() const {
  std::lock_guard lk(mu_);
  return exitReason(process_);
}

void EngineSlot::stop() {
  std::shared_ptr<EngineProcess> p;
  {
    std::lock_guard lk(mu_);
    p = std::move(process_);
  }
  korb::stop(p);
}

}  // namespace korb
