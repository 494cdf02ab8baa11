// What the rest of the service may use of provisioning: the download
// settings, the engines' executables and geodata files as the engine
// adapters and the start-up use them, the download progress the pages poll,
// and the plugin's own upgrade. Other subsystems include this header only;
// downloads, checks and installs stay inside the folder.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"
#include "core/app/collaborators.h"
#include "core/engine/internal_proxy.h"
#include "core/engine/kernel.h"

namespace korb {

struct Config;

// ---- downloads ----

inline constexpr const char* kXrayReleasesUrl = "https://github.com/XTLS/Xray-core/releases";
inline constexpr const char* kMihomoReleasesUrl = "https://github.com/MetaCubeX/mihomo/releases";

struct DownloadSettings {
  // Trusted certificate authorities (PEM) in place of the system's store; ""
  // keeps the system's. A real path (already under the root).
  std::string caFile;
  // The engines' release pages; the projects' own unless configured.
  std::string xrayReleases = kXrayReleasesUrl;
  std::string mihomoReleases = kMihomoReleasesUrl;
  // The engines' loopback HTTP proxy ("127.0.0.1:10810"), which downloads
  // go through when it answers. A machine that runs engines of its own
  // there (a test host) points it elsewhere.
  std::string internalProxy = internalProxyAddress();

  // The configured CA file, placed under env's root, and release pages.
  static DownloadSettings fromConfig(const Config& cfg, const Env& env);
};

// The status document of the service's download progress board, read by
// "/api/geo-status".
nlohmann::json GetGeoDownloadStatus();

// ---- geodata ----

inline constexpr const char* kGeoDataDir = "/tmp/tandu-proxy/geodata";

// The two rule databases both engines read, geoip.dat and geosite.dat, in
// kGeoDataDir.
class EngineGeoData : public GeoDataService {
 public:
  // Both files usable afterwards (possibly the standard edition, with a
  // warning); otherwise why not: the directory's error, or
  // "[GeoData] %s 不存在且下载失败". Ends early when ctx does.
  virtual Status ensureGeoData(const CallContext& ctx) = 0;
  // The engine could not read fileName ("geoip.dat" or "geosite.dat") at
  // start although it passed the checks: it is moved aside (fileName +
  // ".bad") and fetched again from the mirrors, within ctx. True when a new
  // file is in place.
  virtual bool refetchUnreadable(std::string_view fileName, const CallContext& ctx) = 0;
};

// The files from the configured mirrors and CA file (the defaults where the
// configuration says nothing), placed under env's root.
std::shared_ptr<EngineGeoData> newGeoData(EnvPtr env, const Config& cfg);

// After an engine start that failed with engineOutput: each geodata file the
// output says the engine could not read (rather than that it lacks a
// category, which the caller tells apart first) is fetched again through
// geodata.refetchUnreadable. True when one was replaced, so one more start
// is worth it; the caller makes that one, not more.
bool refetchUnreadableGeoData(EngineGeoData& geodata, std::string_view engineOutput, const CallContext& ctx);

// ---- the engines' executables ----

// The engine registry's install operation for Xray: done at once when the
// configured path or a fixed place has it, else the package "xray-core"
// within the package commands' own time-outs.
Status installXrayEngine(const Env& env, const Config* cfg);

// What the Xray adapters of one service share about the executable and the
// geodata. Binary paths are the system's own ("" means the default),
// rebased under the root.
class XrayProvisioning {
 public:
  virtual ~XrayProvisioning() = default;
  // Run before every Xray start, within ctx (the start's deadline and
  // stop): the package and firewall check until it has once succeeded, and
  // the geodata files. Ends early, before an install, once ctx has ended.
  virtual Status ensureXray(const std::string& binPath, const CallContext& ctx) = 0;
  // The version of the executable, asked once per executable file (a
  // replaced file is asked again); an unknown version ("") is kept too.
  virtual std::string versionCached(const std::string& binPath) = 0;
  virtual void resetVersionCache() = 0;
  // Replaces the executable by the latest checked release for this CPU,
  // within ctx; the old one comes back when the new one does not run in
  // place. Does not restart the engine.
  virtual Status upgrade(const std::string& binPath, const CallContext& ctx) = 0;
  // Refreshes the geodata files; true when a file was replaced.
  virtual bool updateGeoData(const CallContext& ctx) = 0;
  // After a start that failed with engineOutput: when the output says a
  // geodata file could not be read (rather than that it lacks a category),
  // that file is fetched again (EngineGeoData::refetchUnreadable). True
  // when one was replaced, so one more start is worth it; the caller makes
  // that one, not more.
  virtual bool refetchUnreadableGeoData(std::string_view engineOutput, const CallContext& ctx) = 0;
};

// Without geodata the provisioner gets files of its own that know no
// mirror, and without download settings it knows no release page: a
// machine that is not the router (a test) never goes online.
std::shared_ptr<XrayProvisioning> newXrayProvisioner(EnvPtr env,
                                                     std::optional<DownloadSettings> downloads = std::nullopt,
                                                     std::shared_ptr<EngineGeoData> geodata = nullptr);

// The engine registry's install operation for mihomo: done at once when the
// configured path or a fixed place has it, else ensureClashBinary bounded by
// the package commands' and the download's own time-outs.
Status installMihomoEngine(const Env& env, const Config* cfg,
                           const std::optional<DownloadSettings>& downloads = std::nullopt);

// Succeeds when a mihomo executable exists afterwards: tries the packages
// "mihomo", then "clash-meta", then (with download settings) the release
// download, within ctx.
Status ensureClashBinary(const Env& env, const std::string& binPath, const CallContext& ctx,
                         const std::optional<DownloadSettings>& downloads = std::nullopt);

// The first of the configured path and the known places that exists (links
// followed) and is no directory; empty when none is.
std::string detectExistingClashBinary(const Env& env, const std::string& binPath);

// Fails only when neither nftables nor iptables can be used afterwards:
// "nftables 和 iptables 均不可用，透明代理无法工作". Installs within ctx.
Status ensureFirewallDeps(const Env& env, const CallContext& ctx);

// ---- the plugin's upgrade ----

// The architecture this service was built for, in the names its release
// tables and the center's packages use ("mips" for big-endian 32-bit MIPS,
// "amd64", …); "" for a processor with no such name here.
std::string_view buildArch();

// "ipk", "apk" or "run": the pkg_format file when it names one of them,
// else "apk" when an apk program is on the search path, else "ipk".
std::string getPackageFormat(const Env& env);

// Whether url may be fetched as a package: it parses, its scheme is https
// and it names a host.
bool isPluginPackageURL(std::string_view url);

// The update document the pages last received; the URLs in it are the
// packages an upgrade may fetch.
class OfferedPackages {
 public:
  void replace(std::string document);
  // Whether url is a text anywhere in the document.
  bool offers(std::string_view url) const;

 private:
  mutable std::mutex mu_;
  std::string document_;
};

// The plugin's self-upgrade: an offered package downloaded over https and
// handed to the detached upgrade script.
class PluginUpgrader {
 public:
  virtual ~PluginUpgrader() = default;
  // Starts an upgrade from url on a task of its own; false while another
  // one runs. Every outcome is logged.
  virtual bool begin(std::string url) = 0;
  // Ends a wait or a download in progress; nothing starts afterwards.
  virtual void stop() = 0;
};

std::unique_ptr<PluginUpgrader> newPluginUpgrader(EnvPtr env, DownloadSettings settings);

}  // namespace korb
