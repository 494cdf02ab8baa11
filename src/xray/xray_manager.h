// The Xray engine adapter: writes the configuration, runs xray as a child
// with retries for geo categories the router's geodata lacks and for nodes
// whose outbound it cannot build (left out of that start), tests single
// nodes through throw-away xray processes, and reads per-node traffic.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "core/app/shared_config.h"
#include "core/engine/engine_memory.h"
#include "core/engine/engine_slot.h"
#include "core/engine/kernel.h"
#include "core/engine/left_out_nodes.h"
#include "core/engine/locked_value.h"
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
  // Runs the engine on configFile as the adapter's child and waits for it
  // to listen.
  Result<EngineAttempt> runEngine(const std::string& configFile, std::shared_ptr<LogTail> output,
                                  const CallContext& ctx);
  // After a start that could not run the new file (failed, for why): the
  // file of the last start that ran, when there is one and it runs again.
  // refusedFile: the engine refused the new file in its own words.
  Status startLastRun(Error failed, std::string why, bool refusedFile, const CallContext& ctx);

  std::unique_ptr<SharedConfig> ownCfg_;
  SharedConfig* cfg_;
  XrayEngineDeps deps_;
  LockedValue<std::optional<HttpProxy>> httpProxy_;
  EngineSlot engine_;
  LockedValue<std::string> startNotice_;
  // The LAN HTTP proxy of the file the engine runs: the new file's, or
  // the kept file's after a fall back on it.
  LockedValue<std::optional<HttpProxy>> runningHttpProxy_;
  RefusedNodes refused_;
  LastRunFile lastRun_;
};

}  // namespace korb
