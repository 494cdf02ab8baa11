// Crash recovery: every tick of the proxy watch checks that a wanted engine
// is alive and its firewall rules are in place; a dead engine loses its
// rules at once and is restarted through the apply pipeline with a growing
// back-off, a few times at most, and only with enough free memory.
#include "core/supervision/core_recovery.h"

#include "core/app/app.h"
#include "core/engine/left_out_nodes.h"
#include "core/engine/memory_budget.h"
#include "core/store/store.h"
#include "core/system/own_addresses.h"

namespace korb {

namespace {

constexpr const char* kLimitText = "；自动恢复已达 3 次上限，请检查内存或手动启动";
constexpr const char* kRefusedText = "；内核拒绝了当前配置，自动恢复已停止，请修改后重新应用";

// Whether the file the engine runs opens the LAN HTTP proxy to other hosts.
bool servesLanProxyToOthers(const std::shared_ptr<Kernel>& k) {
  auto* reporter = kernelAbility<RunningFileReporter>(k);
  if (!reporter) return false;
  const std::optional<HttpProxy> running = reporter->RunningHTTPProxy();
  return running && lanProxyOpenToOthers(*running);
}

}  // namespace

std::chrono::seconds recoveryBackoff(int attemptsBegun) {
  if (attemptsBegun <= 0) return std::chrono::seconds(15);
  if (attemptsBegun == 1) return std::chrono::seconds(30);
  return std::chrono::seconds(60);
}

int64_t recoveryMemoryNeededMB(int64_t totalMB) {
  if (totalMB <= 0) totalMB = 256;
  if (totalMB <= 160) return 32;
  if (totalMB <= 256) return 40;
  // The engine's 64 MiB budget plus 16, more than on larger routers.
  if (totalMB <= 320) return 80;
  return 64;
}

void CoreRecovery::healthy(MonoTime now) {
  down = false;
  if (!healthySince) healthySince = now;
  if (now - *healthySince >= kRecoveryHealthyReset) {
    MonoTime since = *healthySince;
    clear();
    healthySince = since;
  }
}

bool CoreRecovery::failed(MonoTime now, std::string why) {
  if (down) return false;
  down = true;
  healthySince.reset();
  reason = std::move(why);
  next = now + recoveryBackoff(attempts);
  return true;
}

bool CoreRecovery::beginAttempt(MonoTime now, int64_t freeMB, int64_t neededMB) {
  if (!down || exhausted()) return false;
  if (waiting(now)) return false;
  if (freeMB >= neededMB) {
    ++attempts;
    return true;
  }
  next = now + kRecoveryMemoryRecheck;
  return false;
}

std::string App::coreExitReason() {
  if (auto* reporter = kernelAbility<ExitReasonReporter>(kernel())) {
    std::string reason = reporter->LastExitReason();
    if (!reason.empty()) return reason;
  }
  if (std::string reason = engineStatus().reason; !reason.empty()) return reason;
  return "代理内核已退出";
}

void App::maintainProxy(MonoTime now, int64_t freeMemoryMB) {
  if (!proxyWanted_.load() || shuttingDown_.load()) return;
  // An apply, an engine switch or a health reload is at work: this tick
  // looks at nothing, not even a dead engine. While it looks, an apply
  // that comes waits for it instead of failing.
  ReloadingFlag flag(*this, ReloadingFlag::Use::Check);
  if (!flag.taken()) return;
  std::lock_guard lk(lifecycleMu_);
  if (!proxyWanted_.load() || shuttingDown_.load()) return;

  std::shared_ptr<Kernel> k = kernel();
  if (k->IsRunning()) {
    // An engine with health probes is called healthy by them, not by being
    // alive.
    if (!kernelAbility<RuntimeHealthChecker>(k)) recovery_.healthy(now);
    // The guard of the LAN proxy's exit goes back if something removed it
    // (a firewall reload, a flush by hand); it tells of that itself. Where
    // it cannot, the file that runs may not go on opening the LAN proxy to
    // other hosts: the engine restarts on what the apply makes of it now,
    // which leaves that proxy shut.
    if (Status guarded = proxy().EnsureLanGuard(); !guarded && servesLanProxyToOthers(k)) {
      if (!flag.promote()) return;
      KLOG("[Proxy] ⚠ 内网 HTTP 代理防护规则无法恢复，重新应用配置，内网 HTTP 代理不再对其他设备开放");
      if (auto applied = applyConfigLocked(); !applied) KLOG("[Proxy] 重新应用配置失败: %v", applied.error());
      return;
    }
    if (!proxy().IsEnabled()) {
      KLOG("[Proxy] 透明代理规则缺失，尝试重建");
      if (auto enabled = proxy().Enable(store().GetEnabledGroups()); !enabled) {
        KLOG("[Proxy] 重建失败: %v", enabled.error());
      }
    }
    return;
  }

  if (recovery_.failed(now, coreExitReason())) {
    runtimeHealth_.reset();
    proxy().Disable();
    setEngineStatus(kEngineFailed, recovery_.reason);
    KLOG("[Recovery] %s; 已撤销透明代理规则", recovery_.reason);
  }
  if (recovery_.exhausted()) {
    setEngineStatus(kEngineFailed, recovery_.reason + (recovery_.fileRefused ? kRefusedText : kLimitText));
    return;
  }
  const int64_t needed = recoveryMemoryNeededMB(budgetTotalMemMB(env()));
  if (recovery_.waiting(now)) return;

  if (recovery_.beginAttempt(now, freeMemoryMB, needed)) {
    // A restart takes as long as an apply: an apply that waits gives up.
    // A stop or a change on its way to the engine goes first; the attempt
    // is not counted then, and the next tick looks again.
    if (!flag.promote()) {
      --recovery_.attempts;
      return;
    }
    recovery_.memoryDeferred = false;
    KLOG("[Recovery] 第 %d/%d 次尝试重启 %s", recovery_.attempts, kRecoveryMaxAttempts,
         cfg().get()->ActiveEngineName());
    if (auto applied = applyConfigLocked(); !applied) {
      recovery_.down = false;
      recovery_.failed(now, applied.error().message());
      KLOG("[Recovery] 重启失败: %v", applied.error());
      if (applied.error().find<EngineRefusedFile>()) {
        recovery_.fileRefused = true;
        setEngineStatus(kEngineFailed, recovery_.reason + kRefusedText);
        KLOG("[Recovery] 内核拒绝了当前配置，不再自动重启");
      }
      return;
    }
    recovery_.healthy(now);
    KLOG("[Recovery] 内核已恢复；稳定运行 5 分钟后重置重试预算");
    return;
  }
  if (freeMemoryMB < needed && !recovery_.memoryDeferred) {
    recovery_.memoryDeferred = true;
    KLOG("[Recovery] 暂缓重启: 可用内存=%dMiB, 需至少=%dMiB", freeMemoryMB, needed);
    setEngineStatus(kEngineFailed,
                    strf("%s；可用内存不足 (%d/%dMiB)，等待恢复", recovery_.reason, freeMemoryMB, needed));
  }
}

bool App::StopProxy(Arrival arrived) {
  // The owner's word is ordered by arrival: a change that arrived before
  // this stop never starts the proxy after it, and what the owner left
  // pending before it is dropped. Recorded with the start's claim, so a
  // start either sees the stop or is cancelled by it, and the start in
  // progress (an apply's or a recovery restart's) ends between two engine
  // runs.
  const auto at = arrived.value_or(std::chrono::steady_clock::now());
  {
    std::lock_guard lk(startMu_);
    if (!ownerStoppedAt_ || at > *ownerStoppedAt_) ownerStoppedAt_ = at;
    ownerPendingArrival_.reset();
    proxyWanted_.store(false);
    ++startEpoch_;
    if (startCancel_) startCancel_->stop();
  }
  reloadGate_.clearPending();
  // While the stop works, no change that waits takes its turn: the stop
  // gets the lock as soon as the cancelled start lets go of it, not after
  // the starts of the changes queued behind that one.
  reloadGate_.beginStop();
  bool stopped = false;
  {
    std::lock_guard lk(lifecycleMu_);
    proxyWanted_.store(false);
    reloadGate_.clearPending();
    recovery_.clear();
    runtimeHealth_.reset();
    proxy().Disable();
    std::shared_ptr<Kernel> k = kernel();
    k->Stop();
    stopped = !k->IsRunning();
    setEngineStatus(stopped ? kEngineStopped : kEngineFailed, stopped ? "" : "代理内核未能停止");
    KLOG(stopped ? "[Proxy] 代理已停止" : "[Proxy] ⚠ 代理内核未能停止");
  }
  if (reloadGate_.endStop()) startPendingApply();
  return stopped;
}

}  // namespace korb
