// The transparent-proxy firewall controller. Firewall tool detection is here;
// the rule sets come with the transparent-proxy subsystem.
#pragma once

#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "core/app/config.h"
#include "core/engine/kernel.h"

namespace korb {

class TransparentProxy : public ProxyController {
 public:
  TransparentProxy(Config& cfg, EnvPtr env) : cfg_(cfg), env_(std::move(env)) {}

  // "nft", "ipt" or "" (logged); never fails.
  std::string detectEngine();
  void setEngine(std::string e) { engine_ = std::move(e); }
  const std::string& engine() const { return engine_; }

  Status Enable(const std::vector<DeviceGroup>& groups) override;
  void Disable() override;
  bool IsEnabled() override;

 private:
  Config& cfg_;
  EnvPtr env_;
  std::string engine_;
};

}  // namespace korb
