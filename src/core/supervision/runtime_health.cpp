// Runtime health: a live engine whose DNS or HTTPS stopped working is shown
// as failed and, when the internet itself answers, reloaded in place. The
// probe runs on the watch task with no lock held; whoever clears the record
// meanwhile (an apply, a stop, a crash) cancels it and its result is dropped.
#include "core/supervision/runtime_health.h"

#include "core/app/app.h"

namespace korb {

std::shared_ptr<RuntimeHealthCheck> App::beginRuntimeHealthCheck(MonoTime now) {
  // An apply, a switch or a stop at work: no check and no healthy mark on
  // this tick.
  std::unique_lock lk(lifecycleMu_, std::try_to_lock);
  if (!lk.owns_lock()) return nullptr;
  std::shared_ptr<Kernel> k = kernel();
  auto* checker = kernelAbility<RuntimeHealthChecker>(k);
  if (!checker || reloading() || shuttingDown_.load() || !proxyWanted_.load() || !k->IsRunning()) return nullptr;

  RuntimeHealth& h = runtimeHealth_;
  if (!h.next) {
    h.next = now + kHealthFirstCheckDelay;
    return nullptr;
  }
  if (now < *h.next) {
    // Between checks an engine that passed its last one counts as healthy
    // for crash recovery.
    if (h.lastHealthy) recovery_.healthy(now);
    return nullptr;
  }
  if (h.check) return nullptr;
  h.next = now + kHealthCheckInterval;
  h.check = std::make_shared<RuntimeHealthCheck>(std::move(k), checker, kHealthCheckTimeout);
  return h.check;
}

void App::maintainRuntimeHealth(MonoTime now) {
  std::shared_ptr<RuntimeHealthCheck> check = beginRuntimeHealthCheck(now);
  if (!check) return;
  const RuntimeHealthResult result = check->checker().CheckRuntimeHealth(check->ctx());
  check->cancel();

  std::lock_guard lk(lifecycleMu_);
  RuntimeHealth& h = runtimeHealth_;
  if (h.check != check) return;  // the record was cleared during the probe
  h.check.reset();
  if (reloading() || shuttingDown_.load() || !proxyWanted_.load()) return;
  if (!kernel()->IsRunning()) return;

  if (result.healthy()) {
    if (!h.lastHealthy) KLOG("[Health] DNS与代理HTTPS验证通过");
    h.lastHealthy = true;
    h.failures = 0;
    if (!h.goodSince) h.goodSince = now;
    if (now - *h.goodSince >= kHealthGoodRenewal) h.attempts = 0;
    recovery_.healthy(now);
    setEngineStatus(kEngineRunning, "");
    return;
  }

  h.lastHealthy = false;
  h.goodSince.reset();
  ++h.failures;
  const std::string reason = result.reason();
  setEngineStatus(kEngineFailed, reason + "；正在检查网络，保留现有代理策略");
  KLOG("[Health] %s，连续失败%d次，WAN对照可用=%t", reason, h.failures, result.wan);
  // Without a working internet a reload would not help.
  if (!result.wan || h.failures < kHealthFailuresBeforeReload) return;
  if (h.attempts >= kHealthMaxReloads) {
    setEngineStatus(kEngineFailed, reason + "；自动恢复已达3次上限，请检查节点或网络");
    return;
  }
  // lifecycleMu is held already, so the flag is only tried: it is never
  // waited for, which keeps this reverse order free of deadlock. A busy
  // flag leaves failures at 3 and the next failed check tries again.
  ReloadingFlag flag(*this);
  if (!flag.taken()) return;
  ++h.attempts;
  h.failures = 0;
  h.next = now + h.attempts * kHealthCheckInterval;

  // Shut-down ends the reload early rather than wait for it under the lock.
  const CallContext ctx = CallContext::withTimeout(kHealthReloadTimeout, &stop_);
  if (auto reloaded = check->checker().ReloadRuntime(ctx); !reloaded) {
    KLOG("[Health] 第%d/%d次原配置重载失败", h.attempts, kHealthMaxReloads);
    setEngineStatus(kEngineFailed, reason + "；原配置重载失败，等待下一次检查");
    return;
  }
  KLOG("[Health] 第%d/%d次原配置重载完成，等待实际连通性验证", h.attempts, kHealthMaxReloads);
  setEngineStatus(kEngineStarting, "已重载原配置，等待DNS及代理HTTPS验证");
}

}  // namespace korb
