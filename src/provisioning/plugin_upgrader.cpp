/*
 * Carries one plugin upgrade at a time on a worker thread, from download to hand-over to the
 * detached script. begin() claims busy_ and starts runPluginUpgrade, which sizes the download by
 * the free space in /tmp, commits the staged file under the package's name and starts the script.
 * Failures there end in the log, since begin() has already returned. stop_ is not reset here, so a
 * stopped task does no further upgrade.
 */
#include "provisioning/plugin_upgrader.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>

#include "base/strings.h"
#include "core/system/logger.h"
#include "provisioning/download_sweep.h"
#include "provisioning/plugin_package.h"

namespace korb {

std::unique_ptr<PluginUpgrader> newPluginUpgrader(EnvPtr env, DownloadSettings settings) {
  return std::make_unique<PluginUpgradeTask>(std::move(env), std::move(settings));
}

PluginUpgradeTask::PluginUpgradeTask(EnvPtr env, DownloadSettings settings)
    : env_(std::move(env)), settings_(std::move(settings)) {
  sweepInterruptedDownloads(*env_);
}

PluginUpgradeTask::~PluginUpgradeTask() {
  // Stopping first cuts the wait or download short, so the join need not last the whole download
  // time-out. The thread uses this object's members and must end before they do.
  stop();
  std::lock_guard lk(workerMu_);
  if (worker_.joinable()) worker_.join();
}

void PluginUpgradeTask::stop() { stop_.stop(); }

bool PluginUpgradeTask::begin(std::string url) {
  // The exchange tests and claims in one step, so of two simultaneous calls only one passes. stop_
  // is tested first, so a call refused for it leaves busy_ untouched.
  if (stop_.stopped() || busy_.exchange(true)) return false;
  std::lock_guard lk(workerMu_);
  // The last upgrade has cleared busy_ on its way out; its task ends at once.
  if (worker_.joinable()) worker_.join();
  worker_ = std::thread([this, url = std::move(url)] {
    runPluginUpgrade(url);
    busy_ = false;
  });
  return true;
}

int64_t PluginUpgradeTask::packageLimit() const {
  struct statvfs fs {};
  const std::string tmp = env_->fixed("/tmp");
  if (::statvfs(tmp.c_str(), &fs) != 0) return 0;
  const uint64_t avail = static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_frsize);
  // Compared before subtracting, because the unsigned difference would wrap. With 20 MiB available
  // the limit is 16 MiB, with 100 MiB it is capped at 64 MiB, and with 4 MiB or less it is 0.
  if (avail <= static_cast<uint64_t>(kPluginTmpReserveBytes)) return 0;
  return static_cast<int64_t>(
      std::min<uint64_t>(avail - static_cast<uint64_t>(kPluginTmpReserveBytes), kPluginPackageMaxBytes));
}

void PluginUpgradeTask::runPluginUpgrade(const std::string& url) {
  // The page has its answer before anything else happens.
  if (stop_.waitFor(std::chrono::seconds(1))) return;
  const std::string format = getPackageFormat(*env_);
  const std::string packagePath = env_->fixed(pluginPackagePath(format));
  KLOG("[插件升级] 开始下载: format=%s url=%s", format, url);

  const int64_t limit = packageLimit();
  if (limit <= 0) {
    KLOG("[插件升级] 下载失败: %v", Error("/tmp 可用空间不足"));
    return;
  }
  // A private record: the package download is no engine download, so the
  // geodata progress the pages poll stays untouched.
  GeoDownloadProgress progress;
  Downloader downloader(settings_, &progress);
  DownloadRequest req{url, packagePath, kPluginDownloadTimeout, limit};
  auto staged = downloader.downloadFileWithProgress(req, "", CallContext::withTimeout(kPluginDownloadTimeout, &stop_));
  if (!staged) {
    if (const auto* status = staged.error().find<HttpStatusDetail>()) {
      KLOG("[插件升级] 下载失败，HTTP状态码: %d", static_cast<int64_t>(status->status));
    } else {
      KLOG("[插件升级] 下载失败: %v", staged.error());
    }
    return;
  }
  if (auto st = staged->commit(0600); !st) {
    ::unlink(packagePath.c_str());
    KLOG("[插件升级] 准备安装包失败: %v", st.error());
    return;
  }
  KLOG("[插件升级] 下载完成: %s", packagePath);
  // The last point where a stop still prevents the install; once started, the script does not look
  // at stop_.
  if (stop_.stopped()) {
    ::unlink(packagePath.c_str());
    return;
  }
  if (auto st = startDetachedPluginUpgrade(*env_, format, packagePath); !st) {
    ::unlink(packagePath.c_str());
    KLOG("[插件升级] 启动后台升级任务失败: %v", st.error());
    return;
  }
  KLOG("[插件升级] 已交给后台升级任务执行安装和服务重启");
}

}  // namespace korb
