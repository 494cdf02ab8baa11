// Switching the proxy engine and the active built-in policy, and the two
// status answers of the web API.
#include <algorithm>

#include "core/app/app.h"
#include "core/engine/engine_registry.h"
#include "core/engine/engine_runtime.h"
#include "core/policy/builtin_policies.h"
#include "core/store/store.h"

namespace korb {

namespace {

int64_t totalMemoryMB(const Env& env) {
  auto total = readTotalMemMB(env);
  return total && *total > 0 ? *total : 256;
}

}  // namespace

Status App::SwitchEngine(const std::string& engine, bool install, const StopSignal* cancel, std::string* startNotice,
                         Arrival arrived) {
  const std::string id = normalizeEngineID(engine);
  // A switch to an engine that is not there, and not to be installed, is
  // refused before it waits for anything, and cancels nothing.
  const bool installed = !engines().resolveInstalledBinary(cfg().get().get(), id).empty();
  if (!installed && !install) return fail(engineMissingError(id));
  // A start of the engine being left would only be stopped again: a switch
  // sure to happen (another engine, already there) takes the next turn and
  // cancels that start; one that must install first waits for its turn.
  const bool replaces = installed && id != cfg().get()->ActiveEngine();
  ReloadingFlag flag(*this, replaces ? ReloadingFlag::Use::OwnerFirst : ReloadingFlag::Use::Owner, cancel, arrived);
  if (!flag.taken()) return fail(noTurn(flag));
  std::lock_guard lk(lifecycleMu_);  // released before the flag on every way out
  if (shuttingDown_.load()) return fail(kServiceStoppingText);

  SharedConfig& settings = cfg();
  const std::shared_ptr<const Config> before = settings.get();
  const std::string name = engineDisplayName(id);
  const std::string oldEngine = before->ActiveEngine();
  const std::string oldName = before->ActiveEngineName();

  if (engines().resolveInstalledBinary(before.get(), id).empty()) {
    if (!install) return fail(engineMissingError(id));
    setEngineStatus(kEngineUpdating, "安装 " + name);
    if (auto installed = installEngine(engines(), &settings, id); !installed) {
      setEngineStatus(kEngineFailed, installed.error().message());
      return installed;
    }
  }
  const bool pathsChanged = syncInstalledEngineBinPaths(engines(), &settings);

  if (id == oldEngine) {
    // Choosing the running engine only pins it; nothing restarts.
    if (!before->proxyEnginePinned || pathsChanged) {
      auto pinned = settings.update([](Config& w) { w.proxyEnginePinned = true; });
      if (auto saved = SaveConfig(*pinned, configPath()); !saved) return saved;
    }
    return {};
  }

  const std::string oldProxyEngine = before->proxyEngine;
  const bool oldPinned = before->proxyEnginePinned;
  auto chosen = settings.update([&](Config& w) {
    w.proxyEngine = id;
    w.proxyEnginePinned = true;
  });
  if (auto saved = SaveConfig(*chosen, configPath()); !saved) {
    settings.update([&](Config& w) {
      w.proxyEngine = oldProxyEngine;
      w.proxyEnginePinned = oldPinned;
    });
    return saved;
  }

  proxy().Disable();
  kernel()->Stop();
  setKernel(NewKernel(engines(), &settings));

  recovery_.clear();
  // A failed start leaves the switch done: the new engine stays chosen and
  // the status says why it does not run.
  if (auto applied = applyConfigLocked(startNotice, flag.arrival()); !applied) return applied;
  KLOG("[内核] 已从 %s 切换到 %s", oldName, name);
  return {};
}

Status App::SwitchPolicy(int32_t id, const StopSignal* cancel, std::string* startNotice, Arrival arrived) {
  auto policy = BuiltInPolicy(id);
  if (!policy) return fail(strf("未知内置策略 ID=%d", id));
  // Chosen only once the apply is this choice's: no other apply comes
  // between, and one that does not come leaves the choice as it was.
  ReloadingFlag flag(*this, ReloadingFlag::Use::Owner, cancel, arrived);
  if (!flag.taken()) return fail(noTurn(flag));
  // A choice that cannot be kept is not made: after a restart the service
  // would route by the old one while the page showed the new.
  Status saved = store().update([&](StoreEdit& e) -> Status {
    e.SetCachedPolicy(*policy);
    e.SetActivePolicyID(id);
    return {};
  });
  if (!saved) {
    KLOG("[策略] 保存策略选择失败: %v", saved.error());
    return saved;
  }
  setActivePolicy(*policy);
  KLOG("✓ 策略切换: %s (ID=%d)", policy->name, policy->id);
  return applyConfig(flag, startNotice);
}

// Both answers are maps: their keys go out in ascending order, the records
// inside them in their own field order.
nlohmann::ordered_json App::GetEngineStatus() const {
  const std::shared_ptr<const Config> c = cfg().get();
  std::vector<EngineInfo> infos = detectEngineInfos(engines(), c.get());
  std::string preferred = preferredEngineOf(infos);
  return {
      {"current_engine", c->ActiveEngine()},      {"current_name", c->ActiveEngineName()},
      {"engine_pinned", c->proxyEnginePinned},    {"engines", std::move(infos)},
      {"preferred_engine", std::move(preferred)},
  };
}

nlohmann::ordered_json App::GetStatus() {
  const std::shared_ptr<const Config> c = cfg().get();
  std::optional<Policy> policy = activePolicy();
  EngineStatus st = engineStatus();
  std::shared_ptr<Kernel> k = kernel();

  // Read once: the two fields that show it must not disagree.
  const bool engineRunning = k->IsRunning();
  // A status of "running" under a dead engine shows the death; the stored
  // status stays for crash recovery to act on.
  if (st.status == kEngineRunning && !engineRunning) st = {kEngineFailed, coreExitReason()};
  const std::string version = st.status == kEngineRunning ? k->Version() : "";
  const SystemInfo& info = sysInfo();
  std::vector<EngineInfo> engineInfos = detectEngineInfos(engines(), c.get());
  std::string preferred = preferredEngineOf(engineInfos);
  // Counted together, so the two figures describe one state of the store.
  const auto [groupCount, nodeCount] = store().Read([](const StoreData& d) {
    auto enabled = [](const auto& list) {
      return std::count_if(list.begin(), list.end(), [](const auto& r) { return r.enabled; });
    };
    return std::pair{enabled(d.groups), enabled(d.nodes)};
  });

  return {
      {"device",
       {
           {"available_memory_mb", getAvailableMemoryMB(env())},
           {"mac", info.mac},
           {"model", info.model},
           {"name", info.name},
           {"public_ip", info.publicIP},
           {"total_memory_mb", totalMemoryMB(env())},
           {"wan_ip", info.wanIP},
       }},
      {"engine", c->ActiveEngine()},
      {"engine_error", st.reason},
      {"engine_name", c->ActiveEngineName()},
      {"engine_pinned", c->proxyEnginePinned},
      {"engine_running", engineRunning},
      {"engine_status", st.status},
      {"engine_version", version},
      {"engines", std::move(engineInfos)},
      {"group_count", groupCount},
      {"node_count", nodeCount},
      {"plugin_version", kServiceVersion},
      {"policy_id", policy ? policy->id : 0},
      {"policy_name", policy ? policy->name : ""},
      {"preferred_engine", std::move(preferred)},
      {"proxy_enabled", firewall_->knownEnabled()},
      {"running", running()},
      {"xray_error", st.reason},
      {"xray_running", engineRunning},
      {"xray_status", st.status},
      {"xray_version", version},
  };
}

}  // namespace korb
