#include "provisioning/download_sweep.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "core/engine/engine_binaries.h"
#include "core/system/logger.h"
#include "provisioning/engine_release.h"
#include "provisioning/mihomo_provision.h"
#include "provisioning/plugin_package.h"
#include "provisioning/provisioning_service.h"
#include "provisioning/staged_file.h"
#include "provisioning/xray_provision.h"

namespace korb {

namespace {

// A staged engine build (".new" beside the executable) that no upgrade or
// download of this process owns: what a service killed during its check
// left, up to a whole engine on the router's flash. Only a plain file of
// this user goes; a link or anything else under the name stays.
bool removeStagedBinary(const std::string& target) {
  const std::string staged = stagedBinaryPath(target);
  struct stat st {};
  if (::lstat(staged.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if (::unlink(staged.c_str()) != 0) {
    KLOG("[下载] 删除中断升级留下的 %s 失败: %s", staged, errnoText(errno));
    return false;
  }
  KLOG("[下载] 已删除中断升级留下的 %s", staged);
  return true;
}

}  // namespace

int removeInterruptedDownloads(const Env& env) {
  std::vector<std::string> destinations;
  for (const char* name : {"geoip.dat", "geosite.dat"}) {
    destinations.push_back(env.fixed(std::string(kGeoDataDir) + "/" + name));
  }
  for (const char* format : {"ipk", "apk", "run"}) destinations.push_back(env.fixed(pluginPackagePath(format)));
  destinations.push_back(env.fixed(kMihomoDownloadFile));
  int removed = 0;
  for (const auto& d : destinations) removed += removeStaleStaging(d);

  // The work directory and the staged builds hold nothing an upgrade has
  // not finished with, unless one runs now.
  if (auto idle = tryLockEngineBinaries(); idle.owns_lock()) {
    std::error_code ec;
    const std::string work = env.fixed(kXrayUpgradeDir);
    if (std::filesystem::exists(std::filesystem::symlink_status(work, ec))) {
      std::filesystem::remove_all(work, ec);
      if (!ec) ++removed;
    }
    std::vector<std::string_view> places(kXrayBinPaths.begin(), kXrayBinPaths.end());
    places.insert(places.end(), kMihomoBinPaths.begin(), kMihomoBinPaths.end());
    places.insert(places.end(), kMihomoPackageOnlyPaths.begin(), kMihomoPackageOnlyPaths.end());
    for (std::string_view place : places) removed += removeStagedBinary(env.fixed(std::string(place)));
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
