#include "provisioning/download_sweep.h"

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "core/system/logger.h"
#include "provisioning/engine_release.h"
#include "provisioning/mihomo_provision.h"
#include "provisioning/plugin_package.h"
#include "provisioning/provisioning_service.h"
#include "provisioning/staged_file.h"
#include "provisioning/xray_provision.h"

namespace korb {

int removeInterruptedDownloads(const Env& env) {
  std::vector<std::string> destinations;
  for (const char* name : {"geoip.dat", "geosite.dat"}) {
    destinations.push_back(env.fixed(std::string(kGeoDataDir) + "/" + name));
  }
  for (const char* format : {"ipk", "apk", "run"}) destinations.push_back(env.fixed(pluginPackagePath(format)));
  destinations.push_back(env.fixed(kMihomoDownloadFile));
  int removed = 0;
  for (const auto& d : destinations) removed += removeStaleStaging(d);

  // The work directory holds nothing an upgrade has not finished with,
  // unless one runs now.
  if (auto idle = tryLockEngineBinaries(); idle.owns_lock()) {
    std::error_code ec;
    const std::string work = env.fixed(kXrayUpgradeDir);
    if (std::filesystem::exists(std::filesystem::symlink_status(work, ec))) {
      std::filesystem::remove_all(work, ec);
      if (!ec) ++removed;
    }
  }
  return removed;
}

void sweepInterruptedDownloads(const Env& env) {
  static std::mutex mu;
  static auto* swept = new std::set<std::string>;
  {
    std::lock_guard lk(mu);
    if (!swept->insert(env.root()).second) return;
  }
  if (int n = removeInterruptedDownloads(env); n > 0) KLOG("[下载] 已清理 %d 处中断下载的残留", n);
}

}  // namespace korb
