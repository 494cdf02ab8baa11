/*
 * Joins the engine registry with the shared settings: it reports which engines are present,
 * corrects their bin_path, picks one at start-up, installs on request and builds the active
 * adapter. Settings are read through snapshots and changed through update(), so a function that
 * needs its own changes takes a new snapshot afterwards. Syncing changes memory only;
 * autoSelectPreferredEngine is the step that also saves to disk.
 */
#include "core/engine/engine_runtime.h"

#include "core/app/config.h"
#include "core/app/shared_config.h"
#include "core/engine/engine_registry.h"
#include "core/engine/kernel.h"

namespace korb {

void to_json(nlohmann::ordered_json& j, const EngineInfo& e) {
  j = {{"engine", e.engine},   {"name", e.name},           {"installed", e.installed},
       {"current", e.current}, {"preferred", e.preferred}, {"bin_path", e.binPath}};
}

std::vector<EngineInfo> detectEngineInfos(const EngineRegistry& engines, const Config* cfg) {
  std::string current = cfg ? cfg->ActiveEngine() : std::string("xray");
  std::vector<EngineInfo> out;
  bool preferredSeen = false;
  for (const auto& d : engines.descriptors()) {
    EngineInfo info;
    info.engine = d.id;
    info.name = d.name;
    info.binPath = engines.resolveInstalledBinary(cfg, d.id);
    info.installed = !info.binPath.empty();
    // An engine that is not installed still shows its configured path, so a filled bin_path does
    // not mean the executable exists; the installed flag tells that.
    if (!info.installed && d.getBinPath) info.binPath = d.getBinPath(cfg);
    info.current = d.id == current;
    // The rows are in registry order, so the first installed one is the
    // preferred engine: no second look at the file system.
    info.preferred = info.installed && !preferredSeen;
    preferredSeen = preferredSeen || info.installed;
    out.push_back(std::move(info));
  }
  return out;
}

std::string preferredEngineOf(const std::vector<EngineInfo>& infos) {
  for (const auto& info : infos) {
    if (info.preferred) return info.engine;
  }
  return "";
}

std::string EngineMissingError::text() const { return strf("%s 未安装，是否现在下载并安装？", name); }

Error engineMissingError(std::string_view engine) {
  // Both helpers fall back to Xray, so an unregistered name yields a matching identifier and
  // display name.
  EngineMissingError detail{normalizeEngineID(engine), engineDisplayName(engine)};
  return Error(detail.text()).withDetail(std::move(detail));
}

bool syncInstalledEngineBinPaths(const EngineRegistry& engines, SharedConfig* cfg) {
  if (!cfg) return false;
  // Looked for on a snapshot, outside the writers' turn: the file system is
  // asked for every engine.
  const std::shared_ptr<const Config> seen = cfg->get();
  std::vector<std::pair<const EngineDescriptor*, std::string>> moved;
  for (const auto& d : engines.descriptors()) {
    if (!d.getBinPath || !d.setBinPath) continue;
    std::string found = engines.resolveInstalledBinary(seen.get(), d.id);
    // An engine that is not found keeps its configured path; nothing is cleared. The descriptor
    // pointers refer to the registry's table, which must outlive this call.
    if (!found.empty() && found != d.getBinPath(seen.get())) moved.emplace_back(&d, std::move(found));
  }
  if (moved.empty()) return false;
  cfg->update([&](Config& c) {
    // Sets just the bin_path entries found above. The older snapshot is not written back, so it
    // cannot undo other settings changed during the search.
    for (const auto& [d, path] : moved) d->setBinPath(&c, path);
  });
  return true;
}

EngineSelection autoSelectPreferredEngine(const EngineRegistry& engines, SharedConfig* cfg,
                                          const std::string& configPath) {
  if (!cfg) return {false, "xray", {}};
  bool pathsChanged = syncInstalledEngineBinPaths(engines, cfg);
  // Taken after the sync, so that the corrected paths are in what gets resolved and saved below.
  const std::shared_ptr<const Config> now = cfg->get();
  std::string current = now->ActiveEngine();

  // A pin counts only while its engine resolves; otherwise the choice falls through to the
  // preferred one.
  if (now->proxyEnginePinned && !engines.resolveInstalledBinary(now.get(), current).empty()) {
    if (!pathsChanged) return {false, current, {}};
    if (auto st = SaveConfig(*now, configPath); !st) return {false, current, st};
    return {true, current, {}};
  }

  std::string target = engines.preferredInstalledEngine(now.get());
  // With nothing installed the current engine stays.
  if (target.empty()) target = current;
  if (target == current && !pathsChanged) return {false, current, {}};
  // With both engines installed and Xray current but not pinned, the target is "clash". When only
  // paths changed, the target equals the current engine and the pin is left as it was.
  auto chosen = cfg->update([&](Config& c) {
    c.proxyEngine = target;
    if (target != current) c.proxyEnginePinned = false;
  });
  if (auto st = SaveConfig(*chosen, configPath); !st) return {false, current, st};
  return {true, target, {}};
}

Status installEngine(const EngineRegistry& engines, SharedConfig* cfg, std::string_view engine) {
  const EngineDescriptor* d = engines.lookup(engine);
  if (!d) return fail(strf("不支持的代理内核: %s", engine));
  if (!d->install) return fail(strf("%s 暂不支持自动安装", d->name));
  // Holding the snapshot keeps the Config alive while the installer reads it through a plain
  // pointer.
  const std::shared_ptr<const Config> before = cfg ? cfg->get() : nullptr;
  if (auto st = d->install(before.get()); !st) return st;
  syncInstalledEngineBinPaths(engines, cfg);
  // Read again because the sync may have published a new bin_path. An installer's success is not
  // enough: the executable must also resolve.
  const std::shared_ptr<const Config> after = cfg ? cfg->get() : nullptr;
  if (engines.resolveInstalledBinary(after.get(), d->id).empty()) {
    return fail(strf("%s 安装完成后仍未找到二进制", d->name));
  }
  return {};
}

std::shared_ptr<Kernel> NewKernel(const EngineRegistry& engines, SharedConfig* cfg) {
  std::string engine = cfg ? cfg->get()->ActiveEngine() : std::string("xray");
  if (const EngineDescriptor* d = engines.lookup(engine); d && d->newKernel) return d->newKernel(cfg);
  // Reached when the active engine is unknown or has no factory plugged in.
  if (const EngineDescriptor* xray = engines.lookup("xray"); xray && xray->newKernel) return xray->newKernel(cfg);
  return nullptr;
}

}  // namespace korb
