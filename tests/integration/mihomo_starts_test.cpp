// Starts of the mihomo adapter that do not go straight through: geo
// categories the router's geodata lacks (the stand-in reads the real
// GeoSite.dat of the asset directory, or is told to insist on one), a binary
// that cannot run, and a controller reachable from the LAN.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "mihomo_test_env.h"
#include "support/captured_log.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::MihomoRouter;
using testing::VmessServer;

// Gives each test its own sandbox router and a manager that points at that router's config;
// start() then pushes one node through the manager.
class MihomoStarts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::haveV2Ray()) GTEST_SKIP() << "v2ray/v2ctl missing (apt-get install v2ray)";
    router_ = std::make_unique<MihomoRouter>();
    // Set before the manager is handed deps; the secret test loads this same file to see what was
    // saved.
    router_->deps.configFile = router_->root.at("/etc/tandu-proxy/config.json");
    clash_ = std::make_unique<ClashManager>(&router_->cfg, router_->deps);
  }
  void TearDown() override {
    // clash_ is still null when SetUp skipped, since the skip returns before either pointer is
    // made.
    if (clash_) clash_->Stop();
  }
  // Ties the node to a single all-devices group through its outboundTag, so a default rule set
  // needs no other group. A null policy starts the engine without policy rules.
  Status start(const ProxyNode& node, const Policy* policy) {
    DeviceGroup all;
    all.id = 1;
    all.name = "所有设备";
    all.enabled = true;
    all.allDevices = true;
    all.outboundTag = node.outboundTag;
    return clash_->StartWithRetry({node}, policy, {all}, {}, {}, testing::startContext());
  }
  // One geosite rule holds the whole comma-separated list, so dropping a category means editing
  // inside matchValue, not removing a rule. The closing match rule takes whatever the list does
  // not.
  static Policy geositePolicy(const std::string& categories) {
    Policy p;
    p.id = 1;
    p.name = "测试";
    p.rules = {PolicyRule{.id = 1, .policyId = 1, .ruleType = "geosite", .matchValue = categories, .action = "proxy"},
               PolicyRule{.id = 2, .policyId = 1, .ruleType = "match", .matchValue = "", .action = "proxy"}};
    return p;
  }

  // Declared before clash_ because members are destroyed in reverse: the manager holds a pointer
  // to router_->cfg and must go first.
  std::unique_ptr<MihomoRouter> router_;
  std::unique_ptr<ClashManager> clash_;
};

TEST_F(MihomoStarts, ACategoryTheGeodataLacksIsDroppedForThisStartOnly) {
  VmessServer server;
  CapturedLog log;
  Policy p = geositePolicy("abc,cn");
  auto st = start(testing::vmessNode(1, server.link("n1")), &p);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  // The first run fails over abc, the second starts with cn alone.
  EXPECT_EQ(router_->spawnCount(), 2);
  EXPECT_TRUE(log.contains("[Mihomo] 检测到本地 GeoData 不支持的分类: geosite:abc，自动移除后重试 (第1次)"));
  EXPECT_TRUE(log.contains("[Mihomo] 已自动跳过本地不支持的 Geo 分类: map[geosite:abc:true]"));
  EXPECT_EQ(p.rules[0].matchValue, "abc,cn");  // the caller's policy is untouched
  std::string yaml = router_->yaml();
  EXPECT_EQ(yaml.find("GEOSITE,abc"), std::string::npos);
  EXPECT_NE(yaml.find("GEOSITE,cn"), std::string::npos);
}

TEST_F(MihomoStarts, TheSameCategoryTwiceEndsTheStart) {
  ::setenv("MIHOMO_STANDIN_STUCK_GEO", "geosite:abc", 1);
  Policy p = geositePolicy("abc");
  auto st =
      start(testing::vmessNode(1, "vmess://" + testing::base64(R"({"add":"127.0.0.1","port":"1","id":"x"})")), &p);
  ASSERT_FALSE(st.has_value());
  const std::string msg = st.error().message();
  // rfind with position 0 matches only at the start, so this is a prefix check; the engine's own
  // output follows the exit status.
  EXPECT_EQ(msg.rfind("mihomo 启动失败: exit status 1\n", 0), 0u) << msg;
  EXPECT_NE(msg.find("list abc not found in geosite.dat"), std::string::npos) << msg;
  // A repeat of an already removed category stops the loop at once, well before the limit of 32.
  EXPECT_EQ(router_->spawnCount(), 2);
  EXPECT_FALSE(clash_->IsRunning());
  // A start that failed does not count as an exit of a running engine, so no reason is kept.
  EXPECT_EQ(clash_->LastExitReason(), "");
}

TEST_F(MihomoStarts, ThirtyTwoRemovalsAndNoMore) {
  std::string many;
  // Builds "missing0,missing1,...,missing39": 40 names, 8 more than the retries allow.
  for (int i = 0; i < 40; ++i) many += strf("%smissing%d", i ? "," : "", static_cast<int64_t>(i));
  Policy p = geositePolicy(many);
  CapturedLog log;
  auto st =
      start(testing::vmessNode(1, "vmess://" + testing::base64(R"({"add":"127.0.0.1","port":"1","id":"x"})")), &p);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "mihomo 启动失败: 无效 Geo 分类过多，已重试 32 次");
  // Each run uncovers one missing category. The 32nd removal is still logged, but no 33rd run
  // follows it.
  EXPECT_EQ(router_->spawnCount(), 32);
  EXPECT_EQ(log.matching("[Mihomo] 检测到本地 GeoData 不支持的分类: ").size(), 32u);
  EXPECT_TRUE(log.contains("自动移除后重试 (第32次)"));
  EXPECT_FALSE(clash_->IsRunning());
}

TEST_F(MihomoStarts, ABinaryThatCannotRun) {
  // Mode 0644 has no execute bit, which makes exec fail with "permission denied" even for root.
  router_->root.write("/opt/mihomo", "not a program", 0644);
  router_->cfg.update([&](Config& w) { w.clash.binPath = "/opt/mihomo"; });
  auto st = start(testing::vmessNode(1, "vmess://x"), nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "启动 mihomo 失败: fork/exec " + router_->root.at("/opt/mihomo") + ": permission denied");
  EXPECT_FALSE(clash_->IsRunning());
}

// A controller on every address would hand the engine to the LAN: a secret
// is made once, kept in config.json, and the engine demands it; the log
// says so without showing it.
TEST_F(MihomoStarts, AControllerOpenToTheLANGetsASecret) {
  VmessServer server;
  CapturedLog log;
  const std::string port = router_->cfg.get()->clash.externalController.substr(10);
  router_->cfg.update([&](Config& w) { w.clash.externalController = "0.0.0.0:" + port; });
  auto st = start(testing::vmessNode(1, server.link("n1")), nullptr);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  const std::string secret = router_->cfg.get()->clash.secret;
  ASSERT_EQ(secret.size(), 32u);
  auto saved = LoadConfig(router_->root.at("/etc/tandu-proxy/config.json"));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->clash.secret, secret);
  EXPECT_TRUE(log.contains("已生成访问密钥"));
  for (const auto& m : log.messages()) EXPECT_EQ(m.find(secret), std::string::npos) << m;

  HttpClient plain(HttpClientOptions{.timeout = 5s});
  // Sent without the secret, so the engine must answer 401; the reload below goes through the
  // manager and has to succeed against the same controller.
  auto refused = plain.get("http://127.0.0.1:" + port + "/version");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 401);
  EXPECT_TRUE(clash_->ReloadRuntime(CallContext::withTimeout(10s)).has_value());

  // The next start keeps the secret it has.
  st = start(testing::vmessNode(1, server.link("n1")), nullptr);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(router_->cfg.get()->clash.secret, secret);
  // The log spans both starts, so a count of one shows that the second made no new secret.
  EXPECT_EQ(log.matching("已生成访问密钥").size(), 1u);
}

TEST_F(MihomoStarts, VersionFromDashVOrElseVersion) {
  EXPECT_EQ(clash_->Version(), "1.19.24");
  ::setenv("MIHOMO_STANDIN_NO_DASH_V", "1", 1);
  ::setenv("MIHOMO_STANDIN_VERSION", "1.19.30", 1);
  // A new cache and a new manager, so the 1.19.24 read above cannot be returned again.
  router_->deps.versions = std::make_shared<EngineVersionCache>();
  ClashManager fresh(&router_->cfg, router_->deps);
  // EXPECT lets the test run on to the unsetenv below; ~MihomoRouter does not clear
  // MIHOMO_STANDIN_VERSION.
  EXPECT_EQ(fresh.Version(), "1.19.30");
  ::unsetenv("MIHOMO_STANDIN_VERSION");
}

}  // namespace
}  // namespace korb
