// An echo responder behind a TUN device in a network namespace of the
// test's own: every address of 10.77.0.0/24 and fd77::/64 other than the
// device's own answers ICMP and ICMPv6 echo requests after the delay the
// test chose for it, or never. It also tells how many requests waited for
// their answer at once, to check how many pings a prober keeps in flight.
// The kernel here has no netem, so this is how pings get real delays.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "support/netns.h"

namespace korb::testing {

class TunEchoResponder {
 public:
  // Sets up the device in ns; error() says why when it could not.
  explicit TunEchoResponder(const NetNamespace& ns);
  ~TunEchoResponder();
  TunEchoResponder(const TunEchoResponder&) = delete;
  TunEchoResponder& operator=(const TunEchoResponder&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // ip (as written, "10.77.0.5" or "fd77::5") answers after delay; an
  // address never named here never answers.
  void answer(const std::string& ip, std::chrono::milliseconds delay);

  // Echo requests seen, and the most that waited for their answer at once.
  size_t requests() const;
  size_t maxWaiting() const;

 private:
  void serve();
  std::optional<std::chrono::milliseconds> delayFor(const std::string& ip) const;

  int fd_ = -1;
  std::string error_;
  mutable std::mutex mu_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  size_t requests_ = 0;
  size_t maxWaiting_ = 0;
  StopSignal stop_;
  std::thread task_;
};

}  // namespace korb::testing
