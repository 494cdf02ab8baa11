// The real service binary with mihomo as its engine, in a network namespace
// of its own and a sandbox root: the mihomo stand-in starts from the stored
// node, the firewall rules go in, and shut-down removes the rules and leaves
// neither the engine nor its core running.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "core/store/store.h"
#include "mihomo_test_env.h"
#include "support/child_process.h"
#include "support/netns.h"
#include "support/netns_runner.h"

namespace korb {
namespace {

using namespace std::chrono_literals;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(MihomoService, RunsTheEngineAndTheFirewallAndShutsThemDown) {
  if (!testing::haveV2Ray()) GTEST_SKIP() << "Debian's v2ray is not installed (apt-get install v2ray)";
  testing::NetNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << "cannot create a network namespace here: " << ns.error();
  ASSERT_TRUE(ns.ip({"link", "add", "br-lan", "type", "bridge"}));
  ASSERT_TRUE(ns.ip({"link", "set", "br-lan", "up"}));
  testing::MihomoRouter router;
  testing::TempDir out;
  Config cfg = router.cfg;
  cfg.apiPort = testing::freePortPair();
  cfg.proxyEnginePinned = true;
  ASSERT_TRUE(SaveConfig(cfg, router.root.at("/etc/tandu-proxy/config.json")));
  {
    auto store = NewStore(router.root.at("/etc/tandu-proxy/data.json"));
    ProxyNode n = testing::vmessNode(
        1,
        "vmess://" +
            testing::base64(
                R"({"add":"127.0.0.1","port":"9","id":"b831381d-6324-4d53-ad4f-8cda48b30811","aid":"0","net":"tcp"})"));
    n.outboundTag.clear();
    store->SetDefaultNode(store->AddNode(n));
    ASSERT_TRUE(store->Save());
  }

  testing::ChildProcess p;
  p.start(
      ns.command({TANDU_EXE}),
      {{"TANDU_ROOT", router.root.path()}, {"TANDU_PUBLIC_IP_SERVICES", ""}, {"MIHOMO_STANDIN_SPAWNS", router.spawns}},
      out.path());
  ASSERT_TRUE(p.waitForStderr("========== 启动完成 ==========", 60s)) << p.stderrText();
  std::string early = p.stderrText();
  EXPECT_TRUE(has(early, "[Mihomo] 已启动并完成配置加载, PID=")) << early;
  EXPECT_TRUE(has(early, "[Proxy] IPv4/IPv6 透明代理规则已启用（nft）")) << early;
  EXPECT_FALSE(has(early, "应用配置失败")) << early;
  EXPECT_TRUE(has(testing::runIn(ns.name(), {"nft", "list", "tables"}), "table ip razizizeru")) << early;
  ASSERT_EQ(router.spawnCount(), 1);
  EXPECT_TRUE(has(router.root.read("/spawns"), " 600")) << router.root.read("/spawns");
  // The controller answers inside the namespace.
  EXPECT_TRUE(
      has(testing::runIn(ns.name(), {"curl", "-s", "http://" + cfg.clash.externalController + "/version"}), "1.19.24"));

  const pid_t engine = router.lastSpawn();
  p.signal(SIGTERM);
  auto status = p.wait(10s);
  ASSERT_TRUE(status.has_value()) << p.stderrText();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << p.stderrText();
  EXPECT_EQ(testing::runIn(ns.name(), {"nft", "list", "ruleset"}), "") << p.stderrText();
  EXPECT_TRUE(testing::waitProcessGone(engine));
  // Nothing listens on the engine's ports any more.
  EXPECT_EQ(testing::runIn(ns.name(), {"sh", "-c", "ss -Hltn | wc -l"}), "0\n");
}

}  // namespace
}  // namespace korb
