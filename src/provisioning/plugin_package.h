// The installed plugin's package format and the upgrade script that installs
// a new package and restarts the service. The script runs in a session of
// its own, so it lives on while the service it replaces stops.
#pragma once

#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"
#include "provisioning/provisioning_service.h"

namespace korb {

inline constexpr const char* kPkgFormatPath = "/etc/tandu-proxy/pkg_format";
inline constexpr const char* kPluginUpgradeLogPath = "/var/log/tandu-proxy-upgrade.log";
inline constexpr const char* kServiceInitScript = "/etc/init.d/tandu-proxy";

// Where a downloaded package of the format waits for the upgrade script.
std::string pluginPackagePath(std::string_view format);

// The text of the upgrade script. Every argument is a real path (already
// under the root); stamp is the time its lines carry.
struct UpgradeScript {
  std::string format;
  std::string packagePath;
  std::string scriptPath;
  std::string logPath;
  std::string initScript;
  std::string stamp;
  std::string text() const;
};

// Writes the upgrade script beside the package and starts it, detached, with
// its output on the upgrade log. packagePath is a real path. Errors:
// "设置 RUN 包执行权限失败: %w", "写入升级 helper 失败: %w", "打开升级日志失败: %w",
// "启动升级 helper 失败: %w".
Status startDetachedPluginUpgrade(const Env& env, const std::string& format, const std::string& packagePath);

}  // namespace korb
