// The phone sessions: tokens handed out at login, kept in memory only (a
// restart logs every phone out), each valid for 7 days from its login.
#pragma once

#include <chrono>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "base/clock.h"
#include "base/error.h"

namespace korb {

inline constexpr std::chrono::seconds kMobileTokenLifetime{604800};

class MobileTokenStore {
 public:
  explicit MobileTokenStore(const Clock& clock) : clock_(clock) {}

  void add(const std::string& token);
  // True while the token is known and its 7 days have not passed.
  bool validate(const std::string& token) const;
  void revoke(const std::string& token);
  void revokeAll();
  size_t size() const;

 private:
  const Clock& clock_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, WallTime> expiresAt_;
};

// 32 bytes from the system's secure random source as 64 lower-case hex digits.
Result<std::string> generateToken();

}  // namespace korb
