/*
 * Holds the fixed table of engines, matches names against it and finds each engine's executable on
 * disk. The built-in table is built once and shared, while a registry works on its own copy, into
 * which plug() puts the operations. Both keep the same order, so one index lookup serves both.
 * Executable searches start from the configured bin_path, go on to the fixed places and end with
 * PATH. Wiring through plug() has to come before anything that calls an engine's operations, since
 * these are empty until then.
 */
#include "core/engine/engine_registry.h"

#include <algorithm>

#include "base/files.h"
#include "base/strings.h"
#include "core/app/config.h"
#include "core/engine/engine_binaries.h"

namespace korb {

namespace {

template <size_t N>
std::vector<std::string> pathList(const std::array<std::string_view, N>& places) {
  return {places.begin(), places.end()};
}

// The order matters: preferredInstalledEngine takes the first engine that resolves, so Mihomo
// comes before Xray when both are installed. Identifiers and aliases must be lower case, because
// lookupIndex folds only the name it is given.
std::vector<EngineDescriptor> buildTable() {
  EngineDescriptor clash;
  clash.id = "clash";
  clash.name = "Mihomo";
  clash.aliases = {"clash", "mihomo", "clash-meta"};
  clash.binPaths = pathList(kMihomoBinPaths);
  clash.getBinPath = [](const Config* cfg) { return cfg ? cfg->clash.binPath : std::string(); };
  clash.setBinPath = [](Config* cfg, const std::string& p) {
    if (cfg) cfg->clash.binPath = p;
  };

  EngineDescriptor xray;
  xray.id = "xray";
  xray.name = "Xray";
  xray.aliases = {"xray"};
  xray.binPaths = pathList(kXrayBinPaths);
  xray.getBinPath = [](const Config* cfg) { return cfg ? cfg->xray.binPath : std::string(); };
  xray.setBinPath = [](Config* cfg, const std::string& p) {
    if (cfg) cfg->xray.binPath = p;
  };
  return {std::move(clash), std::move(xray)};
}

// The configured bin_path and the fixed places, without repeats: system
// paths, rebased under the root when checked.
std::vector<std::string> fixedCandidates(const Config* cfg, const EngineDescriptor& d) {
  std::vector<std::string> out;
  auto add = [&](const std::string& p) {
    // Keeps the first occurrence, so a bin_path that equals a fixed place stays at the front and
    // is checked once.
    if (!p.empty() && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  if (d.getBinPath) add(d.getBinPath(cfg));
  for (const auto& p : d.binPaths) add(p);
  return out;
}

// The identifier, then each alias: the names looked for on PATH.
std::vector<std::string> pathNames(const EngineDescriptor& d) {
  std::vector<std::string> names{d.id};
  names.insert(names.end(), d.aliases.begin(), d.aliases.end());
  return names;
}

// The index of the entry a name finds in the built-in order, or -1.
int lookupIndex(std::string_view name) {
  name = trimASCIISpace(name);
  if (name.empty()) return -1;
  const std::string key = asciiLower(name);
  auto table = builtinEngineDescriptors();
  for (size_t i = 0; i < table.size(); ++i) {
    const auto& d = table[i];
    if (d.id == key || std::find(d.aliases.begin(), d.aliases.end(), key) != d.aliases.end()) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace

std::span<const EngineDescriptor> builtinEngineDescriptors() {
  // Built on first use and unchanged afterwards, so spans and descriptor pointers into it stay
  // valid while the program runs.
  static const std::vector<EngineDescriptor> table = buildTable();
  return table;
}

const EngineDescriptor* lookupEngineDescriptor(std::string_view name) {
  int i = lookupIndex(name);
  return i < 0 ? nullptr : &builtinEngineDescriptors()[static_cast<size_t>(i)];
}

std::string normalizeEngineID(std::string_view name) {
  const EngineDescriptor* d = lookupEngineDescriptor(name);
  return d ? d->id : std::string("xray");
}

std::string engineDisplayName(std::string_view name) {
  const EngineDescriptor* d = lookupEngineDescriptor(name);
  return d ? d->name : std::string("Xray");
}

bool anyPathExists(const Env& env, const std::vector<std::string>& list) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& p) { return !p.empty() && isNonDirectory(env.fixed(p)); });
}

// A copy of its own, so plugged operations do not show up in the shared built-in table.
EngineRegistry::EngineRegistry(EnvPtr env)
    : env_(std::move(env)), table_(builtinEngineDescriptors().begin(), builtinEngineDescriptors().end()) {}

// Takes the exact identifier: aliases and other letter case are refused, unlike in lookup(). All
// three operations are replaced together, so one left empty in ops also clears what was plugged
// before.
Status EngineRegistry::plug(std::string_view id, EngineOperations ops) {
  for (auto& d : table_) {
    if (d.id != id) continue;
    d.newKernel = std::move(ops.newKernel);
    d.install = std::move(ops.install);
    d.reservedPorts = std::move(ops.reservedPorts);
    return {};
  }
  return fail(strf("不支持的代理内核: %s", id));
}

const EngineDescriptor* EngineRegistry::lookup(std::string_view name) const {
  int i = lookupIndex(name);
  // The index comes from the built-in table and fits here because table_ is copied from it and is
  // not resized or reordered.
  return i < 0 ? nullptr : &table_[static_cast<size_t>(i)];
}

// Lists places without asking whether the fixed ones exist; resolveInstalledBinary does that
// check.
std::vector<std::string> EngineRegistry::candidateBinPaths(const Config* cfg, std::string_view engine) const {
  const EngineDescriptor* d = lookup(engine);
  if (!d) return {};
  std::vector<std::string> out = fixedCandidates(cfg, *d);
  for (const auto& n : pathNames(*d)) {
    auto hit = env_->commands().lookPath(n);
    // The identifier is also among the aliases, so the same PATH hit can come up twice; the search
    // drops the repeat.
    if (hit && std::find(out.begin(), out.end(), *hit) == out.end()) out.push_back(std::move(*hit));
  }
  return out;
}

std::string EngineRegistry::resolveInstalledBinary(const Config* cfg, std::string_view engine) const {
  const EngineDescriptor* d = lookup(engine);
  if (!d) return "";
  // The fixed places first and PATH only when none holds it: the status
  // page asks on every refresh, and a PATH walk costs a look-up per
  // directory and name.
  const std::vector<std::string> fixed = fixedCandidates(cfg, *d);
  for (const auto& p : fixed) {
    // The check uses the path under the root, but the answer is the system path, the form in which
    // bin_path is kept.
    if (isNonDirectory(env_->fixed(p))) return p;
  }
  for (const auto& n : pathNames(*d)) {
    auto hit = env_->commands().lookPath(n);
    // A fixed place counts as it is under the root, not as PATH sees it.
    if (hit && std::find(fixed.begin(), fixed.end(), *hit) == fixed.end() && isNonDirectory(*hit)) return *hit;
  }
  return "";
}

std::string EngineRegistry::preferredInstalledEngine(const Config* cfg) const {
  for (const auto& d : table_) {
    // Stops at the first engine found, so later ones cost no file-system look-up.
    if (!resolveInstalledBinary(cfg, d.id).empty()) return d.id;
  }
  return "";
}

}  // namespace korb
