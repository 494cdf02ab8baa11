// Failed mobile logins (and wrong current passwords): after 5 failures
// within 15 minutes an address is refused without a password check until
// those 15 minutes have passed. Addresses are cheap to come by for whoever
// reaches the WAN side, so the failures of all untrusted peers together
// have a budget too: past 20 within 15 minutes, every untrusted login
// waits until the oldest of them is 15 minutes old. Trusted peers (the
// router's LAN and tunnels) neither count against that budget nor wait for
// it: strangers must not be able to lock the owner out at home, and a
// trusted peer has the LuCI pages anyway.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "api/web_request.h"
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

  bool blocked(const std::string& address, Peer peer);
  void recordFailure(const std::string& address, Peer peer);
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
  std::deque<MonoTime> recentFailures_;  // of every untrusted address, oldest first
};

}  // namespace korb
