#include "api/login_throttle.h"

#include <algorithm>

namespace korb {

bool LoginThrottle::blocked(const std::string& address) {
  MonoTime now = clock_.monotonic();
  std::lock_guard lk(mu_);
  auto it = windows_.find(address);
  if (it == windows_.end()) return false;
  if (now - it->second.start >= kWindow) {
    windows_.erase(it);
    return false;
  }
  return it->second.failures >= kMaxFailures;
}

void LoginThrottle::recordFailure(const std::string& address) {
  MonoTime now = clock_.monotonic();
  std::lock_guard lk(mu_);
  auto it = windows_.find(address);
  if (it == windows_.end() || now - it->second.start >= kWindow) {
    pruneLocked(now);
    windows_[address] = Window{now, 1};
    return;
  }
  ++it->second.failures;
}

void LoginThrottle::recordSuccess(const std::string& address) {
  std::lock_guard lk(mu_);
  windows_.erase(address);
}

void LoginThrottle::pruneLocked(MonoTime now) {
  std::erase_if(windows_, [&](const auto& w) { return now - w.second.start >= kWindow; });
  while (windows_.size() >= kMaxAddresses) {
    auto oldest = std::min_element(windows_.begin(), windows_.end(),
                                   [](const auto& a, const auto& b) { return a.second.start < b.second.start; });
    windows_.erase(oldest);
  }
}

}  // namespace korb
