/*
 * Keeps failed logins in two records under one mutex: a window per address, and a queue of failure
 * times shared by untrusted peers. blocked consults both, and the record methods feed them with
 * the outcome of a password check. Stale entries are dropped during these calls, so no timer is
 * needed.
 */
#include "api/login_throttle.h"

#include <algorithm>

namespace korb {

// The caller holds mu_. Times are appended in order, so trimming the front until a recent one
// appears is enough.
bool LoginThrottle::budgetSpentLocked(MonoTime now) {
  while (!recentFailures_.empty() && now - recentFailures_.front() >= kWindow) recentFailures_.pop_front();
  return recentFailures_.size() >= kMaxFailuresInAll;
}

bool LoginThrottle::blocked(const std::string& address, Peer peer) {
  MonoTime now = clock_.monotonic();
  std::lock_guard lk(mu_);
  if (peer == Peer::Untrusted && budgetSpentLocked(now)) return true;
  auto it = windows_.find(address);
  if (it == windows_.end()) return false;
  if (now - it->second.start >= kWindow) {
    windows_.erase(it);
    return false;
  }
  return it->second.failures >= kMaxFailures;
}

void LoginThrottle::recordFailure(const std::string& address, Peer peer) {
  MonoTime now = clock_.monotonic();
  std::lock_guard lk(mu_);
  if (peer == Peer::Untrusted) {
    (void)budgetSpentLocked(now);
    // Only the newest failures matter to the budget.
    if (recentFailures_.size() >= kMaxFailuresInAll) recentFailures_.pop_front();
    recentFailures_.push_back(now);
  }
  auto it = windows_.find(address);
  if (it != windows_.end() && now - it->second.start < kWindow) {
    // The start stays put: failures at minutes 0, 1, 2, 3 and 14 block the address only until
    // minute 15.
    ++it->second.failures;
    return;
  }
  if (it != windows_.end()) windows_.erase(it);
  pruneLocked(now);
  // Pruning can leave the map full when every address in it is blocked.
  if (windows_.size() < kMaxAddresses) windows_[address] = Window{now, 1};
}

void LoginThrottle::recordSuccess(const std::string& address) {
  std::lock_guard lk(mu_);
  // The shared budget gets nothing back for a success.
  windows_.erase(address);
}

void LoginThrottle::pruneLocked(MonoTime now) {
  std::erase_if(windows_, [&](const auto& w) { return now - w.second.start >= kWindow; });
  while (windows_.size() >= kMaxAddresses) {
    auto oldest = windows_.end();
    for (auto it = windows_.begin(); it != windows_.end(); ++it) {
      if (it->second.failures >= kMaxFailures) continue;
      if (oldest == windows_.end() || it->second.start < oldest->second.start) oldest = it;
    }
    if (oldest == windows_.end()) return;  // every one is blocked: keep them all
    windows_.erase(oldest);
  }
}

}  // namespace korb
