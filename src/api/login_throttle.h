// Failed mobile logins (and wrong current passwords): after 5 failures
// within 15 minutes an address gets the failed-login answer without a
// password check until those 15 minutes have passed. Addresses are cheap
// to come by on a LAN, so the failures of all addresses together have a
// budget too: past 20 within 15 minutes, every login waits until the
// oldest of them is 15 minutes old.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/clock.h"

namespace korb {

class LoginThrottle {
 public:
  static constexpr int kMaxFailures = 5;
  static constexpr size_t kMaxFailuresInAll = 20;
  static constexpr std::chrono::minutes kWindow{15};
  // Addresses remembered at most. Beyond, the oldest address that is not
  // blocked is forgotten; a blocked one never is (a new address is then not
  // remembered, and the budget of all addresses still counts it).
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
  bool budgetSpentLocked(MonoTime now);

  const Clock& clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Window> windows_;
  std::deque<MonoTime> recentFailures_;  // of every address, oldest first
};

}  // namespace korb
