#include "api/mobile_tokens.h"

#include <mutex>

#include "base/random.h"

namespace korb {

void MobileTokenStore::add(const std::string& token) {
  WallTime now = clock_.now();
  std::unique_lock lk(mu_);
  // Expired tokens can never pass again; dropping them here keeps the map as
  // small as the logins of the last 7 days.
  std::erase_if(expiresAt_, [&](const auto& entry) { return entry.second <= now; });
  expiresAt_[token] = now + kMobileTokenLifetime;
}

bool MobileTokenStore::validate(const std::string& token) const {
  WallTime now = clock_.now();
  std::shared_lock lk(mu_);
  auto it = expiresAt_.find(token);
  return it != expiresAt_.end() && now < it->second;
}

void MobileTokenStore::revoke(const std::string& token) {
  std::unique_lock lk(mu_);
  expiresAt_.erase(token);
}

void MobileTokenStore::revokeAll() {
  std::unordered_map<std::string, WallTime> empty;
  std::unique_lock lk(mu_);
  expiresAt_.swap(empty);
}

size_t MobileTokenStore::size() const {
  std::shared_lock lk(mu_);
  return expiresAt_.size();
}

Result<std::string> generateToken() { return randomSelfHostedHex(64); }

}  // namespace korb
