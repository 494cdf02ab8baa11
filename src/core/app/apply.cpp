// The apply pipeline: the one road from the stored data to a running engine
// and firewall rules.

#include "base/files.h"
#include "core/app/app.h"
#include "core/app/apply_snapshot.h"
#include "core/policy/builtin_policies.h"
#include "core/store/record_fields.h"
#include "core/store/store.h"
#include "core/system/own_addresses.h"

namespace korb {

namespace {

// A custom policy as a Policy: the rules keep their stored order and are
// numbered from 1.
Policy policyFromCustom(const CustomPolicy& c, int32_t id) {
  Policy p;
  p.id = id;
  p.name = c.name + " (自定义)";
  p.rules.markSet();
  int32_t n = 0;
  for (const auto& r : c.rules) {
    PolicyRule pr;
    recordfields::copySharedFields(r, pr);
    pr.id = ++n;
    pr.policyId = c.id;
    p.rules.push_back(std::move(pr));
  }
  return p;
}

// The engine's executable by its configured path, or along the search path
// for a bare name.
bool engineBinaryPresent(const Env& env, const std::string& binPath) {
  if (binPath.empty()) return false;
  if (binPath.find('/') != std::string::npos) return isExecutableFile(env.fixed(binPath));
  return env.commands().lookPath(binPath).has_value();
}

}  // namespace

Status App::applyConfig(std::string* startNotice) {
  ReloadingFlag flag(*this, ReloadingFlag::Use::ReloadAfterCheck);
  if (!flag.taken()) return fail(leavePending(std::nullopt));
  std::lock_guard lk(lifecycleMu_);
  if (shuttingDown_.load()) return fail(kServiceStoppingText);
  if (!proxyWanted_.load()) return fail(Error(kProxyStoppedText).withDetail(ApplySkipped{}));
  recovery_.clear();
  return applyConfigLocked(startNotice);
}

Status App::applyConfigWhenFree(const StopSignal* cancel, std::string* startNotice, Arrival arrived) {
  ReloadingFlag flag(*this, ReloadingFlag::Use::Owner, cancel, arrived);
  if (!flag.taken()) {
    if (shuttingDown_.load() || flag.stoppedSince()) return fail(noTurn(flag));
    return fail(leavePending(flag.arrival()));
  }
  return applyConfig(flag, startNotice);
}

Status App::applyServiceConfigWhenFree(const StopSignal* cancel) {
  ReloadingFlag flag(*this, ReloadingFlag::Use::Queued, cancel);
  if (!flag.taken()) {
    if (shuttingDown_.load()) return fail(kServiceStoppingText);
    return fail(leavePending(std::nullopt));
  }
  return applyIfWanted(flag);
}

Status App::applyIfWanted(const ReloadingFlag&) {
  std::lock_guard lk(lifecycleMu_);
  if (shuttingDown_.load()) return fail(kServiceStoppingText);
  // Looked at under the lock: a stop that came while this apply waited for
  // its turn is not undone by it.
  if (!proxyWanted_.load()) return fail(Error(kProxyStoppedText).withDetail(ApplySkipped{}));
  recovery_.clear();
  return applyConfigLocked();
}

Status App::applyConfig(const ReloadingFlag& held, std::string* startNotice) {
  std::lock_guard lk(lifecycleMu_);
  if (shuttingDown_.load()) return fail(kServiceStoppingText);
  recovery_.clear();
  return applyConfigLocked(startNotice, held.arrival());
}

Error App::noTurn(const ReloadingFlag& turn) const {
  if (shuttingDown_.load()) return Error(kServiceStoppingText);
  if (turn.stoppedSince()) return Error(kStoppedSinceText).withDetail(ApplyTurnedAway{});
  return Error(kBusyUnchanged).withDetail(ApplyTurnedAway{});
}

bool App::stoppedSince(std::chrono::steady_clock::time_point arrival) {
  std::lock_guard lk(startMu_);
  return ownerStoppedAt_ && arrival <= *ownerStoppedAt_;
}

Result<uint64_t> App::claimStart(Arrival owner) {
  std::lock_guard lk(startMu_);
  if (owner) {
    // The owner's latest word wins: a change that arrived before the stop
    // does not undo it, whenever its turn came.
    if (ownerStoppedAt_ && *owner <= *ownerStoppedAt_) {
      return fail(Error(kStoppedSinceText).withDetail(ApplyTurnedAway{}));
    }
    proxyWanted_.store(true);
  } else if (!proxyWanted_.load()) {
    return fail(Error(kProxyStoppedText).withDetail(ApplySkipped{}));
  }
  // Read with the checks above: a stop after this point moves the epoch on
  // and so cancels this start, one before it was seen by them.
  return startEpoch_;
}

Error App::leavePending(Arrival byOwner) {
  KLOG("[Reload] 已有 reload 在执行，本次应用将在其完成后进行");
  if (byOwner) {
    std::lock_guard lk(startMu_);
    if (!ownerPendingArrival_ || *byOwner > *ownerPendingArrival_) ownerPendingArrival_ = *byOwner;
  }
  if (reloadGate_.leavePending()) startPendingApply();
  return Error(kApplyQueued).withDetail(ApplyTurnedAway{});
}

void App::startPendingApply() {
  applyThread_.post([this] { applyPending(); });
}

// What an apply turned away would have done, once the one in its way has
// ended. A flag still held means its holder starts this again when it lets
// go; a stop of the proxy since then leaves nothing pending, and what the
// service alone left pending does not start a proxy the owner stopped.
void App::applyPending() {
  ReloadingFlag flag(*this, ReloadingFlag::Use::ReloadAfterCheck);
  if (!flag.taken()) return;
  std::lock_guard lk(lifecycleMu_);
  if (shuttingDown_.load() || stop_.stopped() || !reloadGate_.pending()) return;
  Arrival byOwner;
  {
    std::lock_guard start(startMu_);
    byOwner = std::exchange(ownerPendingArrival_, std::nullopt);
  }
  if (byOwner && stoppedSince(*byOwner)) byOwner.reset();
  if (!byOwner && !proxyWanted_.load()) {
    reloadGate_.clearPending();
    KLOG("[Reload] 代理已停止，此前等待的配置不再应用");
    return;
  }
  KLOG("[Reload] 应用此前等待的配置");
  recovery_.clear();
  if (auto applied = applyConfigLocked(nullptr, byOwner); !applied) KLOG("[Reload] 应用配置失败: %v", applied.error());
}

App::GlobalPolicy App::chooseGlobalPolicy(const ApplySnapshot& snap) const {
  if (snap.useCustomPolicy) {
    if (const CustomPolicy* custom = snap.customPolicy(snap.activeCustomPolicyId)) {
      return {policyFromCustom(*custom, custom->id), true};
    }
  }
  if (auto active = activePolicy()) return {*active, false};
  KLOG("⚠ 无策略，使用空规则配置");
  Policy empty;
  empty.name = "空策略";
  return {empty, false};
}

PolicyMap App::buildPoliciesMap(const GlobalPolicy& global, const std::vector<DeviceGroup>& groups,
                                const ApplySnapshot& snap) const {
  // Nothing to cache here: the store keeps every built-in policy in its
  // cache from the moment it is made or loaded.
  PolicyMap m;
  m[globalPolicyKey(global.policy, global.custom)] = global.policy;
  for (const auto& g : groups) {
    int32_t id = g.policyId;
    if (id == 0 || m.contains(id)) continue;
    if (id > 0) {
      auto builtIn = BuiltInPolicy(id);
      if (!builtIn) {
        KLOG("[策略] 未知内置策略 ID=%d，该组将使用全局策略", id);
        continue;
      }
      m[id] = std::move(*builtIn);
    } else if (const CustomPolicy* custom = snap.customPolicy(-id)) {
      m[id] = policyFromCustom(*custom, id);
    }
  }
  return m;
}

Status App::applyConfigLocked(std::string* startNotice, Arrival owner) {
  Result<uint64_t> began = claimStart(owner);
  if (!began) return fail(began.error());
  return applyThread_.run([this, startNotice, epoch = *began] { return applyLocked(startNotice, epoch); });
}

void App::cancelStartInProgress() {
  std::lock_guard lk(startMu_);
  ++startEpoch_;
  if (startCancel_) startCancel_->stop();
}

namespace {

// The start of one apply, as the owner's stop or change can cancel it: the
// signal fires with the service's shut-down, with a cancel while the start
// runs, and at once when a cancel came since the apply began or a stop or
// reserved change already waits for the engine (contended).
class CancellableStart {
 public:
  CancellableStart(const StopSignal& shutdown, std::mutex& mu, StopSignal*& current, const uint64_t& epoch,
                   uint64_t began, bool contended)
      : link_(shutdown, signal_), mu_(mu), current_(current) {
    std::lock_guard lk(mu_);
    current_ = &signal_;
    if (epoch != began || contended) signal_.stop();
  }
  ~CancellableStart() {
    std::lock_guard lk(mu_);
    current_ = nullptr;
  }
  CancellableStart(const CancellableStart&) = delete;
  CancellableStart& operator=(const CancellableStart&) = delete;
  const StopSignal& signal() const { return signal_; }
  bool cancelled() const { return signal_.stopped(); }

 private:
  StopSignal signal_;
  StopLink link_;
  std::mutex& mu_;
  StopSignal*& current_;
};

}  // namespace

Status App::applyLocked(std::string* startNotice, uint64_t began) {
  runtimeHealth_.reset();
  std::shared_ptr<Kernel> k = kernel();

  // Whatever an apply turned away meant to apply is in what this one reads.
  reloadGate_.clearPending();
  ApplySnapshot snap = takeApplySnapshot(store());
  Result<ExpandedOutbounds> expanded =
      deps_.subscriptions
          ? deps_.subscriptions->expandOutbounds(std::move(snap.nodes), std::move(snap.groups),
                                                 std::move(snap.nodeGroups), snap.sources, snap.idFloor)
          : ExpandedOutbounds{std::move(snap.nodes), std::move(snap.groups), std::move(snap.nodeGroups)};
  // The expansion has what it needs of them.
  snap.sources = {};
  if (!expanded) {
    setEngineStatus(kEngineFailed, expanded.error().message());
    return fail(expanded.error());
  }
  const auto& [nodes, groups, nodeGroups] = *expanded;

  GlobalPolicy global = chooseGlobalPolicy(snap);

  if (nodes.empty()) {
    KLOG("⚠ 没有配置代理节点，跳过启动代理内核");
    proxyWanted_.store(false);
    proxy().Disable();
    k->Stop();
    setEngineStatus(kEngineStopped, "无代理节点");
    return {};
  }

  setEngineStatus(kEngineStarting, "");
  PolicyMap policies = buildPoliciesMap(global, groups, snap);
  // The engine stays the same for the whole apply: switches wait for the
  // lifecycle lock this apply's caller holds.
  const std::shared_ptr<const Config> settings = cfg().get();
  const std::string engineName = settings->ActiveEngineName();
  if (!engineBinaryPresent(env(), settings->ActiveBinPath())) setEngineStatus(kEngineUpdating, "安装 " + engineName);

  // The kernel's guard stands before any engine starts. Where it cannot, a
  // LAN proxy that other hosts reach stays shut, and the engine serves
  // every device all the same.
  std::optional<HttpProxy> lanProxy;
  if (snap.httpProxy.enabled) lanProxy = snap.httpProxy;
  std::string guardNotice;
  const Status guarded = proxy().EnsureLanGuard();
  if (!guarded && lanProxy && lanProxyOpenToOthers(*lanProxy)) {
    guardNotice = strf("%s (%s)", kLanProxyUnguarded, guarded.error().message());
    KLOG("[HTTP代理] ⚠ %s", guardNotice);
    lanProxy.reset();
  }
  k->SetHTTPProxy(lanProxy);
  k->SetLanGuard(guarded.has_value());
  k->Stop();
  // Shut-down cuts a start short (the service manager may kill a service
  // that takes long to stop, and the rules must not outlive it), and so do
  // the owner's stop and the owner's changes that replace what it starts.
  const CancellableStart start(stop_, startMu_, startCancel_, startEpoch_, began, reloadGate_.contended());
  const CallContext ctx = CallContext::withTimeout(kEngineStartLimit, &start.signal());
  Status started = k->StartWithRetry(nodes, &global.policy, groups, policies, nodeGroups, ctx);
  if (shuttingDown_.load() || !proxyWanted_.load()) {
    // A start cut short by a stop: the stop removes the rules itself once
    // this apply lets go of the lifecycle lock, so they are removed once.
    // Until then the old rules lead to a dead port, never direct.
    k->Stop();
    return fail(kStartCancelled);
  }
  if (!started && start.cancelled()) {
    // The owner's change that cancelled it applies next.
    proxy().Disable();
    k->Stop();
    setEngineStatus(kEngineFailed, kStartCancelled);
    return fail(kStartCancelled);
  }
  if (!started) {
    proxy().Disable();
    k->Stop();
    setEngineStatus(kEngineFailed, started.error().message());
    return fail(errorf("启动 %s 失败: %w", engineName, started.error()));
  }
  if (auto enabled = proxy().Enable(groups); !enabled) {
    proxy().Disable();
    k->Stop();
    setEngineStatus(kEngineFailed, "透明代理启用失败: " + enabled.error().message());
    return fail(errorf("启用透明代理失败: %w", enabled.error()));
  }
  // A running engine that could not honour every exit says so in the status
  // as well as in its log.
  std::string notice = std::move(guardNotice);
  if (auto* reporter = dynamic_cast<StartNoticeReporter*>(k.get())) {
    std::string engineNotice = reporter->LastStartNotice();
    if (!engineNotice.empty()) notice += (notice.empty() ? "" : "；") + engineNotice;
  }
  setEngineStatus(kEngineRunning, notice);
  if (startNotice) *startNotice = std::move(notice);
  KLOG("✓ 配置已应用: %d个节点, 策略=%s, %d个设备组", nodes.size(), global.policy.name, groups.size());
  return {};
}

void App::loadLocalPolicy() {
  int32_t id = store().GetActivePolicyID();
  auto policy = id >= 1 ? BuiltInPolicy(id) : std::nullopt;
  if (!policy) {
    id = 1;
    store().editUnsaved(Store::Unsaved::keptOnFailure, [&](StoreEdit& e) { e.SetActivePolicyID(id); });
    policy = BuiltInPolicy(id);
  }
  setActivePolicy(policy);
  KLOG("[策略] 使用内置策略: %s (ID=%d)", policy->name, policy->id);
}

void App::bindDefaultNodeToGroups() {
  auto node = store().GetDefaultNode();
  if (!node || node->outboundTag.empty()) return;
  for (const auto& g : store().GetGroups()) {
    if (!g.outboundTag.empty() || g.nodeGroupId != 0 || g.subSourceId != 0) continue;
    store().editUnsaved(Store::Unsaved::keptOnFailure, [&](StoreEdit& e) {
      e.UpdateGroup(g.id, [&](DeviceGroup& group) { group.outboundTag = node->outboundTag; });
    });
    KLOG("[初始化] 设备组「%s」绑定默认出口节点: %s", g.name, node->outboundTag);
  }
}

}  // namespace korb
