#include "xray/xray_manager.h"

#include <algorithm>

#include "base/command.h"
#include "core/engine/engine_memory.h"
#include "core/engine/internal_proxy.h"
#include "core/engine/left_out_nodes.h"
#include "core/engine/memory_budget.h"
#include "core/policy/geo_filter.h"
#include "core/system/logger.h"
#include "provisioning/provisioning_service.h"
#include "xray/xray_config.h"
#include "xray/xray_exits.h"
#include "xray/xray_refusal.h"
#include "xray/xray_traffic.h"

namespace korb {

XrayEngineDeps XrayEngineDeps::forEnv(EnvPtr env, std::shared_ptr<EngineGeoData> geodata,
                                      std::optional<DownloadSettings> downloads) {
  XrayEngineDeps deps;
  deps.provisioner = newXrayProvisioner(env, std::move(downloads), std::move(geodata));
  deps.traffic = std::make_shared<XrayTrafficBaseline>();
  deps.env = std::move(env);
  return deps;
}

XrayManager::XrayManager(SharedConfig* cfg, XrayEngineDeps deps)
    : ownCfg_(cfg ? nullptr : std::make_unique<SharedConfig>()),
      cfg_(cfg ? cfg : ownCfg_.get()),
      deps_(std::move(deps)) {}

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

void XrayManager::SetHTTPProxy(std::optional<HttpProxy> setting) { httpProxy_.set(std::move(setting)); }

Status XrayManager::StartWithRetry(const std::vector<ProxyNode>& nodes, const Policy* policy,
                                   const std::vector<DeviceGroup>& groups, const PolicyMap& policies,
                                   const std::vector<NodeGroup>& nodeGroups, const CallContext& ctx) {
  Stop();
  // The old engine is gone: its counters must not become the baseline of
  // the new one.
  deps_.traffic->reset();
  if (ctx.done()) return fail(kStartCancelled);
  if (auto st = deps_.provisioner->ensureXray(cfg_->get()->xray.binPath, ctx); !st) {
    return ctx.done() ? Status(fail(kStartCancelled)) : st;
  }

  const std::optional<HttpProxy> httpProxy = httpProxy_.get();
  runningHttpProxy_.set(std::nullopt);
  const std::string configFile = deps_.env->fixed(cfg_->get()->xray.configPath);
  // What starts before a restart, or before an engine switch, learnt.
  refused_.open(refusedNodesPathOf(configFile));
  lastRun_.open(configFile);

  GeoSkipSet skip;
  LeftOutNodes leftOut;
  refused_.leaveOutKnown("[Xray]", engineIdentity(binary()), nodes, leftOut);
  // Set at the first node the engine names in this start.
  std::optional<std::chrono::steady_clock::time_point> searchEnd;
  int retries = 0;
  bool geoRefetched = false;
  while (retries < kMaxStartAttempts) {
    if (ctx.done()) return fail(kStartCancelled);
    const AttemptPolicies attempt(policy, policies, skip);
    std::vector<std::string> lostExits;
    if (auto st = GenerateConfig(
            *deps_.env, *cfg_,
            XrayConfigInputs{nodes, attempt.global(), groups, attempt.map(), nodeGroups, httpProxy, &leftOut},
            &lostExits);
        !st) {
      return st;
    }
    startNotice_.set(startNoticeText(lostExitsText(lostExits), leftOut));

    auto output = std::make_shared<LogTail>();
    auto started = runEngine(configFile, output, ctx);
    if (!started) return fail(started.error());
    const Status& ready = started->ready;
    if (ready) {
      KLOG("[Xray] 已启动并完成配置加载, PID=%d", started->pid);
      if (!skip.empty()) KLOG("[Xray] 已自动跳过本地不支持的 geo 分类: %v", skip);
      lastRun_.keep(configFile, httpProxy);
      runningHttpProxy_.set(httpProxy);
      return {};
    }

    Stop();
    if (ctx.done()) return fail(kStartCancelled);
    std::string captured = output->String();
    Error failed = errorf("xray 启动失败: %v\n%s", ready.error(), captured);
    std::string missing = extractInvalidGeoName(captured);
    if (missing.empty()) {
      // A geodata file the engine could not read is fetched again, once.
      if (!geoRefetched && deps_.provisioner->refetchUnreadableGeoData(captured, ctx)) {
        geoRefetched = true;
        continue;
      }
      // One node's outbound the engine could not build costs that node,
      // not the engine, and no later start pays for it again. Only a
      // refusal counts: whatever else ended the run, its output is no
      // verdict on a node.
      auto refused = started->refused ? refusedXrayNode(captured, nodes) : std::nullopt;
      if (refused && !leftOut.has(nodes[refused->place].outboundTag)) {
        const auto now = std::chrono::steady_clock::now();
        if (!searchEnd) searchEnd = now + deps_.refusalSearchLimit;
        refused_.remember(nodes[refused->place], refused->reason);
        leftOut.add("[Xray]", nodes[refused->place], std::move(refused->reason));
        if (now < *searchEnd) continue;
        return startLastRun(std::move(failed), strf("内核拒绝的节点过多，本次启动未能全部排除；%s", leftOut.text()),
                            false, ctx);
      }
      return startLastRun(std::move(failed), attemptFailureText(*started, captured), started->refused, ctx);
    }
    ++retries;
    KLOG("[Xray] 检测到本地不支持的 geo 分类: %s，自动移除后重试 (第%d次)", missing, retries);
    skip.insert(missing);
  }
  return startLastRun(Error("xray 启动失败: 重试次数过多"), "本地不支持的 geo 分类过多", true, ctx);
}

Result<EngineAttempt> XrayManager::runEngine(const std::string& configFile, std::shared_ptr<LogTail> output,
                                             const CallContext& ctx) {
  EngineCommand cmd{binary(), {"run", "-config", configFile}, engineEnvironment(), output};
  auto started = startEngineProcess(*deps_.env, std::move(cmd), "Xray");
  if (!started) return fail(errorf("启动 xray 失败: %w", started.error()));
  std::shared_ptr<EngineProcess> proc = *started;
  engine_.set(proc);
  // The wait is cut short by shut-down, and never outlasts the caller's
  // deadline.
  Status ready = waitForProcessTCPReady(proc->done(), internalProxyAddress(),
                                        std::min(deps_.readyTimeout, ctx.remaining()), ctx.cancel);
  EngineAttempt attempt{static_cast<int64_t>(proc->pid()), std::move(ready)};
  if (!attempt.ready) {
    // Known once the wait saw the exit: the waiter records it first.
    attempt.exitStatus = proc->exitStatus();
    attempt.refused = xrayRefusedItsFile(attempt.exitStatus, output->String());
  }
  return attempt;
}

Status XrayManager::startLastRun(Error failed, std::string why, bool refusedFile, const CallContext& ctx) {
  const std::string last = lastRun_.path();
  if (!last.empty() && !ctx.done()) {
    KLOG("[Xray] 新配置未能启动 (%s)，改用上次成功启动的配置", why);
    auto output = std::make_shared<LogTail>();
    auto started = runEngine(last, output, ctx);
    if (started && started->ready) {
      KLOG("[Xray] 已按上次成功启动的配置运行, PID=%d", started->pid);
      startNotice_.set(lastRunNoticeText(why));
      runningHttpProxy_.set(lastRun_.httpProxy());
      if (auto restored = lastRun_.restore(deps_.env->fixed(cfg_->get()->xray.configPath)); !restored) {
        KLOG("[Xray] ⚠ 无法恢复上次成功启动的配置文件: %v", restored.error());
      }
      return {};
    }
    Stop();
    KLOG("[Xray] 上次成功启动的配置也未能启动: %s",
         started ? attemptFailureText(*started, output->String()) : started.error().message());
    // Nothing would run only when the engine refused this file too; killed
    // or given up on, it may run at the next attempt.
    refusedFile = refusedFile && started && started->refused;
  }
  if (ctx.done()) return fail(kStartCancelled);
  if (refusedFile) return fail(std::move(failed).withDetail(EngineRefusedFile{}));
  return fail(std::move(failed));
}

void XrayManager::Stop() { engine_.stop(); }

bool XrayManager::UpdateGeoData() {
  return deps_.provisioner->updateGeoData(CallContext::withTimeout(kGeoUpdateLimit));
}

Status XrayManager::Upgrade(const StopSignal* cancel) {
  // Bounded by the download's own time-out plus the unpacking and trial runs.
  auto ctx = CallContext::withTimeout(kUpgradeLimit, cancel);
  if (auto st = deps_.provisioner->upgrade(configuredBinPath(), ctx); !st) return st;
  deps_.provisioner->resetVersionCache();
  return {};
}

std::string XrayManager::Version() { return deps_.provisioner->versionCached(cfg_->get()->xray.binPath); }

std::string XrayManager::LastStartNotice() { return startNotice_.get(); }

std::string XrayManager::LastExitReason() { return engine_.lastExitReason(); }

std::optional<HttpProxy> XrayManager::RunningHTTPProxy() {
  if (!IsRunning()) return std::nullopt;
  return lanProxyOfFile(runningHttpProxy_.get());
}

}  // namespace korb
