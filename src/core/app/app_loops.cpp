// The background loops of the service and the monthly geodata update.
#include <algorithm>
#include <ctime>
#include <system_error>

#include "core/app/app.h"
#include "core/app/loop_ticker.h"
#include "core/engine/memory_release.h"
#include "core/store/store.h"
#include "core/system/address_notices.h"
#include "core/system/own_addresses.h"

namespace korb {

namespace {

// A whole number of seconds the way Go prints a duration: "30s", "2m0s".
std::string durationText(std::chrono::seconds d) {
  auto s = d.count();
  if (s < 60) return strf("%ds", s);
  if (s < 3600) return strf("%dm%ds", s / 60, s % 60);
  return strf("%dh%dm%ds", s / 3600, (s % 3600) / 60, s % 60);
}

}  // namespace

void App::startLoops() {
  startLoop(&App::heartbeatLoop);
  startLoop(&App::trafficCollectLoop);
  startLoop(&App::ipRefreshLoop);
  startLoop(&App::transparentProxyWatchLoop);
  startLoop(&App::geoDataUpdateLoop);
  startLoop(&App::subscriptionLoop);
  startLoop(&App::relayRefusalWatchLoop);
}

void App::startLoop(void (App::*loop)()) {
  try {
    loops_.emplace_back([this, loop] { (this->*loop)(); });
  } catch (const std::system_error& e) {
    // Out of threads or memory: the service goes on without this loop.
    KLOG("⚠ 启动后台任务失败: %s", e.what());
  }
}

void App::tickLoop(std::chrono::nanoseconds interval, const std::function<void(MonoTime)>& work,
                   std::optional<MonoTime> start) {
  runTickLoop(*clock_, stop_, interval, deps_.loopPoll, work, start);
}

void App::heartbeatLoop() {
  if (deps_.subscriptions) {
    deps_.subscriptions->runDeviceReportLoop(*this, stop_);
  } else {
    stop_.wait();
  }
}

void App::subscriptionLoop() {
  if (deps_.subscriptions) {
    deps_.subscriptions->runSubscriptionRefreshLoop(*this, stop_);
  } else {
    stop_.wait();
  }
}

// ---- traffic collection ----

void App::trafficCollectLoop() {
  auto interval = lowEndDevice_ ? std::chrono::seconds(kLowEndTrafficInterval) : std::chrono::seconds(kTrafficInterval);
  // The interval counts from before the line that announces it, so the line
  // says when the first sample is due.
  const MonoTime start = clock_->monotonic();
  KLOG("[Telemetry] 流量采集间隔 %s (低端模式=%v)", durationText(interval), lowEndDevice_);
  tickLoop(
      interval, [this](MonoTime) { trafficCollectTick(); }, start);
}

void App::trafficCollectTick() {
  auto k = kernel();
  if (!k->IsRunning()) return;
  std::vector<NodeTraffic> sample = store().NewTrafficSample();
  k->FillTrafficStats(sample);
  traffic_.Record(sample);
  // An idle sample changes no counter: the store is left alone, so the
  // tenth sample finds nothing new to write.
  const bool moved =
      std::any_of(sample.begin(), sample.end(), [](const NodeTraffic& t) { return t.upload != 0 || t.download != 0; });
  if (moved) store().editUnsaved(Store::Unsaved::batched, [&](StoreEdit& e) { e.AccumulateNodeTraffic(sample); });
  // The counters reach data.json every tenth sample: flash wears out.
  if (++trafficSamples_ >= kSamplesPerSave) {
    trafficSamples_ = 0;
    if (auto saved = store().Save(); !saved) KLOG("[Telemetry] 保存流量数据失败: %v", saved.error());
    returnFreedMemory();
  }
}

// ---- member addresses ----

void App::ipRefreshLoop() {
  tickLoop(kIPRefreshInterval, [this](MonoTime now) { ipRefreshTick(now); });
}

void App::ipRefreshTick(MonoTime now) {
  if (!deps_.refreshMemberIPs || !kernel()->IsRunning()) return;
  if (lastIPReapply_ && now - *lastIPReapply_ < kIPReapplyHoldOff) return;
  if (!deps_.refreshMemberIPs(store())) return;
  KLOG("[IP刷新] 检测到 IP 变更，重新应用配置...");
  if (auto applied = applyConfig(); !applied) {
    if (!applied.error().find<ApplySkipped>()) KLOG("[IP刷新] 重新应用配置失败: %v", applied.error());
    return;
  }
  lastIPReapply_ = now;
}

// ---- proxy watch ----

void App::transparentProxyWatchLoop() {
  tickLoop(kProxyWatchInterval, [this](MonoTime now) { proxyWatchTick(now); });
}

void App::proxyWatchTick(MonoTime now) {
  int64_t freeMB = getAvailableMemoryMB(*deps_.env);
  maintainProxy(now, freeMB);
  maintainRuntimeHealth(now);
}

// ---- the LAN proxy's refusals of the router's addresses ----

void App::relayRefusalWatchLoop() {
  AddressNotices notices;
  RelayRefusalWatch{
      .wait = [&notices](const StopSignal& stop, std::chrono::milliseconds limit) { return notices.wait(stop, limit); },
      .inForce = [] { return refusedOwnAddresses().get(); },
      .current = [] { return listOwnAddresses(); },
      .reapply = [this] { return reapplyForOwnAddresses(); },
  }
      .run(stop_);
}

RelayRefusalWatch::Reapplied App::reapplyForOwnAddresses() {
  using Reapplied = RelayRefusalWatch::Reapplied;
  ReloadingFlag flag(*this, ReloadingFlag::Use::ReloadAfterCheck);
  if (!flag.taken()) return Reapplied::Busy;
  std::lock_guard lk(lifecycleMu_);
  // Looked at under the lock: a stop of the proxy between a look and the
  // apply would otherwise be undone by it.
  if (shuttingDown_.load() || !proxyWanted_.load() || !kernel()->IsRunning()) return Reapplied::Skipped;
  KLOG("[HTTP代理] 路由器地址变化，重新生成内网 HTTP 代理的拒绝规则并重启内核");
  recovery_.clear();
  if (auto applied = applyConfigLocked(); !applied) {
    // The owner's stop (or the service's) came during the restart: the
    // stop itself takes the engine and the rules down.
    if (applied.error().message() == kStartCancelled) {
      KLOG("[HTTP代理] 代理已停止，重新应用配置已取消");
      return Reapplied::Skipped;
    }
    KLOG("[HTTP代理] 重新应用配置失败: %v", applied.error());
    return Reapplied::Failed;
  }
  return Reapplied::Done;
}

// ---- geodata ----

void App::geoDataUpdateLoop() {
  tickLoop(kGeoDataInterval, [this](MonoTime) { geoDataTick(clock_->now()); });
}

void App::geoDataTick(WallTime now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  if (local.tm_mday == 1 && local.tm_hour == 3) tryUpdateGeoData();
}

void App::tryUpdateGeoData() {
  KLOG("[GeoUpdate] 开始检查 GeoData 更新...");
  setEngineStatus(kEngineUpdating, "更新 GeoData");
  auto k = kernel();
  // Shut-down ends the downloads at once instead of waiting for them.
  bool updated = deps_.geoData ? deps_.geoData->updateGeoData(CallContext::withTimeout(kGeoDataUpdateLimit, &stop_))
                               : k->UpdateGeoData();
  if (updated && proxyWanted_.load()) {
    KLOG("[GeoUpdate] GeoData 已更新，重新应用配置...");
    if (auto applied = applyConfig(); !applied && applied.error().find<ApplySkipped>()) {
      KLOG("[GeoUpdate] 代理已停止，新 GeoData 将在下次启动时使用");
      setEngineStatus(k->IsRunning() ? kEngineRunning : kEngineStopped, "");
    } else if (!applied) {
      KLOG("[GeoUpdate] 重新应用配置失败: %v", applied.error());
    } else {
      KLOG("[GeoUpdate] 配置已重新应用，代理内核已重启");
    }
    return;
  }
  setEngineStatus(k->IsRunning() ? kEngineRunning : kEngineStopped, "");
  if (!updated) KLOG("[GeoUpdate] GeoData 无需更新");
}

}  // namespace korb
