#include "core/app/app.h"

#include "core/engine/memory_release.h"
#include "core/store/store.h"

namespace korb {

App::App(AppDeps deps)
    : deps_(std::move(deps)),
      firewall_(deps_.proxy ? std::make_shared<RecordedFirewall>(deps_.proxy) : nullptr),
      clock_(&deps_.env->clock()),
      traffic_(*clock_, TrafficHistory::kMaxPoints),
      lowEndDevice_(deps_.sysInfo.IsLowEndDevice(*deps_.env)),
      kernel_(std::move(deps_.kernel)) {
  tuneAllocatorForSmallMemory();
}

App::~App() {
  // Normally stopServices has joined the loops already; a test that never
  // stopped must not leave threads behind.
  stop_.stop();
  std::lock_guard lk(loopsMu_);
  for (auto& t : loops_) {
    if (t.joinable()) t.join();
  }
}

std::unique_ptr<App> NewApp(AppDeps deps) { return std::make_unique<App>(std::move(deps)); }

std::shared_ptr<Kernel> App::kernel() const { return kernel_.get(); }

void App::setKernel(std::shared_ptr<Kernel> k) { kernel_.set(std::move(k)); }

App::ReloadingFlag::ReloadingFlag(App& app, Use use, const StopSignal* cancel, Arrival arrived) : app_(app) {
  switch (use) {
    case Use::Reload:
      taken_ = app_.reloadGate_.tryTake(ReloadGate::Holder::Reload);
      break;
    case Use::ReloadAfterCheck:
      taken_ = app_.reloadGate_.takeForReload(kReloadWaitForCheck);
      break;
    case Use::Check:
      taken_ = app_.reloadGate_.tryTake(ReloadGate::Holder::Check);
      break;
    case Use::Owner:
      taken_ = app_.reloadGate_.takeWhenFree(
          arrived.value_or(std::chrono::steady_clock::now()) + app_.deps_.ownerApplyWait, cancel);
      break;
  }
}

App::ReloadingFlag::~ReloadingFlag() {
  if (taken_ && app_.reloadGate_.release()) app_.startPendingApply();
}

void App::ReloadingFlag::promote() {
  if (taken_) app_.reloadGate_.promote();
}

void App::setEngineStatus(std::string status, std::string reason) {
  std::unique_lock lk(statusMu_);
  status_ = EngineStatus{std::move(status), std::move(reason)};
}

EngineStatus App::engineStatus() const {
  std::shared_lock lk(statusMu_);
  return status_;
}

std::optional<Policy> App::activePolicy() const {
  std::shared_lock lk(policyMu_);
  return activePolicy_;
}

void App::setActivePolicy(std::optional<Policy> p) {
  std::unique_lock lk(policyMu_);
  activePolicy_ = std::move(p);
}

void App::Run() { firstRun(true); }

void App::startServices() { firstRun(false); }

void App::firstRun(bool banner) {
  bool expected = false;
  if (!servicesStarted_.compare_exchange_strong(expected, true)) return;
  // Held for the whole first run: shut-down waits for it, so the run's last
  // lines reach the log before the log closes.
  std::lock_guard firstRun(firstRunMu_);
  // A stop that came before the first run leaves nothing to start, and
  // nothing of it may show after the service has said it ended.
  if (shuttingDown_.load()) return;
  if (banner) {
    KLOG("========== 启动流程 ==========");
    LogDeviceInfo(deps_.sysInfo);
  }
  running_.store(true);

  loadLocalPolicy();
  store().editUnsaved(Store::Unsaved::keptOnFailure,
                      [](StoreEdit& e) { e.EnsureDefaultGroup(e.data().activePolicyId); });
  bindDefaultNodeToGroups();
  if (auto saved = store().Save(); !saved) KLOG("⚠ 保存本地数据失败: %v", saved.error());

  if (auto applied = applyConfig(); !applied) KLOG("⚠ 应用配置失败: %v", applied.error());

  {
    std::lock_guard lk(loopsMu_);
    // Shut-down may have begun during the first apply; it has then already
    // gone past the loops, so none may start now.
    if (shuttingDown_.load()) return;
    startLoops();
  }
  returnFreedMemory();
  KLOG("========== 启动完成 ==========");
}

void App::stopServices() {
  std::call_once(stopOnce_, [this] {
    shuttingDown_.store(true);
    // An apply waiting for the watch's check gives up now.
    reloadGate_.shutdown();
    running_.store(false);
    if (deps_.sharing) deps_.sharing->Close();
    stop_.stop();
    StopProxy();
    // No engine runs any more: the guard of the LAN proxy's exit can go.
    {
      std::lock_guard lk(lifecycleMu_);
      proxy().RemoveLanGuard();
    }
    { std::lock_guard firstRunDone(firstRunMu_); }
    std::vector<std::thread> loops;
    {
      std::lock_guard lk(loopsMu_);
      loops.swap(loops_);
    }
    for (auto& t : loops) t.join();
    KLOG("所有服务已停止");
    if (deps_.logger) deps_.logger->Close();
  });
}

}  // namespace korb
