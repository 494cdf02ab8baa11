// The mihomo engine adapter. Until it is built, it holds its configuration
// and refuses to start with a plain error, so an engine choice of "clash"
// fails visibly instead of pretending to run.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/app/config.h"
#include "core/engine/engine_slot.h"
#include "core/engine/kernel.h"

namespace korb {

class ClashManager : public Kernel, public NodeConnectionTester, public ExitReasonReporter {
 public:
  explicit ClashManager(Config* cfg) : cfg_(cfg) {}

  std::vector<NodeTraffic> GetTrafficStats(const std::vector<ProxyNode>& nodes) override;
  bool IsRunning() override;
  std::string Name() override { return "clash"; }
  void SetHTTPProxy(std::optional<HttpProxy> setting) override;
  Status StartWithRetry(const std::vector<ProxyNode>& nodes, const Policy* policy,
                        const std::vector<DeviceGroup>& groups, const PolicyMap& policies,
                        const std::vector<NodeGroup>& nodeGroups, const CallContext& ctx) override;
  void Stop() override;
  bool SupportsUpgrade() override { return false; }
  NodeTestResult TestNode(const ProxyNode& node, const std::vector<ProxyNode>& nodes) override;
  bool UpdateGeoData() override { return false; }
  Status Upgrade() override { return fail("mihomo 当前不支持在线升级"); }
  std::string Version() override { return ""; }
  std::string LastExitReason() override;

  Config* config() const { return cfg_; }

 private:
  Config* cfg_;
  std::mutex httpProxyMu_;
  std::optional<HttpProxy> httpProxy_;
  EngineSlot engine_;
  std::mutex connStatsMu_;
  std::map<std::string, std::pair<int64_t, int64_t>> connStats_;  // connection ID -> bytes up, down
};

}  // namespace korb
