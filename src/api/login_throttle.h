// Failed mobile logins per client address: after 5 failures within 15
// minutes the address gets the failed-login answer without a password check
// until those 15 minutes have passed.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/clock.h"

namespace korb {

class LoginThrottle {
 public:
  static constexpr int kMaxFailures = 5;
  static constexpr std::chrono::minutes kWindow{15};
  // Addresses remembered at most; the oldest windows go first beyond it.
  static constexpr size_t kMaxAddresses = 1024;

  explicit LoginThrottle(const Clock& clock) : clock_(clock) {}

  bool blocked(const std::string& address);
  void recordFailure(const std::string& address);
  void recordSuccess(const std::string& address);

 private:
  struct Window {
    MonoTime start;
    int failures = 0;
  };
  void pruneLocked(MonoTime now);

  const Clock& clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Window> windows_;
};

}  // namespace korb
