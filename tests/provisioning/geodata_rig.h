// A router in a sandbox root for the geodata tests: the geodata directory
// and search directories under the root, an opkg stand-in, and a loopback
// HTTPS mirror with three addresses per file ("/m1/geoip.dat" …).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "provisioning/geodata.h"
#include "support/captured_log.h"
#include "support/geodata.h"
#include "support/mirror_server.h"
#include "support/refused_port.h"
#include "support/standin_runner.h"
#include "support/test_support.h"

namespace korb::testing {

// The enhanced files, made once per test binary.
inline const std::string& goodGeoIP() {
  static const std::string s = enhancedGeoIP();
  return s;
}
inline const std::string& goodGeoSite() {
  static const std::string s = enhancedGeoSite();
  return s;
}
inline const std::string& good(const std::string& name) { return name == "geoip.dat" ? goodGeoIP() : goodGeoSite(); }

struct GeoRig {
  // Downloads go direct, whatever listens on this machine's engine port.
  RefusedPort noProxy;
  CapturedLog log;
  TempRoot root;
  std::shared_ptr<StandinRunner> runner = std::make_shared<StandinRunner>();
  MirrorServer mirror;
  GeoDownloadProgress progress;
  std::unique_ptr<GeoData> geo;

  GeoRig() {
    runner->script("opkg", "exit 0");
    rebuild();
  }
  // A GeoData on this root whose mirrors are /m1, /m2 and /m3 of the mirror.
  void rebuild() {
    GeoDataSettings s;
    for (const char* m : {"/m1/", "/m2/", "/m3/"}) {
      s.geoipMirrors.push_back(mirror.url(std::string(m) + "geoip.dat"));
      s.geositeMirrors.push_back(mirror.url(std::string(m) + "geosite.dat"));
    }
    s.download.caFile = testCA().caFile();
    s.download.internalProxy = noProxy.address();
    geo = std::make_unique<GeoData>(root.envWith(runner), s, &progress);
  }

  std::string dir() const { return root.at("/tmp/tandu-proxy/geodata"); }
  std::string target(const std::string& name) const { return dir() + "/" + name; }
  void putTarget(const std::string& name, const std::string& content) const {
    root.write("/tmp/tandu-proxy/geodata/" + name, content);
  }
  std::string content(const std::string& name) const { return readFile(target(name)).value_or("<missing>"); }
  bool isLink(const std::string& name) const { return std::filesystem::is_symlink(target(name)); }
  // Every name in the geodata directory, hidden ones included.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  int mirrorHits(const std::string& name) const {
    int n = 0;
    for (const char* m : {"/m1/", "/m2/", "/m3/"}) n += mirror.hits(std::string(m) + name);
    return n;
  }
};

inline CallContext aMinute() { return CallContext::withTimeout(std::chrono::minutes(1)); }

}  // namespace korb::testing
