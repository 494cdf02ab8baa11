#include "core/app/app.h"

#include <algorithm>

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

App::ReloadingFlag::ReloadingFlag(App& app, Use use, const StopSignal* cancel, Arrival arrived)
    : app_(app), arrival_(arrived.value_or(std::chrono::steady_clock::now())) {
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
    case Use::Queued:
      taken_ = app_.reloadGate_.takeWhenFree(arrival_ + app_.deps_.ownerApplyWait, cancel);
      break;
    case Use::Owner:
    case Use::OwnerFirst:
      ownersTurn(use, cancel);
      break;
  }
}

void App::ReloadingFlag::ownersTurn(Use use, const StopSignal* cancel) {
  ReloadGate& gate = app_.reloadGate_;
  const auto until = arrival_ + app_.deps_.ownerApplyWait;
  const auto reservation = use == Use::OwnerFirst ? gate.reserveNext() : ReloadGate::Reservation::Refused;
  if (reservation == ReloadGate::Reservation::Taken) {
    taken_ = true;
  } else if (reservation == ReloadGate::Reservation::Reserved) {
    // The next turn is this change's: only now is the start in its way
    // cancelled, and the change is made however long that start takes to
    // end, since nothing else would apply in its place.
    app_.cancelStartInProgress();
    taken_ = gate.takeReserved(std::max(until, std::chrono::steady_clock::now() + kHandOverWait));
  } else {
    taken_ = gate.takeWhenFree(until, cancel);
  }
  if (taken_ && app_.stoppedSince(arrival_)) {
    KLOG("[Reload] 此项更改早于此后的停止代理请求，未应用");
    taken_ = false;
    stoppedSince_ = true;
    if (gate.release()) app_.startPendingApply();
  }
}

App::ReloadingFlag::~ReloadingFlag() {
  if (taken_ && app_.reloadGate_.release()) app_.startPendingApply();
}

bool App::ReloadingFlag::promote() { return taken_ && app_.reloadGate_.promote(); }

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
    // The guard of the LAN proxy's exit goes only once no engine runs any
    // more: an engine that would not stop may still relay.
    if (StopProxy()) {
      std::lock_guard lk(lifecycleMu_);
      proxy().RemoveLanGuard();
    } else {
      KLOG("[Proxy] ⚠ 代理内核未能停止，保留内网 HTTP 代理防护规则");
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
