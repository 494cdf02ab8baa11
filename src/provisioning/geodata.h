// The two rule databases both engines read, geoip.dat and geosite.dat, in
// the geodata directory (on tmpfs on a router, so empty after every boot).
// ensureGeoData makes both present before an engine starts, preferring, in
// this order: a valid file on persistent storage (linked, so it costs no
// memory), a valid file already in place, a copy from a known directory, the
// router's packages (only when nothing is there), and the mirrors. Valid
// means the enhanced edition that also reads as the engines' list of
// records (geodata_records.h); a file in place that reads as no list is
// moved aside (NAME.bad) and replaced, as is one the engine refused at
// start. updateGeoData replaces them with newer valid downloads once a
// month.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "core/app/collaborators.h"
#include "core/engine/kernel.h"
#include "provisioning/downloads.h"
#include "provisioning/geodata_storage.h"
#include "provisioning/provisioning_service.h"

namespace korb {

struct Config;

inline constexpr auto kGeoDownloadTimeout = std::chrono::seconds(180);
inline constexpr auto kGeoUpdateTimeout = std::chrono::seconds(120);

// The mirrors of a file when the configuration names none: two CDN mirrors
// of the rule projects' release branches, then the latest release's asset.
std::vector<std::string> defaultGeoDataMirrors(std::string_view fileName);
// Where a router keeps geodata files of its own, as the system names them.
const std::vector<std::string>& geoDataSearchDirs();
// The geodata files a failed engine start's output names as unreadable
// (Xray's "failed to load geoip: …", mihomo's "can't initial GeoIP: …", a line
// naming "geosite.dat" in any case, but no line mihomo logs at level info),
// in the order geoip.dat, geosite.dat. A missing category is the caller's to
// tell apart first.
std::vector<std::string> unreadableGeoFiles(std::string_view engineOutput);

struct GeoDataSettings {
  std::vector<std::string> geoipMirrors;
  std::vector<std::string> geositeMirrors;
  DownloadSettings download;

  const std::vector<std::string>& mirrorsOf(std::string_view fileName) const {
    return fileName == "geoip.dat" ? geoipMirrors : geositeMirrors;
  }
  // The configured mirrors and CA file, the defaults where the
  // configuration says nothing; the CA file is placed under env's root.
  static GeoDataSettings fromConfig(const Config& cfg, const Env& env);
};

class GeoData : public EngineGeoData {
 public:
  GeoData(EnvPtr env, GeoDataSettings settings, GeoDownloadProgress* progress = &geoDownloadProgress());

  Status ensureGeoData(const CallContext& ctx) override;
  // True when a file was replaced by a valid, different download; every
  // failure is logged and leaves the old file.
  bool updateGeoData(const CallContext& ctx) override;
  bool refetchUnreadable(std::string_view fileName, const CallContext& ctx) override;

  // The target of fileName under the root.
  std::string target(std::string_view fileName) const;
  // Puts a valid copy (or an unpacked ".gz") from the search directories at
  // target: whether a file was put there, and its size.
  std::pair<bool, int64_t> copyGeoDataFromSearchPaths(std::string_view fileName, const std::string& target) const;

 private:
  // The geodata lock, waited for only as long as ctx allows.
  Result<std::unique_lock<std::timed_mutex>> lock(const CallContext& ctx);
  Status ensureOne(std::string_view fileName, const CallContext& ctx);
  // The download step of ensureGeoData: true when a mirror delivered.
  bool downloadEnhanced(std::string_view fileName, const CallContext& ctx);
  void installFromPackages(const CallContext& ctx) const;
  // The enhanced edition, readable as records.
  bool usable(const std::string& path, std::string_view fileName) const;
  // Moves a file in place that reads as no list of records to path +
  // ".bad"; true when it did.
  bool setAsideIfUnreadable(std::string_view fileName, const std::string& path) const;
  void setAside(std::string_view fileName, const std::string& path, const Error& why) const;
  bool updateOne(std::string_view fileName, const CallContext& ctx);
  std::vector<std::string> searchDirs() const;

  EnvPtr env_;
  GeoDataSettings settings_;
  Downloader downloader_;
  std::timed_mutex mu_;  // the geodata lock: whole runs, downloads included
};

}  // namespace korb
