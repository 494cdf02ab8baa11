// Installing a router package with the system's package manager: apk on
// newer OpenWrt, opkg before it. Every command has a time-out a person would
// wait for and ends early when the caller's context does (shut-down).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "core/engine/kernel.h"

namespace korb {

// A package index refresh downloads a few lists; an install may unpack a
// large package on slow flash.
inline constexpr auto kPackageIndexTimeout = std::chrono::seconds(60);
inline constexpr auto kPackageInstallTimeout = std::chrono::minutes(5);

struct PackageLimits {
  std::chrono::milliseconds index = kPackageIndexTimeout;
  std::chrono::milliseconds install = kPackageInstallTimeout;
};

// "apk" when an apk executable is on the search path, else "opkg"; looked up
// at every call.
std::string detectPackageManager(const Env& env);

// One package-manager command, bounded by limit and by ctx. A failure reads
// as the command's own ("exit status 255"), or "opkg install x 超过 300 秒未完成，
// 已终止", "opkg install x 已取消", or "opkg install x 超过时限，未执行" when
// ctx had no time left; output is the command's combined output.
Status runPackageCommand(const Env& env, const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                         const CallContext& ctx, std::string* output = nullptr);

// Refreshes tool's package index; a failure is logged and does not stop the
// install that follows.
void refreshPackageIndex(const Env& env, const std::string& tool, const CallContext& ctx,
                         std::chrono::milliseconds limit = kPackageIndexTimeout);

// Refreshes the package index and installs name. A failed install logs the
// manager's output and gives its error unwrapped, for the caller to wrap.
Status installPackage(const Env& env, const std::string& name, const CallContext& ctx,
                      const PackageLimits& limits = {});

}  // namespace korb
