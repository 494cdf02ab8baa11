/*
 * Prepares the router for an Xray start and answers questions about the executable's version.
 * ensureXray checks or installs the dependencies until that has succeeded once, then logs whether
 * the version is recent enough, and last has the geodata files ensured. The version travels from a
 * "version" run through parseXrayVersion into a cache keyed by the resolved path, and from there
 * to compareXrayVersions. dependenciesOk_ is shared between callers and is read and set only under
 * dependencyMu_.
 */
#include "provisioning/xray_provision.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "base/command.h"
#include "base/files.h"
#include "core/app/config.h"
#include "core/engine/engine_binaries.h"
#include "core/engine/engine_registry.h"
#include "core/system/logger.h"
#include "provisioning/download_sweep.h"
#include "provisioning/packages.h"
#include "provisioning/provisioning_service.h"

namespace korb {

std::shared_ptr<XrayProvisioning> newXrayProvisioner(EnvPtr env, std::optional<DownloadSettings> downloads,
                                                     std::shared_ptr<EngineGeoData> geodata) {
  return std::make_shared<XrayProvisioner>(std::move(env), std::move(downloads), std::move(geodata));
}

// Members are built in the order of their declaration, which this list relies on: env_ and
// downloads_ must exist before downloader_ and the default GeoData use them. downloads is copied,
// not moved, by value_or, so has_value still tells whether settings were given.
XrayProvisioner::XrayProvisioner(EnvPtr env, std::optional<DownloadSettings> downloads,
                                 std::shared_ptr<EngineGeoData> geodata, GeoDownloadProgress* progress)
    : env_(std::move(env)),
      downloads_(downloads.value_or(DownloadSettings{})),
      online_(downloads.has_value()),
      downloader_(downloads_, progress),
      geodata_(geodata ? std::move(geodata) : std::make_shared<GeoData>(env_, GeoDataSettings{})) {
  sweepInterruptedDownloads(*env_);
}

// An empty binPath means the default place. The dependency check, the version cache and the
// upgrade all resolve the path here, so "" and the spelled-out default refer to the same file and
// the same cache entry.
std::string XrayProvisioner::binaryOf(const std::string& binPath) const {
  return env_->fixed(binPath.empty() ? std::string(kXrayDefaultBinPath) : binPath);
}

// The executable's "version" run: its output, or the run's error.
Result<std::string> XrayProvisioner::runVersion(const std::string& path, const StopSignal* cancel) const {
  Command cmd;
  cmd.argv = {path, "version"};
  cmd.timeout = kXrayVersionTimeout;
  cmd.cancel = cancel;
  // A staged build's trial must end with the service: the next start
  // removes the staged file.
  cmd.diesWithService = true;
  auto res = env_->commands().run(cmd);
  if (!res) return fail(res.error());
  // Tested before ok(), so that a run that hung is reported with its time limit rather than as a
  // general command failure.
  if (res->timedOut) {
    return fail(strf("%s version 超过 %d 秒未完成，已终止", path, static_cast<int64_t>(kXrayVersionTimeout.count())));
  }
  if (!res->ok()) return fail(res->status().error());
  return res->out;
}

// Checks the executable the engine will actually run: a bin_path elsewhere
// than the package's place is as good as the package.
Status XrayProvisioner::checkDependencies(const std::string& binPath, const CallContext& ctx) {
  if (!isNonDirectory(binaryOf(binPath))) {
    if (ctx.done()) return fail(kStartCancelled);
    KLOG("[依赖] xray-core ✗ 未安装，尝试安装...");
    if (auto st = installPackage(*env_, "xray-core", ctx); !st) {
      return fail(errorf("安装 xray-core 失败: %w", st.error()));
    }
  } else {
    KLOG("[依赖] xray-core ✓");
  }
  // Runs whether or not xray was already there, since a present engine says nothing about the
  // firewall tool.
  return ensureFirewallDeps(*env_, ctx);
}

// Only logs: an old or unreadable version does not stop the start. For example, "26.1.22" against
// "v26.1.23" differs in the third part, 22 < 23, and gives the warning.
void XrayProvisioner::checkVersion(const std::string& binPath) {
  std::string path = binaryOf(binPath);
  if (!isNonDirectory(path)) return;
  std::string v = versionCached(binPath);
  if (v.empty()) return;
  if (compareXrayVersions(v, kXrayHysteria2MinVersion) < 0) {
    KLOG("[Xray] ⚠ 版本 v%s 不支持 Hysteria2（需要 >= %s），可在概览页手动升级", v, kXrayHysteria2MinVersion);
  } else {
    KLOG("[Xray] 版本 v%s ✓", v);
  }
}

Status XrayProvisioner::ensureXray(const std::string& binPath, const CallContext& ctx) {
  bool checked;
  {
    std::lock_guard lk(dependencyMu_);
    checked = dependenciesOk_;
  }
  // Checked (and installed, which may take minutes) without the lock, so a
  // second caller is never stuck behind an install it cannot cut short; a
  // failure is tried again at the next start.
  if (!checked) {
    if (auto st = checkDependencies(binPath, ctx); !st) return st;
    std::lock_guard lk(dependencyMu_);
    // Set only after success. Two first callers may both get here, having each run the check; the
    // second just stores true again.
    dependenciesOk_ = true;
  }
  checkVersion(binPath);
  // Outside the remembered check, so it runs at every start. A geodata failure is returned but
  // does not cause the dependency check to be repeated.
  return geodata_->ensureGeoData(ctx);
}

// With a config, an executable at its path or at one of the known places makes this a success
// without installing. With a null cfg nothing is looked up and the package is installed directly.
// One context covers the whole install, hence the sum of both limits.
Status installXrayEngine(const Env& env, const Config* cfg) {
  if (cfg) {
    std::vector<std::string> present{cfg->xray.binPath};
    present.insert(present.end(), kXrayBinPaths.begin(), kXrayBinPaths.end());
    if (anyPathExists(env, present)) return {};
  }
  auto ctx = CallContext::withTimeout(kPackageIndexTimeout + kPackageInstallTimeout);
  if (auto st = installPackage(env, "xray-core", ctx); !st) return fail(errorf("安装 xray-core 失败: %w", st.error()));
  return {};
}

std::string parseXrayVersion(const std::string& output) {
  size_t pos = 0;
  while (pos <= output.size()) {
    size_t end = output.find('\n', pos);
    std::string line = output.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("Xray ", 0) == 0) {
      std::vector<std::string> fields;
      size_t i = 0;
      while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
        if (j > i) fields.push_back(line.substr(i, j - i));
        i = j;
      }
      // The first line starting with "Xray " decides, even when it has no second field; later
      // lines are not tried. "Xray 26.1.23 (x)" splits into "Xray", "26.1.23" and "(x)", and the
      // second is returned.
      return fields.size() >= 2 ? fields[1] : "";
    }
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return "";
}

// Parts are compared as numbers and missing ones count as 0, so "26.10" is newer than "26.9" and
// "26.3" equals "26.3.0". The result is -1, 0 or 1.
int compareXrayVersions(const std::string& a, const std::string& b) {
  auto parts = [](std::string v) {
    if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.erase(0, 1);
    std::vector<long> out;
    size_t i = 0;
    // The <= lets an empty string, or the end after a trailing dot, still yield one part of 0.
    while (i <= v.size()) {
      size_t dot = v.find('.', i);
      std::string p = v.substr(i, dot == std::string::npos ? std::string::npos : dot - i);
      long n = 0;
      for (char c : p) {
        if (c < '0' || c > '9') break;  // "23-rc1" counts as 23
        n = n * 10 + (c - '0');
      }
      out.push_back(n);
      if (dot == std::string::npos) break;
      i = dot + 1;
    }
    return out;
  };
  auto pa = parts(a), pb = parts(b);
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    long x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// The loader gives "" both when the run fails, which is logged, and when the output has no version
// line; checkVersion takes "" as unknown.
std::string XrayProvisioner::versionCached(const std::string& binPath) {
  return versions_.get(binaryOf(binPath), [this](const std::string& path) {
    auto out = runVersion(path);
    if (!out) KLOG("[Xray] 读取版本失败: %v", out.error());
    return out ? parseXrayVersion(*out) : std::string();
  });
}

void XrayProvisioner::resetVersionCache() { versions_.reset(); }

bool XrayProvisioner::updateGeoData(const CallContext& ctx) { return geodata_->updateGeoData(ctx); }

bool XrayProvisioner::refetchUnreadableGeoData(std::string_view engineOutput, const CallContext& ctx) {
  // The korb:: prefix is needed: without it the name would find this method and not the free
  // function.
  return korb::refetchUnreadableGeoData(*geodata_, engineOutput, ctx);
}

}  // namespace korb
