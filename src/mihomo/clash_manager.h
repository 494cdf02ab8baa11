// The mihomo engine adapter: starts mihomo as a child through the engines'
// common start (with mihomo's command, words and refusal checks), checks
// its health and reloads it through its controller, tests single nodes
// through throw-away mihomo processes, and counts per-node traffic from
// the controller's connection list.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <vector>

#include "base/env.h"
#include "core/app/shared_config.h"
#include "core/engine/engine_slot.h"
#include "core/engine/engine_start.h"
#include "core/engine/kernel.h"
#include "core/engine/left_out_nodes.h"
#include "core/engine/version_cache.h"
#include "mihomo/clash_traffic.h"
#include "mihomo/geodata_links.h"
#include "provisioning/provisioning_service.h"

namespace korb {

// Throw-away test engines cost tens of MB each on a 128 MB router: at most
// this many run at once, shared by every mihomo adapter of the service.
inline constexpr std::ptrdiff_t kMaxConcurrentNodeTests = 2;
using NodeTestSlots = std::counting_semaphore<kMaxConcurrentNodeTests>;

// The public addresses the runtime health check probes. Settings, so that
// tests point them at loopback servers.
struct ClashHealthProbes {
  // Fetched through the engine: one of the two must succeed.
  std::string generate204 = "https://www.gstatic.com/generate_204";  // expects an empty answer
  std::string download = "https://speed.cloudflare.com/__down?bytes=16384";
  size_t downloadBytes = 16384;
  // Fetched directly when the engine path failed: does the router itself
  // reach the internet?
  std::string wan = "https://www.baidu.com/";
  // DNS probe names are "korb-health-<ns>." + this domain, reserved for
  // documentation so that no real name is asked.
  std::string dnsDomain = "example.com";
};

// What the mihomo adapters of one service share and the settings an adapter
// is built with.
struct ClashEngineDeps {
  EnvPtr env;
  // config.json, where a generated controller secret is kept; empty: the
  // secret stays in memory.
  std::string configFile;
  // Makes geoip.dat and geosite.dat present in the geodata directory.
  mihomo::GeoDataEnsurer ensureGeoData;
  // Refreshes the geodata files; true when one was replaced.
  std::function<bool()> updateGeoData;
  // After a start that failed with the engine's output: the geodata files
  // it says it could not read are fetched again, within the start's
  // context; true when one was replaced. None: nothing to fetch from.
  std::function<bool(std::string_view, const CallContext&)> refetchUnreadableGeoData;
  std::shared_ptr<EngineVersionCache> versions = std::make_shared<EngineVersionCache>();
  std::shared_ptr<NodeTestSlots> testSlots = std::make_shared<NodeTestSlots>(kMaxConcurrentNodeTests);
  ClashHealthProbes probes;
  // Asked in turn by node tests for the exit address.
  std::vector<std::string> exitIPEndpoints;
  // Where a missing mihomo is downloaded from; none: packages only.
  std::optional<DownloadSettings> downloads;
  // How long a start waits for the controller, a node test for its engine.
  std::chrono::milliseconds readyTimeout = std::chrono::seconds(60);
  std::chrono::milliseconds testReadyTimeout = std::chrono::seconds(10);
  // How long a start goes on leaving out nodes the engine refuses.
  std::chrono::milliseconds refusalSearchLimit = kRefusalSearchLimit;

  // The service's own: files checked in the geodata directory, the public
  // exit-IP services.
  // With geodata, the files come from (and are refreshed through) it.
  static ClashEngineDeps forEnv(EnvPtr env, std::string configFile = "",
                                std::shared_ptr<EngineGeoData> geodata = nullptr);
};

class ClashManager : public Kernel,
                     public NodeConnectionTester,
                     public ExitReasonReporter,
                     public RuntimeHealthChecker,
                     public StartNoticeReporter,
                     public RunningFileReporter {
 public:
  static constexpr int kMaxGeoRemovals = 32;
  static constexpr std::chrono::seconds kNodeTestRequestTimeout{15};
  static constexpr std::chrono::seconds kVersionTimeout{10};

  // cfg is the service's settings and must outlive the adapter; without them
  // the adapter works on built-in defaults.
  ClashManager(SharedConfig* cfg, ClashEngineDeps deps);

  void FillTrafficStats(std::vector<NodeTraffic>& sample) override;
  bool IsRunning() override;
  std::string Name() override { return "clash"; }
  void SetHTTPProxy(std::optional<HttpProxy> setting) override;
  void SetLanGuard(bool stands) override;
  Status StartWithRetry(const std::vector<ProxyNode>& nodes, const Policy* policy,
                        const std::vector<DeviceGroup>& groups, const PolicyMap& policies,
                        const std::vector<NodeGroup>& nodeGroups, const CallContext& ctx) override;
  void Stop() override;
  bool SupportsUpgrade() override { return false; }
  NodeTestResult TestNode(const ProxyNode& node, const std::vector<ProxyNode>& nodes,
                          const StopSignal* cancel = nullptr) override;
  bool UpdateGeoData() override;
  Status Upgrade(const StopSignal*) override { return fail("mihomo 当前不支持在线升级"); }
  std::string Version() override;
  std::string LastExitReason() override;
  std::string LastStartNotice() override;
  std::optional<HttpProxy> RunningHTTPProxy() override;

  RuntimeHealthResult CheckRuntimeHealth(const CallContext& ctx) override;
  Status ReloadRuntime(const CallContext& ctx) override;

  SharedConfig* config() const { return cfg_; }

 private:
  // The binary, the firewall tools (once per adapter), config.json's
  // binary path in line with what is installed.
  Status ensureClash(const CallContext& ctx);
  // A controller reachable from the LAN must not be open: a secret is
  // made once and kept in config.json.
  void ensureControllerSecret();
  std::string binary() const;
  std::vector<std::string> engineEnvironment() const;
  // mihomo's part of the common start, and the steps before it: the
  // executable and firewall tools, the stop of what runs, the controller's
  // secret.
  EngineStartSteps startSteps();
  Status prepareStart(const CallContext& ctx);
  // Whether the "proxy N:" of a refusal of configFile is a proxy's rather
  // than a listener's; the engine's check of the file without its
  // listeners answers when N could be either. Unsure: not a proxy's.
  bool refusalIsAProxys(const std::string& configFile, std::string_view output, const CallContext& ctx);
  bool checkFreshDNS(const CallContext& ctx);
  void resetConnStats();

  std::unique_ptr<SharedConfig> ownCfg_;
  SharedConfig* cfg_;
  ClashEngineDeps deps_;
  EngineSlot engine_;
  std::mutex dependencyMu_;
  bool firewallToolsOk_ = false;

  // Guards connStats_ and connGeneration_ only; never held during a
  // controller request.
  std::mutex connMu_;
  mihomo::ConnectionSnapshot connStats_;
  // Moves on every reset, so a sample that was in flight meanwhile does not
  // write its stale snapshot back.
  uint64_t connGeneration_ = 0;

  // Built last: its steps use the members above.
  EngineStarter starter_;
};

// The version in the engine's "-v" output ("Mihomo Meta v1.19.2 linux …"
// gives "1.19.2"); "" when no field is a dotted number of three parts or more.
std::string parseMihomoVersion(const std::string& output);

}  // namespace korb
