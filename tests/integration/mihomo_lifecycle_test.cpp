// The mihomo adapter against a real proxy core: Debian's v2ray behind the
// mihomo stand-in (tests/engines/mihomo-standin), which checks every
// document with the published schema and the reference check and serves the
// controller. What the stand-in cannot show: proxy types v2ray lacks and
// rule matching beyond the MATCH target.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/http_client.h"
#include "engine_adapter_fixture.h"
#include "mihomo_test_env.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using testing::ExitServer;
using testing::VmessServer;

// The direct children of a process.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t c;
  while (f >> c) out.push_back(c);
  return out;
}

using MihomoLifecycle = testing::EngineAdapterTest<testing::MihomoEngine>;

// Counting, and what both adapters share, is in engine_adapters_test.cpp.
TEST_F(MihomoLifecycle, ReloadsInPlaceAndStopsWithoutAChildLeft) {
  VmessServer server;
  ExitServer dest;
  const ProxyNode node = testing::vmessNode(1, server.link("n1"));
  auto st = start({node});
  ASSERT_TRUE(st.has_value()) << st.error().message();
  ASSERT_EQ(router_->spawnCount(), 1);
  const pid_t pid = router_->lastSpawn();
  std::string spawn = router_->root.read("/spawns");
  EXPECT_NE(spawn.find("-d " + router_->root.at("/tmp/tandu-proxy/geodata") + " -f " +
                       router_->root.at("/etc/tandu-proxy/mihomo.yaml")),
            std::string::npos)
      << spawn;
  const std::vector<ProxyNode> nodes = {node};
  auto resp = router_->viaEngine().get(dest.url("/bytes?n=50000"));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_GE(adapter_->GetTrafficStats(nodes)[0].download, 50000);

  // The engine loads its file again in place and keeps carrying traffic.
  auto reloaded = adapter_->ReloadRuntime(CallContext::withTimeout(10s));
  ASSERT_TRUE(reloaded.has_value()) << reloaded.error().message();
  EXPECT_TRUE(adapter_->IsRunning());
  EXPECT_EQ(router_->lastSpawn(), pid);
  resp = router_->viaEngine().get(dest.url("/bytes?n=30000"));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  auto t = adapter_->GetTrafficStats(nodes)[0];
  EXPECT_GE(t.download, 30000);
  EXPECT_LT(t.download, 30000 + 30000 / 20 + 4096);

  auto children = childrenOf(pid);
  ASSERT_FALSE(children.empty());
  adapter_->Stop();
  EXPECT_FALSE(adapter_->IsRunning());
  EXPECT_EQ(adapter_->LastExitReason(), "");
  EXPECT_TRUE(testing::waitProcessGone(pid));
  for (pid_t c : children) EXPECT_TRUE(testing::waitProcessGone(c)) << "v2ray " << c << " outlived the engine";
  // The controller is gone: zeros, and nothing to read.
  EXPECT_EQ(adapter_->GetTrafficStats(nodes)[0], (NodeTraffic{"proxy-1", 0, 0, 0}));
}

TEST_F(MihomoLifecycle, AnExternalKillTakesTheCoreAlong) {
  VmessServer server;
  auto st = start({testing::vmessNode(1, server.link("n1"))});
  ASSERT_TRUE(st.has_value()) << st.error().message();
  const pid_t pid = router_->lastSpawn();
  auto children = childrenOf(pid);
  ASSERT_FALSE(children.empty());
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  for (pid_t c : children) EXPECT_TRUE(testing::waitProcessGone(c)) << "v2ray " << c << " outlived the engine";
}

}  // namespace
}  // namespace korb
