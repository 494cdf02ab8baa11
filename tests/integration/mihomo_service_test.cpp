// The real service binary with mihomo as its engine, in a network namespace
// of its own and a sandbox root: the mihomo stand-in starts from the stored
// node, the firewall rules go in, and shut-down removes the rules and leaves
// neither the engine nor its core running; with no engine installed, the
// service fetches the release build first.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "base/files.h"
#include "core/store/store.h"
#include "mihomo_test_env.h"
#include "provisioning/binary_arch.h"
#include "service_harness.h"
#include "support/child_process.h"
#include "support/netns.h"
#include "support/netns_runner.h"
#include "support/release_server.h"
#include "support/store_edits.h"
#include "support/test_ca.h"
#include "support/test_support.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using testing::ServiceHarness;

using testing::has;

// The mihomo router of these tests in the service's namespace (with a LAN
// bridge), holding one vmess node whose server is not there: the engine
// starts all the same. The service starts when the test has added what it
// needs.
testing::ServiceOptions mihomoRouter() {
  testing::ServiceOptions o;
  o.config = {{"proxy_engine", "clash"}, {"proxy_engine_pinned", true}};
  o.mihomoEngine = true;
  o.start = false;
  o.prepare = [](const testing::TempRoot& root) {
    auto store = NewStore(root.at("/etc/tandu-proxy/data.json"));
    ProxyNode n = testing::vmessNode(
        1,
        "vmess://" +
            testing::base64(
                R"({"add":"127.0.0.1","port":"9","id":"b831381d-6324-4d53-ad4f-8cda48b30811","aid":"0","net":"tcp"})"));
    n.outboundTag.clear();
    testing::edit(*store, &StoreEdit::SetDefaultNode, testing::edit(*store, &StoreEdit::AddNode, n));
    ASSERT_TRUE(store->Save());
  };
  return o;
}

// Adds the LAN bridge and runs the service until its first run is over.
void start(ServiceHarness& svc) {
  ASSERT_TRUE(svc.ns().ip({"link", "add", "br-lan", "type", "bridge"}));
  ASSERT_TRUE(svc.ns().ip({"link", "set", "br-lan", "up"}));
  ASSERT_TRUE(svc.launch().waitForStderr("========== 启动完成 ==========", 60s)) << svc.log();
}

// The controller's version answer, asked inside the namespace.
std::string controllerVersion(const ServiceHarness& svc) {
  return testing::runIn(svc.ns().name(), {"curl", "-s", "http://" + Config().clash.externalController + "/version"});
}

#define MIHOMO_OR_SKIP(svc)                                                                             \
  if (!testing::haveV2Ray()) GTEST_SKIP() << "Debian's v2ray is not installed (apt-get install v2ray)"; \
  START_OR_SKIP(svc)

TEST(MihomoService, RunsTheEngineAndTheFirewallAndShutsThemDown) {
  ServiceHarness svc(mihomoRouter());
  MIHOMO_OR_SKIP(svc);
  ASSERT_NO_FATAL_FAILURE(start(svc));
  std::string early = svc.log();
  EXPECT_TRUE(has(early, "[Mihomo] 已启动并完成配置加载, PID=")) << early;
  EXPECT_TRUE(has(early, "[Proxy] IPv4/IPv6 透明代理规则已启用（nft）")) << early;
  EXPECT_FALSE(has(early, "应用配置失败")) << early;
  EXPECT_TRUE(has(testing::runIn(svc.ns().name(), {"nft", "list", "tables"}), "table ip razizizeru")) << early;
  ASSERT_EQ(svc.enginePIDs().size(), 1u);
  EXPECT_TRUE(has(svc.root().read("/spawns"), " 600")) << svc.root().read("/spawns");
  // The controller answers inside the namespace.
  EXPECT_TRUE(has(controllerVersion(svc), "1.19.24"));

  const pid_t engine = svc.enginePIDs().back();
  svc.process().signal(SIGTERM);
  EXPECT_EQ(testing::exitCode(svc.process().wait(testing::kExitWait)), 0) << svc.log();
  EXPECT_EQ(testing::runIn(svc.ns().name(), {"nft", "list", "ruleset"}), "") << svc.log();
  EXPECT_TRUE(testing::waitProcessGone(engine));
  // Nothing listens on the engine's ports any more.
  EXPECT_EQ(testing::runIn(svc.ns().name(), {"sh", "-c", "ss -Hltn | wc -l"}), "0\n");
}

// No engine on the router and no package to install: the first start fetches
// the release build for this CPU from the release page and runs it.
TEST(MihomoService, WithNoEngineInstalledFetchesTheReleaseAndRunsIt) {
  ServiceHarness svc(mihomoRouter());
  MIHOMO_OR_SKIP(svc);
  ASSERT_EQ(::unlink(svc.root().at("/usr/bin/mihomo").c_str()), 0);
  // The release page lives in the service's namespace, where its loopback is.
  auto release = svc.ns().onThread([] { return std::make_unique<testing::ReleaseServer>(); });
  release->latestMihomo("v1.19.24");
  const std::string asset = "mihomo-linux-" + mihomoAssetArch(testing::releaseMachine()) + "-v1.19.24.gz";
  const std::string build = testing::releaseEngine("v1.19.24");
  release->mihomoAsset("v1.19.24", asset, testing::gzipStored(build));
  svc.root().write("/etc/ssl/test-ca.pem", readFile(testing::testCA().caFile()).value_or(""));
  svc.writeConfig(
      {{"proxy_engine", "clash"},
       {"proxy_engine_pinned", true},
       {"downloads", {{"ca_file", "/etc/ssl/test-ca.pem"}, {"mihomo_release_url", release->mihomoReleases()}}}});
  const char* path = std::getenv("PATH");
  svc.setEnv("PATH", testing::sourcePath("tests/support/opkg-bin") + ":" + (path ? path : "/usr/bin:/bin"));
  svc.setEnv("TANDU_OPKG_LOG", svc.root().at("/opkg.log"));
  // The release build hands engine command lines to the mihomo stand-in.
  svc.setEnv("TANDU_RELEASE_ENGINE_DELEGATE", testing::sourcePath("tests/engines/mihomo-standin"));

  ASSERT_NO_FATAL_FAILURE(start(svc));
  const std::string log = svc.log();
  EXPECT_TRUE(has(svc.root().read("/opkg.log"), "install mihomo")) << "packages come first";
  EXPECT_TRUE(has(log, "[Mihomo下载] 最新版本: v1.19.24")) << log;
  EXPECT_TRUE(has(log, "[依赖] mihomo ✓ 下载安装成功 (/usr/bin/mihomo)")) << log;
  EXPECT_TRUE(has(log, "[Mihomo] 已启动并完成配置加载, PID=")) << log;
  EXPECT_FALSE(has(log, "应用配置失败")) << log;
  EXPECT_EQ(svc.root().read("/usr/bin/mihomo"), build);
  EXPECT_EQ(release->mirror.hits("/mihomo/releases/download/v1.19.24/" + asset), 1);
  ASSERT_EQ(svc.enginePIDs().size(), 1u);
  EXPECT_TRUE(has(controllerVersion(svc), "1.19.24"));

  svc.process().signal(SIGTERM);
  EXPECT_EQ(testing::exitCode(svc.process().wait(testing::kExitWait)), 0) << svc.log();
}

}  // namespace
}  // namespace korb
