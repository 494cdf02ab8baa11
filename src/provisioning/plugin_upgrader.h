// The plugin's self-upgrade: a package the center offered is downloaded over
// https, placed in /tmp and handed to the detached upgrade script. The
// package is run as root, so only what the last update check offered is
// fetched, only with the server's certificate verified, and never more than
// /tmp can hold.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/env.h"
#include "provisioning/downloads.h"
#include "provisioning/plugin_package.h"
#include "provisioning/provisioning_service.h"

namespace korb {

inline constexpr int64_t kPluginPackageMaxBytes = int64_t{64} << 20;
// Left free in /tmp for the service and the router while the package waits.
inline constexpr int64_t kPluginTmpReserveBytes = int64_t{4} << 20;
inline constexpr auto kPluginDownloadTimeout = std::chrono::seconds(300);

class PluginUpgradeTask : public PluginUpgrader {
 public:
  PluginUpgradeTask(EnvPtr env, DownloadSettings settings);
  ~PluginUpgradeTask() override;
  PluginUpgradeTask(const PluginUpgradeTask&) = delete;
  PluginUpgradeTask& operator=(const PluginUpgradeTask&) = delete;

  bool begin(std::string url) override;
  void stop() override;
  bool busy() const { return busy_.load(); }

  // The largest package /tmp can take now; 0 when it is too full.
  int64_t packageLimit() const;

 private:
  void runPluginUpgrade(const std::string& url);

  EnvPtr env_;
  DownloadSettings settings_;
  StopSignal stop_;
  std::atomic<bool> busy_{false};
  std::mutex workerMu_;
  std::thread worker_;
};

}  // namespace korb
