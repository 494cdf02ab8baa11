#include "core/engine/engine_registry.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "base/command.h"
#include "base/paths.h"
#include "core/app/config.h"
#include "core/system/logger.h"
#include "mihomo/clash_manager.h"
#include "provisioning/packages.h"
#include "xray/xray_manager.h"

namespace korb {

namespace {

bool isNonDirectory(const std::string& realPath) {
  struct stat st {};
  return !realPath.empty() && ::stat(realPath.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The package route to mihomo: the package "mihomo", then "clash-meta",
// done as soon as an executable is there. Fetching a release build when
// neither package exists belongs to provisioning and is not done here.
Status installMihomoFromPackages(const std::string& binPath) {
  std::string target = binPath.empty() ? std::string("/usr/bin/mihomo") : binPath;
  std::vector<std::string> places = {binPath, "/usr/bin/mihomo", "/usr/bin/clash-meta", "/usr/sbin/mihomo",
                                     "/usr/sbin/clash-meta"};
  auto found = [&]() -> std::string {
    for (const auto& p : places) {
      if (!p.empty() && isNonDirectory(paths::fixed(p))) return p;
    }
    return "";
  };
  if (std::string p = found(); !p.empty()) {
    KLOG("[依赖] mihomo ✓ (%s)", p);
    return {};
  }
  for (const char* pkg : {"mihomo", "clash-meta"}) {
    KLOG("[依赖] %s ✗ 未安装，尝试 opkg/apk 安装...", pkg);
    if (auto st = installPackage(pkg); !st) KLOG("[依赖] %s 安装失败: %v", pkg, st.error());
    if (std::string p = found(); !p.empty()) {
      KLOG("[依赖] mihomo ✓ (%s)", p);
      return {};
    }
  }
  return fail(strf("mihomo 二进制不存在: %s", target));
}

std::vector<EngineDescriptor> buildTable() {
  EngineDescriptor clash;
  clash.ID = "clash";
  clash.Name = "Mihomo";
  clash.Aliases = {"clash", "mihomo", "clash-meta"};
  clash.BinPaths = {"/usr/bin/mihomo", "/usr/bin/clash-meta", "/usr/sbin/mihomo"};
  clash.GetBinPath = [](const Config* cfg) {
    return cfg ? cfg->read([](const Config& c) { return c.clash.binPath; }) : std::string();
  };
  clash.SetBinPath = [](Config* cfg, const std::string& p) {
    if (cfg) cfg->update([&](Config& c) { c.clash.binPath = p; });
  };
  clash.NewKernel = [](Config* cfg) -> std::shared_ptr<Kernel> { return std::make_shared<ClashManager>(cfg); };
  clash.Install = [](Config* cfg) -> Status {
    if (cfg && anyPathExists({cfg->clash.binPath, "/usr/bin/mihomo", "/usr/bin/clash-meta", "/usr/sbin/mihomo"})) {
      return {};
    }
    return installMihomoFromPackages(cfg ? cfg->clash.binPath : std::string());
  };

  EngineDescriptor xray;
  xray.ID = "xray";
  xray.Name = "Xray";
  xray.Aliases = {"xray"};
  xray.BinPaths = {"/usr/bin/xray", "/usr/sbin/xray"};
  xray.GetBinPath = [](const Config* cfg) {
    return cfg ? cfg->read([](const Config& c) { return c.xray.binPath; }) : std::string();
  };
  xray.SetBinPath = [](Config* cfg, const std::string& p) {
    if (cfg) cfg->update([&](Config& c) { c.xray.binPath = p; });
  };
  xray.NewKernel = [](Config* cfg) -> std::shared_ptr<Kernel> { return std::make_shared<XrayManager>(cfg); };
  xray.Install = [](Config* cfg) -> Status {
    if (cfg && anyPathExists({cfg->xray.binPath, "/usr/bin/xray", "/usr/sbin/xray"})) return {};
    if (auto st = installPackage("xray-core"); !st) return fail(errorf("安装 xray-core 失败: %w", st.error()));
    return {};
  };
  return {std::move(clash), std::move(xray)};
}

struct Candidate {
  std::string path;  // as the Config would hold it
  bool fixed;        // a system path, rebased under the root when checked
};

std::vector<Candidate> candidates(const Config* cfg, const EngineDescriptor& d) {
  std::vector<Candidate> out;
  auto add = [&](const std::string& p, bool fixed) {
    if (p.empty()) return;
    for (const auto& c : out) {
      if (c.path == p) return;
    }
    out.push_back({p, fixed});
  };
  if (d.GetBinPath) add(d.GetBinPath(cfg), true);
  for (const auto& p : d.BinPaths) add(p, true);
  std::vector<std::string> names{d.ID};
  names.insert(names.end(), d.Aliases.begin(), d.Aliases.end());
  for (const auto& n : names) {
    if (auto hit = commands().lookPath(n)) add(*hit, false);
  }
  return out;
}

}  // namespace

std::span<const EngineDescriptor> engineDescriptors() {
  static const std::vector<EngineDescriptor> table = buildTable();
  return table;
}

const EngineDescriptor* lookupEngineDescriptor(std::string_view name) {
  auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!name.empty() && isSpace(name.front())) name.remove_prefix(1);
  while (!name.empty() && isSpace(name.back())) name.remove_suffix(1);
  if (name.empty()) return nullptr;
  std::string key(name);
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& d : engineDescriptors()) {
    if (d.ID == key || std::find(d.Aliases.begin(), d.Aliases.end(), key) != d.Aliases.end()) return &d;
  }
  return nullptr;
}

std::string normalizeEngineID(std::string_view name) {
  const EngineDescriptor* d = lookupEngineDescriptor(name);
  return d ? d->ID : std::string("xray");
}

std::string engineDisplayName(std::string_view name) {
  const EngineDescriptor* d = lookupEngineDescriptor(name);
  return d ? d->Name : std::string("Xray");
}

std::vector<std::string> engineCandidateBinPaths(const Config* cfg, std::string_view engine) {
  std::vector<std::string> out;
  if (const EngineDescriptor* d = lookupEngineDescriptor(engine)) {
    for (auto& c : candidates(cfg, *d)) out.push_back(std::move(c.path));
  }
  return out;
}

std::string resolveInstalledEngineBinary(const Config* cfg, std::string_view engine) {
  const EngineDescriptor* d = lookupEngineDescriptor(engine);
  if (!d) return "";
  for (const auto& c : candidates(cfg, *d)) {
    if (isNonDirectory(c.fixed ? paths::fixed(c.path) : c.path)) return c.path;
  }
  return "";
}

bool anyPathExists(const std::vector<std::string>& list) {
  return std::any_of(list.begin(), list.end(),
                     [](const std::string& p) { return !p.empty() && isNonDirectory(paths::fixed(p)); });
}

std::string preferredInstalledEngine(const Config* cfg) {
  for (const auto& d : engineDescriptors()) {
    if (!resolveInstalledEngineBinary(cfg, d.ID).empty()) return d.ID;
  }
  return "";
}

}  // namespace korb
