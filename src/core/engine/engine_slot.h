// The one engine child an adapter runs, and the three questions the service
// asks of it whichever engine it is: is it running, why did it end, stop it.
// Both engine adapters keep their child here.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/engine/engine_process.h"

namespace korb {

class EngineSlot {
 public:
  EngineSlot() = default;
  EngineSlot(const EngineSlot&) = delete;
  EngineSlot& operator=(const EngineSlot&) = delete;

  // Makes a started process the adapter's child. A child still held is
  // stopped first: there is never more than one.
  void set(std::shared_ptr<EngineProcess> process);

  // True while the child exists and has not ended.
  bool isRunning() const;
  // Empty without a child or while it runs; "内核意外退出: …" once it ended.
  std::string lastExitReason() const;
  // Detaches the child first, so that isRunning and lastExitReason see none,
  // then kills it and waits a bounded time. Nothing held: nothing happens.
  void stop();

 private:
  // Guards process_ only; never held while a child is killed or waited for.
  mutable std::mutex mu_;
  std::shared_ptr<EngineProcess> process_;
};

}  // namespace korb
