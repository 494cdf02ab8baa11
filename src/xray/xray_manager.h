// The Xray engine adapter: starts xray as a child through the engines'
// common start (with Xray's command, words and refusal checks), tests
// single nodes through throw-away xray processes, and reads per-node
// traffic.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "core/app/shared_config.h"
#include "core/engine/engine_slot.h"
#include "core/engine/engine_start.h"
#include "core/engine/kernel.h"
#include "core/engine/left_out_nodes.h"
#include "core/system/node_test_utils.h"
#include "provisioning/provisioning_service.h"

namespace korb {

class XrayTrafficBaseline;

// What the Xray adapters of one service share (the machine, the
// executable's dependency check and version, the traffic baseline) and the
// settings an adapter is built with.
struct XrayEngineDeps {
  EnvPtr env;
  std::shared_ptr<XrayProvisioning> provisioner;
  std::shared_ptr<XrayTrafficBaseline> traffic;
  // Asked in turn by node tests for the exit address.
  std::vector<std::string> exitIPEndpoints = testExitIPEndpoints();
  // How long a start waits for the engine to listen, a node test for its
  // engine.
  std::chrono::milliseconds readyTimeout = std::chrono::seconds(90);
  std::chrono::milliseconds testReadyTimeout = std::chrono::seconds(10);
  // How long a start goes on leaving out nodes the engine refuses.
  std::chrono::milliseconds refusalSearchLimit = kRefusalSearchLimit;

  // A fresh provisioner and baseline on env, with the service's geodata
  // files (none: files of the provisioner's own that know no mirror) and
  // download settings (none: no release page, so no upgrade).
  static XrayEngineDeps forEnv(EnvPtr env, std::shared_ptr<EngineGeoData> geodata = nullptr,
                               std::optional<DownloadSettings> downloads = std::nullopt);
};

class XrayManager : public Kernel,
                    public NodeConnectionTester,
                    public ExitReasonReporter,
                    public StartNoticeReporter,
                    public RunningFileReporter {
 public:
  static constexpr int kMaxStartAttempts = 5;
  static constexpr std::chrono::seconds kNodeTestRequestTimeout{15};
  static constexpr std::chrono::minutes kGeoUpdateLimit{20};
  static constexpr std::chrono::minutes kUpgradeLimit{6};

  // cfg is the service's settings and must outlive the adapter; without them
  // the adapter works on built-in defaults.
  XrayManager(SharedConfig* cfg, XrayEngineDeps deps);

  void FillTrafficStats(std::vector<NodeTraffic>& sample) override;
  bool IsRunning() override;
  std::string Name() override { return "xray"; }
  void SetHTTPProxy(std::optional<HttpProxy> setting) override;
  void SetLanGuard(bool stands) override;
  Status StartWithRetry(const std::vector<ProxyNode>& nodes, const Policy* policy,
                        const std::vector<DeviceGroup>& groups, const PolicyMap& policies,
                        const std::vector<NodeGroup>& nodeGroups, const CallContext& ctx) override;
  void Stop() override;
  bool SupportsUpgrade() override { return true; }
  NodeTestResult TestNode(const ProxyNode& node, const std::vector<ProxyNode>& nodes,
                          const StopSignal* cancel = nullptr) override;
  bool UpdateGeoData() override;
  Status Upgrade(const StopSignal* cancel) override;
  std::string Version() override;
  std::string LastExitReason() override;
  // "出口不可用: …" with the exits the last written file had to replace.
  std::string LastStartNotice() override;
  std::optional<HttpProxy> RunningHTTPProxy() override;

  SharedConfig* config() const { return cfg_; }

 private:
  // The configured executable as the system names it ("/usr/bin/xray" when
  // unset) and where it lies under the fixed-path root.
  std::string configuredBinPath() const;
  std::string binary() const;
  std::vector<std::string> engineEnvironment() const;
  // Xray's part of the common start, and the steps before it: the stop of
  // what runs, the traffic baseline's reset, the executable and geodata.
  EngineStartSteps startSteps();
  Status prepareStart(const CallContext& ctx);

  std::unique_ptr<SharedConfig> ownCfg_;
  SharedConfig* cfg_;
  XrayEngineDeps deps_;
  EngineSlot engine_;
  // Built last: its steps use the members above.
  EngineStarter starter_;
};

}  // namespace korb
