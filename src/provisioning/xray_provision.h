// What an Xray start needs on the router: the executable (installed as a
// package when missing), a firewall tool, and the geodata files; plus the
// cached version of the executable and its in-place upgrade.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace korb {

inline constexpr const char* kXrayDefaultBinPath = "/usr/bin/xray";
inline constexpr const char* kGeoDataDir = "/tmp/tandu-proxy/geodata";
// Oldest release that speaks Hysteria2.
inline constexpr const char* kXrayHysteria2MinVersion = "v26.1.23";

// Run before every Xray start; binPath is the configured bin_path (empty
// means the default). The package and firewall check runs until it has once
// succeeded; a failure is retried at the next start, since an install that
// failed on a flaky network may well work a minute later.
Status ensureXray(const std::string& binPath);
// Forgets an earlier successful dependency check.
void resetXrayDependencyCheckForTesting();

// The version in "Xray 26.1.23 (…)" output: the second field of the first
// line that begins with "Xray "; "" when there is none.
std::string parseXrayVersion(const std::string& output);
// Compares dotted versions ("v26.1.23", "26.3"), numerically per part.
int compareXrayVersions(const std::string& a, const std::string& b);

// The cached version of the executable at binPath (empty: the default),
// asking the executable once; an unknown version ("") is cached too.
std::string getXrayVersionCached(const std::string& binPath);
void resetXrayVersionCache();

// Where a new Xray release comes from: the path of an unpacked candidate
// executable, which the upgrade moves into place. None is built in yet.
using XrayReleaseSource = std::function<Result<std::string>()>;
void setXrayReleaseSourceForTesting(XrayReleaseSource source);  // null restores

// Replaces the executable at binPath (a system path, rebased under the root)
// by the latest release: the old one is kept as binPath + ".bak" and comes
// back when the new one does not run in place. Clears the version cache on
// success. Does not restart the engine.
Status upgradeXray(const std::string& binPath);
// The same with a candidate executable at hand (a real path, not rebased).
Status installXrayUpgrade(const std::string& binPath, const std::string& candidate);

// Refreshes the geodata files; true when a file was replaced.
bool updateGeoData();

}  // namespace korb
