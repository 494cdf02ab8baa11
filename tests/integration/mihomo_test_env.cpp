#include "mihomo_test_env.h"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace korb::testing {

using namespace std::chrono_literals;

void prepareMihomoRouter(const TempRoot& root, SharedConfig& cfg, const std::string& spawnsFile) {
  (void)makeDirs(root.at("/usr/bin"));
  ::unlink(root.at("/usr/bin/mihomo").c_str());
  // symlink fails on an existing path, hence the unlink just before it.
  if (::symlink(sourcePath("tests/engines/mihomo-standin").c_str(), root.at("/usr/bin/mihomo").c_str()) != 0) {
    ADD_FAILURE() << "cannot link the engine";
  }
  writeDefaultGeoData(root.at("/tmp/tandu-proxy/geodata"));
  const int tproxyPort = freePortPair(), dnsPort = freePort(), mixedPort = freePort(), controller = freePort();
  cfg.update([&](Config& c) {
    c.clash.tproxyPort = tproxyPort;
    c.clash.dnsPort = dnsPort;
    c.clash.mixedPort = mixedPort;
    c.clash.externalController = strf("127.0.0.1:%d", int64_t{controller});
  });
  ::setenv("MIHOMO_STANDIN_SPAWNS", spawnsFile.c_str(), 1);
}

MihomoRouter::MihomoRouter() {
  // As the Xray router's: the stand-in starts slowly on a loaded machine.
  deps.testReadyTimeout = std::chrono::seconds(60);
  cfg.update([](Config& c) { c.proxyEngine = "clash"; });
  prepareMihomoRouter(root, cfg, spawns);
}

MihomoRouter::~MihomoRouter() {
  // Clears variables that tests set themselves too, even after a failed assertion.
  for (const char* v : {"MIHOMO_STANDIN_SPAWNS", "MIHOMO_STANDIN_MISSING_GEO", "MIHOMO_STANDIN_STUCK_GEO",
                        "MIHOMO_STANDIN_NO_DASH_V", "MIHOMO_STANDIN_DNS"}) {
    ::unsetenv(v);
  }
}

int MihomoRouter::spawnCount() const {
  std::ifstream f(spawns);
  std::string text((std::istreambuf_iterator<char>(f)), {});
  // Counts newlines, so a missing file gives 0.
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

pid_t MihomoRouter::lastSpawn() const {
  std::ifstream f(spawns);
  std::string line, last;
  while (std::getline(f, line)) last = line;
  // atoi turns an empty last line into 0, the "no run" answer.
  return static_cast<pid_t>(std::atoi(last.c_str()));
}

HttpClient MihomoRouter::viaEngine() const {
  return HttpClient(
      HttpClientOptions{.timeout = 10s, .proxy = strf("http://127.0.0.1:%d", cfg.get()->clash.mixedPort)});
}

}  // namespace korb::testing
