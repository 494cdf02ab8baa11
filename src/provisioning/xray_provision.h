// What an Xray start needs on the router: the executable (installed as a
// package when missing), a firewall tool, and the geodata files; plus the
// cached version of the executable and its in-place upgrade.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/env.h"
#include "base/error.h"
#include "core/engine/kernel.h"
#include "core/engine/version_cache.h"
#include "provisioning/downloads.h"
#include "provisioning/geodata.h"

namespace korb {

struct Config;

// Oldest release that speaks Hysteria2.
inline constexpr const char* kXrayHysteria2MinVersion = "v26.1.23";
// "xray version" prints a line and ends; one that hangs is killed.
inline constexpr std::chrono::seconds kXrayVersionTimeout{10};

// The release used when the latest tag cannot be read.
inline constexpr const char* kXrayFallbackTag = "v26.3.27";
inline constexpr auto kXrayDownloadTimeout = std::chrono::seconds(180);
inline constexpr const char* kXrayUpgradeDir = "/tmp/xray-upgrade";

// The version in "Xray 26.1.23 (…)" output: the second field of the first
// line that begins with "Xray "; "" when there is none.
std::string parseXrayVersion(const std::string& output);
// Compares dotted versions ("v26.1.23", "26.3"), numerically per part.
int compareXrayVersions(const std::string& a, const std::string& b);

// The dependency check that runs until it has once succeeded, the cached
// version, and the geodata files.
class XrayProvisioner : public XrayProvisioning {
 public:
  explicit XrayProvisioner(EnvPtr env, std::optional<DownloadSettings> downloads = std::nullopt,
                           std::shared_ptr<EngineGeoData> geodata = nullptr,
                           GeoDownloadProgress* progress = &geoDownloadProgress());

  // A failed package and firewall check is retried at the next start, since
  // an install that failed on a flaky network may well work a minute later.
  Status ensureXray(const std::string& binPath, const CallContext& ctx) override;

  std::string versionCached(const std::string& binPath) override;
  void resetVersionCache() override;

  // The archive must match its published digest, the executable is checked
  // (ELF, a "version" run) beside binPath and only then renamed over it; the
  // old one is kept as binPath + ".bak". Clears the version cache on
  // success. One upgrade or engine download at a time.
  Status upgrade(const std::string& binPath, const CallContext& ctx) override;

  // The newest release tag, "" when the release page does not say.
  std::string latestTag(const CallContext& ctx) const;

  bool updateGeoData(const CallContext& ctx) override;
  bool refetchUnreadableGeoData(std::string_view engineOutput, const CallContext& ctx) override;

 private:
  std::string binaryOf(const std::string& binPath) const;
  Result<std::string> runVersion(const std::string& path, const StopSignal* cancel = nullptr) const;
  // Downloads and unpacks the release into the work directory: the path of
  // the unpacked executable.
  Result<std::string> fetchRelease(const std::string& work, const CallContext& ctx);
  Status unpack(const std::string& archive, const std::string& work, const CallContext& ctx) const;
  Status swapIn(const std::string& unpacked, const std::string& target, const CallContext& ctx);
  Status checkDependencies(const std::string& binPath, const CallContext& ctx);
  void checkVersion(const std::string& binPath);

  EnvPtr env_;
  DownloadSettings downloads_;
  bool online_ = false;
  Downloader downloader_;
  std::shared_ptr<EngineGeoData> geodata_;

  std::mutex dependencyMu_;
  bool dependenciesOk_ = false;

  EngineVersionCache versions_;
};

}  // namespace korb
