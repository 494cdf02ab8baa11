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
#include "support/captured_log.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::ExitServer;
using testing::MihomoRouter;
using testing::VmessServer;

// The direct children of a process.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t c;
  while (f >> c) out.push_back(c);
  return out;
}

// The counters include the request and response headers and the vmess
// framing: a little more than the body, never less.
void expectAbout(int64_t counted, int64_t body) {
  EXPECT_GE(counted, body);
  EXPECT_LT(counted, body + body / 20 + 4096);
}

using MihomoLifecycle = testing::EngineAdapterTest<MihomoRouter, ClashManager, &MihomoRouter::deps>;

TEST_F(MihomoLifecycle, CarriesTrafficCountsItReloadsAndStopsWithoutAChildLeft) {
  VmessServer server;
  ExitServer dest;
  CapturedLog log;
  const ProxyNode node = testing::vmessNode(1, server.link("n1"));
  auto st = start({node});
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(adapter_->IsRunning());
  EXPECT_EQ(adapter_->LastExitReason(), "");
  ASSERT_EQ(router_->spawnCount(), 1);
  const pid_t pid = router_->lastSpawn();
  EXPECT_TRUE(log.contains(strf("[Mihomo] 已启动并完成配置加载, PID=%d", static_cast<int64_t>(pid))));
  std::string spawn = router_->root.read("/spawns");
  EXPECT_NE(spawn.find("-d " + router_->root.at("/tmp/tandu-proxy/geodata") + " -f " +
                       router_->root.at("/etc/tandu-proxy/mihomo.yaml")),
            std::string::npos)
      << spawn;

  // Bytes through the node show as its traffic, then only the growth.
  const std::vector<ProxyNode> nodes = {node, testing::vmessNode(2, server.link("unused"))};
  auto resp = router_->viaEngine().get(dest.url("/bytes?n=200000"));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  ASSERT_EQ(resp->body.size(), 200000u);
  auto t = adapter_->GetTrafficStats(nodes);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].tag, "proxy-1");
  expectAbout(t[0].download, 200000);
  EXPECT_GT(t[0].upload, 0);
  EXPECT_EQ(t[0].total, t[0].upload + t[0].download);
  EXPECT_EQ(t[1], (NodeTraffic{"proxy-2", 0, 0, 0}));
  EXPECT_EQ(adapter_->GetTrafficStats(nodes)[0], (NodeTraffic{"proxy-1", 0, 0, 0}));
  resp = router_->viaEngine().get(dest.url("/bytes?n=50000"));
  ASSERT_TRUE(resp.has_value());
  expectAbout(adapter_->GetTrafficStats(nodes)[0].download, 50000);

  // The engine loads its file again in place and keeps carrying traffic.
  auto reloaded = adapter_->ReloadRuntime(CallContext::withTimeout(10s));
  ASSERT_TRUE(reloaded.has_value()) << reloaded.error().message();
  EXPECT_TRUE(adapter_->IsRunning());
  EXPECT_EQ(router_->lastSpawn(), pid);
  resp = router_->viaEngine().get(dest.url("/bytes?n=30000"));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  expectAbout(adapter_->GetTrafficStats(nodes)[0].download, 30000);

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

TEST_F(MihomoLifecycle, AnExternalKillIsSeenAsAnUnexpectedExit) {
  VmessServer server;
  CapturedLog log;
  auto st = start({testing::vmessNode(1, server.link("n1"))});
  ASSERT_TRUE(st.has_value()) << st.error().message();
  const pid_t pid = router_->lastSpawn();
  auto children = childrenOf(pid);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  for (int i = 0; i < 250 && adapter_->IsRunning(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(adapter_->IsRunning());
  EXPECT_EQ(adapter_->LastExitReason(), "内核意外退出: signal: killed");
  EXPECT_TRUE(
      log.contains(strf("[Mihomo] 内核意外退出 PID=%d: 内核意外退出: signal: killed", static_cast<int64_t>(pid))));
  for (pid_t c : children) EXPECT_TRUE(testing::waitProcessGone(c)) << "v2ray " << c << " outlived the engine";
  adapter_->Stop();
  EXPECT_EQ(adapter_->LastExitReason(), "");
}

}  // namespace
}  // namespace korb
