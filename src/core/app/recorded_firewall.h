// The firewall controller as the service knows it: every Enable and Disable
// goes through here, and so does the proxy watch's periodic check, so the
// state of the rules is known without asking the firewall tool again. The
// status answer, polled by every open page, reads that instead of starting
// an nft or iptables process per request; only while nothing is known yet
// (before the first apply) does it ask the tool, once for all callers.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "base/single_flight.h"
#include "core/engine/kernel.h"

namespace korb {

class RecordedFirewall : public ProxyController {
 public:
  explicit RecordedFirewall(std::shared_ptr<ProxyController> inner) : inner_(std::move(inner)) {}

  void Disable() override;
  Status Enable(const std::vector<DeviceGroup>& groups) override;
  // Asks the firewall tool and keeps the answer.
  bool IsEnabled() override;
  Status EnsureLanGuard() override { return inner_->EnsureLanGuard(); }
  void RemoveLanGuard() override { inner_->RemoveLanGuard(); }

  // The rules as last installed, removed or seen; asks the tool only while
  // none of these has happened.
  bool knownEnabled();

 private:
  enum class State : uint8_t { Unknown, On, Off };
  // Keeps what a probe saw unless the rules were changed since it began.
  void recordProbe(uint64_t since, bool on);
  uint64_t changesSoFar();

  std::shared_ptr<ProxyController> inner_;
  std::mutex mu_;
  State state_ = State::Unknown;
  uint64_t changes_ = 0;  // every Enable and Disable counts
  SingleFlight<bool> probe_;
};

}  // namespace korb
