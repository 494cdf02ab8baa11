// A router in a sandbox root for the mihomo adapter's end-to-end tests: the
// mihomo stand-in (tests/engines/mihomo-standin: Debian's v2ray behind
// mihomo's command lines and controller) at /usr/bin/mihomo, small geodata
// files, and free loopback ports for every listener of the engine, so no
// test needs the fixed ones.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/app/config.h"
#include "mihomo/clash_manager.h"
#include "support/test_support.h"
#include "xray_test_env.h"

namespace korb::testing {

// Puts the stand-in at /usr/bin/mihomo under the root, the default geodata
// in the geodata directory, free ports into cfg's "clash" section, and
// names spawnsFile as the stand-in's record of its runs.
void prepareMihomoRouter(const TempRoot& root, SharedConfig& cfg, const std::string& spawnsFile);

struct MihomoRouter {
  TempRoot root;
  SharedConfig cfg;
  std::string spawns = root.at("/spawns");
  ClashEngineDeps deps = ClashEngineDeps::forEnv(root.env());

  MihomoRouter();
  ~MihomoRouter();
  int spawnCount() const;
  // The PID of the newest engine run, 0 when none.
  pid_t lastSpawn() const;
  std::string yaml() const { return root.read("/etc/tandu-proxy/mihomo.yaml"); }
  // An HTTP client that sends through the engine's mixed listener.
  HttpClient viaEngine() const;
};

}  // namespace korb::testing
