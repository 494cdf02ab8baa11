// The Xray engine adapter, in its smallest honest form: it holds its
// configuration and refuses to start with a plain error until the real
// adapter replaces this file.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/config.h"
#include "core/engine_process.h"
#include "core/kernel.h"

namespace korb {

class XrayManager : public Kernel, public NodeConnectionTester, public ExitReasonReporter {
 public:
  explicit XrayManager(Config* cfg) : cfg_(cfg) {}

  std::vector<NodeTraffic> GetTrafficStats(const std::vector<ProxyNode>& nodes) override;
  bool IsRunning() override;
  std::string Name() override { return "xray"; }
  void SetHTTPProxy(std::optional<HttpProxy> setting) override;
  Status StartWithRetry(const std::vector<ProxyNode>& nodes, const Policy* policy,
                        const std::vector<DeviceGroup>& groups, const PolicyMap& policies,
                        const std::vector<NodeGroup>& nodeGroups) override;
  void Stop() override;
  bool SupportsUpgrade() override { return false; }
  NodeTestResult TestNode(const ProxyNode& node, const std::vector<ProxyNode>& nodes) override;
  bool UpdateGeoData() override { return false; }
  Status Upgrade() override { return fail("升级 Xray 失败: Xray 适配器尚未实现"); }
  std::string Version() override { return ""; }
  std::string LastExitReason() override;

  Config* config() const { return cfg_; }

 private:
  Config* cfg_;
  std::mutex httpProxyMu_;
  std::optional<HttpProxy> httpProxy_;
  std::mutex processMu_;
  std::shared_ptr<EngineProcess> process_;
};

}  // namespace korb
