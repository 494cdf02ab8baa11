// The Xray adapter against a real proxy core: Debian's v2ray behind the xray
// stand-in (tests/engines/xray-standin.sh). v2ray cannot check what only
// Xray knows (REALITY, flow, xhttp, hysteria2, "quic" sniffing, which the
// stand-in drops); the scripted engine (tests/engines/xray-scripted.sh)
// stands for the failures v2ray cannot be made to show.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/http_client.h"
#include "engine_adapter_fixture.h"
#include "support/wait_until.h"
#include "xray/xray_manager.h"
#include "xray/xray_traffic.h"
#include "xray_test_env.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::ExitServer;
using testing::VmessServer;
using testing::XrayRouter;

// The PID in "[Xray] 已启动并完成配置加载, PID=123".
pid_t startedPid(const CapturedLog& log) {
  // The newest matching line wins, so after a restart this gives the PID of the latest engine.
  // Without such a line the result is -1, which a caller must rule out before using it as a
  // process.
  auto lines = log.matching("已启动并完成配置加载, PID=");
  if (lines.empty()) return -1;
  return std::atoi(lines.back().substr(lines.back().rfind('=') + 1).c_str());
}

// Entries in /proc/PID/environ end in NUL, hence the '\0' delimiter. If the process is gone or
// unreadable the list is empty, so a caller has to check that it found what it looked for.
std::vector<std::string> environOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/environ");
  std::vector<std::string> out;
  std::string entry;
  while (std::getline(f, entry, '\0')) out.push_back(entry);
  return out;
}

class XrayLifecycle : public testing::EngineAdapterTest<testing::XrayEngine> {
 protected:
  // Both variables belong to the whole test process and engines inherit them; left set, they would
  // change the engines of later tests.
  void TearDown() override {
    EngineAdapterTest::TearDown();
    ::unsetenv("XRAY_SCRIPT_MODE");
    ::unsetenv("XRAY_LOCATION_ASSET");
  }
  // The script learns its mode from the inherited environment at spawn, so a call affects the next
  // start, not a running engine. A second call in the same test replaces the mode.
  void scripted(const char* mode) {
    router_->installEngine("tests/engines/xray-scripted.sh");
    ::setenv("XRAY_SCRIPT_MODE", mode, 1);
  }
  static HttpClient viaEngine() {
    return HttpClient(HttpClientOptions{.timeout = 10s, .proxy = "http://127.0.0.1:10810"});
  }
  static ProxyNode node(const VmessServer& s) { return testing::vmessNode(1, s.link("n1")); }
};

// Counting, and what both adapters share, is in engine_adapters_test.cpp.
TEST_F(XrayLifecycle, RunsOnItsFileAndGeodataAndARestartedEngineCountsFromZero) {
  VmessServer server;
  ExitServer dest;
  CapturedLog log;
  ::setenv("XRAY_LOCATION_ASSET", "/somewhere/else", 1);
  auto st = start({node(server)});
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(router_->spawnCount(), 1);
  EXPECT_NE(router_->root.read("/spawns").find("run -config " + router_->root.at("/etc/tandu-proxy/xray.json")),
            std::string::npos)
      << router_->root.read("/spawns");

  // Kept from the first start, because the log will name a second engine later and this one must
  // then be gone.
  pid_t pid = startedPid(log);
  ASSERT_GT(pid, 0);
  // Counted rather than just found: an environment can hold the same name twice, so the value set
  // above must be replaced, not joined by a second entry.
  int assets = 0;
  for (const auto& e : environOf(pid)) {
    if (e.rfind("XRAY_LOCATION_ASSET=", 0) == 0) {
      ++assets;
      EXPECT_EQ(e, "XRAY_LOCATION_ASSET=" + router_->root.at("/tmp/tandu-proxy/geodata"));
    }
  }
  EXPECT_EQ(assets, 1);

  std::vector<ProxyNode> nodes = {node(server)};
  auto resp = viaEngine().get(dest.url("/bytes?n=200000"));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_GE(adapter_->GetTrafficStats(nodes)[0].download, 200000);

  // A restarted engine counts from zero, and so does its first reading.
  st = start({node(server)});
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(testing::waitProcessGone(pid));
  resp = viaEngine().get(dest.url("/bytes?n=30000"));
  ASSERT_TRUE(resp.has_value());
  auto t = adapter_->GetTrafficStats(nodes);
  EXPECT_GE(t[0].download, 30000);
  // The limit is 30000 + 1500 + 2048 = 33548 bytes: room for protocol overhead, yet far below the
  // 200000 already counted, so a carried-over reading would fail.
  EXPECT_LT(t[0].download, 30000 + 30000 / 20 + 2048);
}

TEST_F(XrayLifecycle, CategoriesTheGeodataLacksAreDroppedForThisStartOnly) {
  VmessServer server;
  CapturedLog log;
  Policy p;
  p.id = 1;
  p.name = "测试";
  // Of the three categories here, netflix and XX are missing and cn exists. Each failed start
  // gives up one of them, so two failures and one success make the three spawns expected below.
  PolicyRule r1{.id = 1, .policyId = 1, .ruleType = "geosite", .matchValue = "netflix,cn", .action = "proxy"};
  PolicyRule r2{.id = 2, .policyId = 1, .ruleType = "geoip", .matchValue = "XX", .action = "direct"};
  p.rules = {r1, r2};
  auto st = start({node(server)}, &p);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(router_->spawnCount(), 3);
  auto retries = log.matching("[Xray] 检测到本地不支持的 geo 分类: ");
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_NE(retries[0].find("自动移除后重试 (第1次)"), std::string::npos) << retries[0];
  EXPECT_NE(retries[1].find("自动移除后重试 (第2次)"), std::string::npos) << retries[1];
  // The category is reported in lower case, xx, although the rule says XX.
  EXPECT_TRUE(log.contains("[Xray] 已自动跳过本地不支持的 geo 分类: map[geoip:xx:true geosite:netflix:true]"));
  // The given policy is untouched, and the written document has only cn left.
  EXPECT_EQ(p.rules[0].matchValue, "netflix,cn");
  std::string doc = router_->xrayConfig();
  EXPECT_EQ(doc.find("netflix"), std::string::npos);
  EXPECT_NE(doc.find("geosite:cn"), std::string::npos);

  // The next start finds them again.
  st = start({node(server)}, &p);
  ASSERT_TRUE(st.has_value());
  // Three more spawns, not one: what the first start dropped is not remembered.
  EXPECT_EQ(router_->spawnCount(), 6);
}

TEST_F(XrayLifecycle, AMissingCategoryEveryTimeEndsAfterFiveStarts) {
  scripted("geo-missing");
  CapturedLog log;
  auto st = start({testing::vmessNode(1, "vmess://" + testing::base64(R"({"add":"127.0.0.1","port":"1","id":"x"})"))});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "xray 启动失败: 重试次数过多");
  // The fifth failure still logs its retry line, but no sixth engine follows it.
  EXPECT_EQ(router_->spawnCount(), 5);
  auto retries = log.matching("[Xray] 检测到本地不支持的 geo 分类: geosite:netflix，自动移除后重试 (第");
  ASSERT_EQ(retries.size(), 5u);
  EXPECT_NE(retries[4].find("(第5次)"), std::string::npos);
  EXPECT_FALSE(adapter_->IsRunning());
}

TEST_F(XrayLifecycle, FailedStartsSayWhy) {
  CapturedLog log;
  ProxyNode n = testing::vmessNode(1, "vmess://" + testing::base64(R"({"add":"127.0.0.1","port":"1","id":"x"})"));

  scripted("exit-early");
  auto st = start({n});
  ASSERT_FALSE(st.has_value());
  // The exit status comes first, then the engine's own output on a new line.
  EXPECT_EQ(st.error().message(), "xray 启动失败: exit status 3\nscripted xray: giving up at once\n");
  EXPECT_FALSE(adapter_->IsRunning());
  EXPECT_EQ(adapter_->LastExitReason(), "");  // the failed child was stopped

  scripted("never-listen");
  // A failing start need not wait the full 90 seconds.
  router_->xray.readyTimeout = 1500ms;
  // The adapter is built anew so that it works with the shortened timeout.
  rebuild();
  st = start({n});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "xray 启动失败: 等待监听 127.0.0.1:10810 超时\n");
  std::istringstream spawns(router_->root.read("/spawns"));
  pid_t pid = 0;
  // Each line starts with a PID, where atoi stops at the first non-digit. The last line read is
  // the newest spawn, so the earlier exit-early engine is passed over.
  for (std::string line; std::getline(spawns, line);) pid = std::atoi(line.c_str());
  EXPECT_TRUE(testing::waitProcessGone(pid)) << "the engine that never listened still runs";

  // No rebuild here: the path is read from the configuration at each start.
  router_->cfg.update([&](Config& w) { w.xray.binPath = "/opt/xray/xray"; });
  st = start({n});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "启动 xray 失败: fork/exec " + router_->root.at("/opt/xray/xray") + ": no such file or directory");
}

TEST_F(XrayLifecycle, NothingStartsWithoutGeodata) {
  testing::removeTree(router_->root.at("/tmp/tandu-proxy/geodata"));
  // The link is not a usable one, which does not matter: the geodata check fails before any
  // document is written or engine spawned.
  auto st = start({testing::vmessNode(1, "vmess://x")});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "[GeoData] geoip.dat 不存在且下载失败");
  EXPECT_EQ(router_->spawnCount(), 0);
  EXPECT_FALSE(fileExists(router_->root.at("/etc/tandu-proxy/xray.json")));
}

TEST_F(XrayLifecycle, VersionAndUpgradeOfTheDefaultPath) {
  EXPECT_EQ(adapter_->Name(), "xray");
  EXPECT_TRUE(adapter_->SupportsUpgrade());
  EXPECT_EQ(adapter_->Version(), "26.1.23");
  router_->cfg.update([&](Config& w) { w.xray.binPath = ""; });

  // No release page known: the upgrade says where to get the build by hand
  // and leaves the installed one alone.
  auto st = adapter_->Upgrade(nullptr);
  ASSERT_FALSE(st.has_value());
  // A search from position 0 compared with 0 tests for a prefix, leaving the rest of the message
  // open.
  EXPECT_EQ(st.error().message().rfind("自动下载失败（需要代理已开启），请手动下载 Xray-", 0), 0u)
      << st.error().message();
  EXPECT_EQ(adapter_->Version(), "26.1.23");
  EXPECT_FALSE(adapter_->UpdateGeoData());
}

}  // namespace
}  // namespace korb
