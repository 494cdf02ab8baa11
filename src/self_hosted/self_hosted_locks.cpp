/*
 * Hands out per-server mutexes from a map; a removed mutex lives on while a caller keeps its
 * handle.
 */
#include "self_hosted/self_hosted_locks.h"

namespace korb {

std::shared_ptr<std::mutex> SelfHostedLocks::lockFor(int32_t serverId) {
  std::lock_guard lk(mu_);
  auto& slot = locks_[serverId];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

void SelfHostedLocks::remove(int32_t serverId) {
  std::lock_guard lk(mu_);
  locks_.erase(serverId);
}

}  // namespace korb
