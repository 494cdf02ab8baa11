// The real service on a fresh router: an empty geodata directory, no
// package, and a loopback HTTPS mirror (certificate from the test authority,
// trusted through the configured CA file). The first apply fetches both
// enhanced files and Xray (the stand-in over Debian's v2ray) starts on them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "core/store/store.h"
#include "support/mirror_server.h"
#include "xray_test_env.h"

namespace korb {
namespace {

using namespace std::chrono_literals;

bool has(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

TEST(ProvisionGeoData, AFreshRouterFetchesItsGeodataAndStartsXray) {
  if (!testing::haveV2Ray()) GTEST_SKIP() << "Debian's v2ray is not installed (apt-get install v2ray)";
  testing::XrayRouter router;
  testing::removeTree(router.root.at("/tmp/tandu-proxy/geodata"));
  testing::MirrorServer mirror;
  mirror.putWithDigest("/geoip/geoip.dat", testing::enhancedGeoIP());
  mirror.put("/geosite/geosite.dat", testing::enhancedGeoSite());
  router.root.write("/etc/tandu-proxy/ca.pem", *readFile(testing::testCA().caFile()));

  testing::VmessServer server;
  Config cfg = router.cfg;
  cfg.apiPort = testing::freePortPair();
  cfg.downloads.caFile = "/etc/tandu-proxy/ca.pem";
  cfg.downloads.geoipMirrors = std::vector<std::string>{mirror.url("/gone/geoip.dat"), mirror.url("/geoip/geoip.dat")};
  cfg.downloads.geositeMirrors = std::vector<std::string>{mirror.url("/geosite/geosite.dat")};
  ASSERT_TRUE(SaveConfig(cfg, router.root.at("/etc/tandu-proxy/config.json")));
  {
    auto store = NewStore(router.root.at("/etc/tandu-proxy/data.json"));
    ProxyNode n = testing::vmessNode(1, server.link("本地"));
    n.outboundTag.clear();
    store->SetDefaultNode(store->AddNode(n));
    ASSERT_TRUE(store->Save());
  }

  testing::TempDir out;
  testing::ChildProcess p;
  p.start(
      {TANDU_EXE},
      {{"TANDU_ROOT", router.root.path()}, {"TANDU_PUBLIC_IP_SERVICES", ""}, {"XRAY_STANDIN_SPAWNS", router.spawns}},
      out.path());
  ASSERT_TRUE(p.waitForStderr("========== 启动完成 ==========", 60s)) << p.stderrText();
  std::string log = p.stderrText();
  for (const char* line : {"[GeoData] geoip.dat 未找到，尝试 opkg 安装", "[GeoData] 失败: HTTP状态码: 404",
                           "[GeoData] geoip.dat ✓ 增强版已下载 (6.0MB)", "[GeoData] geosite.dat ✓ 增强版已下载 (6.0MB)",
                           "[Xray] 已启动并完成配置加载, PID="}) {
    EXPECT_TRUE(has(log, line)) << line << "\n" << log;
  }
  EXPECT_FALSE(has(log, "已自动跳过本地不支持的 geo 分类")) << log;
  EXPECT_TRUE(router.root.read("/tmp/tandu-proxy/geodata/geoip.dat") == testing::enhancedGeoIP());
  EXPECT_TRUE(router.root.read("/tmp/tandu-proxy/geodata/geosite.dat") == testing::enhancedGeoSite());
  EXPECT_EQ(mirror.hits("/geoip/geoip.dat.sha256sum"), 1);
  EXPECT_EQ(router.spawnCount(), 1);

  p.signal(SIGTERM);
  auto status = p.wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << p.stderrText();
}

}  // namespace
}  // namespace korb
