// The engine's asset directory: mihomo looks for "GeoIP.dat" and
// "GeoSite.dat" where the router keeps "geoip.dat" and "geosite.dat", so the
// capitalised names are links to the files (several MiB each on tmpfs; a
// copy is made only where no kind of link can be). Earlier versions of the
// service ran mihomo in the configuration directory and left engine files
// there, which are cleared away.
#pragma once

#include <functional>
#include <string>

#include "base/env.h"
#include "base/error.h"

namespace korb::mihomo {

// Makes sure geoip.dat and geosite.dat are in the geodata directory.
using GeoDataEnsurer = std::function<Status()>;

// Runs ensure (when given), creates the geodata directory under env's root
// and links the capitalised names to the files.
Status prepareMihomoGeoData(const Env& env, const GeoDataEnsurer& ensure);

// Puts at link a symbolic link to target (an absolute path), else a hard
// link, else a copy with mode 0644. Whatever was at link goes first; a
// target that cannot be looked up is the error.
Status replaceFileWithSymlink(const std::string& target, const std::string& link);

// Removes the old engine files from dir (a path of the system, as the
// configuration names it), unless dir is the geodata directory itself or a
// link in the geodata directory resolves to the file.
void cleanupLegacyMihomoGeoData(const Env& env, const std::string& dir);

}  // namespace korb::mihomo
