#include "provisioning/mihomo_provision.h"

#include <vector>

#include "base/files.h"
#include "core/app/config.h"
#include "core/engine/engine_binaries.h"
#include "core/engine/engine_registry.h"
#include "core/system/logger.h"
#include "provisioning/packages.h"

namespace korb {

std::string detectExistingClashBinary(const Env& env, const std::string& binPath) {
  std::vector<std::string> places{binPath};
  places.insert(places.end(), kMihomoBinPaths.begin(), kMihomoBinPaths.end());
  places.insert(places.end(), kMihomoPackageOnlyPaths.begin(), kMihomoPackageOnlyPaths.end());
  for (const auto& p : places) {
    if (!p.empty() && isNonDirectory(env.fixed(p))) return p;
  }
  return "";
}

Status ensureClashBinary(const Env& env, const std::string& binPath) {
  return ensureClashBinary(env, binPath, CallContext::withTimeout(2 * (kPackageIndexTimeout + kPackageInstallTimeout)));
}

Status ensureClashBinary(const Env& env, const std::string& binPath, const CallContext& ctx) {
  std::string target = binPath.empty() ? std::string(kMihomoDefaultBinPath) : binPath;
  if (std::string p = detectExistingClashBinary(env, binPath); !p.empty()) {
    KLOG("[依赖] mihomo ✓ (%s)", p);
    return {};
  }
  for (const char* pkg : {"mihomo", "clash-meta"}) {
    KLOG("[依赖] %s ✗ 未安装，尝试 opkg/apk 安装...", pkg);
    if (auto st = installPackage(env, pkg, ctx); !st) KLOG("[依赖] %s 安装失败: %v", pkg, st.error());
    if (std::string p = detectExistingClashBinary(env, binPath); !p.empty()) {
      KLOG("[依赖] mihomo ✓ (%s)", p);
      return {};
    }
  }
  return fail(strf("mihomo 二进制不存在: %s", target));
}

Status installMihomoEngine(const Env& env, Config* cfg) {
  if (cfg) {
    std::vector<std::string> present{cfg->clash.binPath};
    present.insert(present.end(), kMihomoBinPaths.begin(), kMihomoBinPaths.end());
    if (anyPathExists(env, present)) return {};
  }
  return ensureClashBinary(env, cfg ? cfg->clash.binPath : std::string());
}

}  // namespace korb
