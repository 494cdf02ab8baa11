/*
 * Runs xray as a child process for the service. The constructor hands Xray's part of a start to
 * starter_ as a set of callbacks, and these work on engine_, the slot that stopping, the running
 * check and the exit reason also use. Work on the executable, its version and the geodata goes to
 * the provisioner. Preparing a start stops the old engine before it clears the traffic baseline,
 * which adapters built from the same deps share.
 */
#include "xray/xray_manager.h"

#include <vector>

#include "core/engine/internal_proxy.h"
#include "core/engine/memory_budget.h"
#include "provisioning/provisioning_service.h"
#include "xray/xray_config.h"
#include "xray/xray_refusal.h"
#include "xray/xray_traffic.h"

namespace korb {

XrayEngineDeps XrayEngineDeps::forEnv(EnvPtr env, std::shared_ptr<EngineGeoData> geodata,
                                      std::optional<DownloadSettings> downloads) {
  XrayEngineDeps deps;
  deps.provisioner = newXrayProvisioner(env, std::move(downloads), std::move(geodata));
  deps.traffic = std::make_shared<XrayTrafficBaseline>();
  // Moved last, because the provisioner above is still built from env.
  deps.env = std::move(env);
  return deps;
}

// The order of the members matters: cfg_ may point into ownCfg_, and startSteps reads deps_ and
// takes the address of engine_, so both must exist before starter_ is built.
XrayManager::XrayManager(SharedConfig* cfg, XrayEngineDeps deps)
    : ownCfg_(cfg ? nullptr : std::make_unique<SharedConfig>()),
      cfg_(cfg ? cfg : ownCfg_.get()),
      deps_(std::move(deps)),
      starter_(startSteps()) {}

// Read from the settings on each call, so a changed path takes effect at the next use without
// rebuilding the adapter.
std::string XrayManager::configuredBinPath() const {
  std::string bin = cfg_->get()->xray.binPath;
  return bin.empty() ? std::string(kXrayDefaultBinPath) : bin;
}

std::string XrayManager::binary() const { return deps_.env->fixed(configuredBinPath()); }

std::vector<std::string> XrayManager::engineEnvironment() const {
  std::vector<std::string> env = coreEnvironment(currentEnvironment(), budgetTotalMemMB(*deps_.env));
  // The geodata directory is ours whatever the service's own environment
  // says, and the child sees the variable exactly once.
  std::erase_if(env, [](const std::string& e) { return e.rfind("XRAY_LOCATION_ASSET=", 0) == 0; });
  env.push_back("XRAY_LOCATION_ASSET=" + deps_.env->fixed(kGeoDataDir));
  return env;
}

void XrayManager::FillTrafficStats(std::vector<NodeTraffic>& sample) {
  deps_.traffic->collect(deps_.env->commands(), binary(), sample);
}

bool XrayManager::IsRunning() { return engine_.isRunning(); }

void XrayManager::SetHTTPProxy(std::optional<HttpProxy> setting) { starter_.setHttpProxy(std::move(setting)); }

void XrayManager::SetLanGuard(bool stands) { starter_.setLanGuard(stands); }

// The callbacks capture this, so the adapter must stay at one address for as long as starter_
// holds them. They read paths from the settings when they run, while the two time limits are
// copied once, at construction.
EngineStartSteps XrayManager::startSteps() {
  EngineStartSteps s;
  s.words = {
      .logTag = "[Xray]",
      .processName = "Xray",
      .spawnFailed = "启动 xray 失败: %w",
      .runFailed = "xray 启动失败: %v\n%s",
      .geoSkipped = "[Xray] 已自动跳过本地不支持的 geo 分类: %v",
      .geoRetry = "[Xray] 检测到本地不支持的 geo 分类: %s，自动移除后重试 (第%d次)",
      .geoTooMany = "xray 启动失败: 重试次数过多",
      .geoTooManyWhy = "本地不支持的 geo 分类过多",
  };
  // Each category the engine names costs an attempt, even one named
  // before.
  s.geoRetries = {.limit = kMaxStartAttempts, .repeatEnds = false};
  s.env = deps_.env;
  s.slot = &engine_;
  s.readyTimeout = deps_.readyTimeout;
  s.refusalSearchLimit = deps_.refusalSearchLimit;
  s.prepare = [this](const CallContext& ctx) { return prepareStart(ctx); };
  s.stop = [this] { Stop(); };
  s.configFile = [this] { return deps_.env->fixed(cfg_->get()->xray.configPath); };
  s.binary = [this] { return binary(); };
  s.writeFile = [this](const EngineConfigInputs& in, WrittenEngineFile& out) {
    // This can also change the DNS port in the shared settings, since the build moves it off a
    // taken one. Replaced exits travel back through out.lostExits.
    return GenerateConfig(*deps_.env, *cfg_, in, &out.lostExits);
  };
  s.command = [this](const std::string& file, std::shared_ptr<LogTail> output) {
    return EngineCommand{binary(), {"run", "-config", file}, engineEnvironment(), std::move(output)};
  };
  s.readyAddress = [] { return internalProxyAddress(); };
  s.refusedItsFile = xrayRefusedItsFile;
  // The node is found from the engine's output and the node list alone; the written file's record
  // is not needed, so that parameter stays unnamed.
  s.refusedNode = [](std::string_view output, const std::vector<ProxyNode>& nodes, const WrittenEngineFile&) {
    return refusedXrayNode(output, nodes);
  };
  s.refetchGeoData = [this](std::string_view output, const CallContext& ctx) {
    return deps_.provisioner->refetchUnreadableGeoData(output, ctx);
  };
  return s;
}

Status XrayManager::prepareStart(const CallContext& ctx) {
  Stop();
  // The old engine is gone: its counters must not become the baseline of
  // the new one.
  deps_.traffic->reset();
  if (ctx.done()) return fail(kStartCancelled);
  if (auto st = deps_.provisioner->ensureXray(cfg_->get()->xray.binPath, ctx); !st) {
    // A cancelled or timed-out context can itself make the provisioner fail, so the start is then
    // reported as cancelled, not with the provisioner's error.
    return ctx.done() ? Status(fail(kStartCancelled)) : st;
  }
  return {};
}

Status XrayManager::StartWithRetry(const std::vector<ProxyNode>& nodes, const Policy* policy,
                                   const std::vector<DeviceGroup>& groups, const PolicyMap& policies,
                                   const std::vector<NodeGroup>& nodeGroups, const CallContext& ctx) {
  return starter_.start(nodes, policy, groups, policies, nodeGroups, ctx);
}

void XrayManager::Stop() { engine_.stop(); }

bool XrayManager::UpdateGeoData() {
  // No stop signal is passed on here, so the time limit is the only bound this context carries.
  return deps_.provisioner->updateGeoData(CallContext::withTimeout(kGeoUpdateLimit));
}

Status XrayManager::Upgrade(const StopSignal* cancel) {
  // Bounded by the download's own time-out plus the unpacking and trial runs.
  auto ctx = CallContext::withTimeout(kUpgradeLimit, cancel);
  // On failure the cached version is kept, and it is dropped only once the upgrade has succeeded.
  // The engine slot is not touched here, so this call neither stops nor restarts a running child.
  if (auto st = deps_.provisioner->upgrade(configuredBinPath(), ctx); !st) return st;
  deps_.provisioner->resetVersionCache();
  return {};
}

std::string XrayManager::Version() { return deps_.provisioner->versionCached(cfg_->get()->xray.binPath); }

std::string XrayManager::LastStartNotice() { return starter_.notice(); }

std::string XrayManager::LastExitReason() { return engine_.lastExitReason(); }

std::optional<HttpProxy> XrayManager::RunningHTTPProxy() {
  // Checked first so that the proxy setting of an engine that has since exited is not reported as
  // running.
  if (!IsRunning()) return std::nullopt;
  return starter_.runningHttpProxy();
}

}  // namespace korb
