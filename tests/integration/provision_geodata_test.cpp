// The real service on a fresh router in a network namespace of its own: an
// empty geodata directory, no package, and a loopback HTTPS mirror
// (certificate from the test authority, trusted through the configured CA
// file). The first apply fetches both enhanced files and Xray (the stand-in
// over Debian's v2ray) starts on them. A download killed with the service
// leaves nothing behind once it starts again. A file either engine cannot
// read at start is fetched again, once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>

#include "core/store/store.h"
#include "mihomo_test_env.h"
#include "provisioning/geodata.h"
#include "provisioning/geodata_storage.h"
#include "service_harness.h"
#include "support/captured_log.h"
#include "support/geodata.h"
#include "support/mirror_server.h"
#include "support/refused_port.h"
#include "support/store_edits.h"
#include "support/test_support.h"
#include "support/wait_until.h"
#include "xray_test_env.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using testing::ServiceHarness;

using testing::has;

TEST(ProvisionGeoData, AFreshRouterFetchesItsGeodataAndStartsXray) {
  if (!testing::haveV2Ray()) GTEST_SKIP() << "Debian's v2ray is not installed (apt-get install v2ray)";
  ServiceHarness svc({.xrayEngine = "tests/engines/xray-standin.sh", .start = false});
  START_OR_SKIP(svc);
  testing::removeTree(svc.root().at("/tmp/tandu-proxy/geodata"));
  // The mirror and the node's server live in the service's namespace, where
  // its loopback is.
  auto mirror = svc.ns().onThread([] { return std::make_unique<testing::MirrorServer>(); });
  mirror->putWithDigest("/geoip/geoip.dat", testing::enhancedGeoIP());
  mirror->put("/geosite/geosite.dat", testing::enhancedGeoSite());
  svc.root().write("/etc/tandu-proxy/ca.pem", *readFile(testing::testCA().caFile()));
  testing::VmessServer server(&svc.ns());
  svc.writeConfig({{"downloads",
                    {{"ca_file", "/etc/tandu-proxy/ca.pem"},
                     {"geoip_mirrors", {mirror->url("/gone/geoip.dat"), mirror->url("/geoip/geoip.dat")}},
                     {"geosite_mirrors", {mirror->url("/geosite/geosite.dat")}}}}});
  {
    auto store = NewStore(svc.root().at("/etc/tandu-proxy/data.json"));
    ProxyNode n = testing::vmessNode(1, server.link("本地"));
    n.outboundTag.clear();
    testing::edit(*store, &StoreEdit::SetDefaultNode, testing::edit(*store, &StoreEdit::AddNode, n));
    ASSERT_TRUE(store->Save());
  }

  testing::ChildProcess& p = svc.launch();
  ASSERT_TRUE(p.waitForStderr("========== 启动完成 ==========", 60s)) << p.stderrText();
  std::string log = p.stderrText();
  for (const char* line : {"[GeoData] geoip.dat 未找到，尝试 opkg 安装", "[GeoData] 失败: HTTP状态码: 404",
                           "[GeoData] geoip.dat ✓ 增强版已下载 (6.0MB)", "[GeoData] geosite.dat ✓ 增强版已下载 (6.0MB)",
                           "[Xray] 已启动并完成配置加载, PID="}) {
    EXPECT_TRUE(has(log, line)) << line << "\n" << log;
  }
  EXPECT_FALSE(has(log, "已自动跳过本地不支持的 geo 分类")) << log;
  EXPECT_TRUE(svc.root().read("/tmp/tandu-proxy/geodata/geoip.dat") == testing::enhancedGeoIP());
  EXPECT_TRUE(svc.root().read("/tmp/tandu-proxy/geodata/geosite.dat") == testing::enhancedGeoSite());
  EXPECT_EQ(mirror->hits("/geoip/geoip.dat.sha256sum"), 1);
  EXPECT_EQ(svc.enginePIDs().size(), 1u);

  p.signal(SIGTERM);
  EXPECT_EQ(testing::exitCode(p.wait(testing::kExitWait)), 0) << p.stderrText();
}

// The staging folders of geodata downloads in the service's geodata
// directory.
std::vector<std::string> stagingFolders(const testing::TempRoot& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(root.at("/tmp/tandu-proxy/geodata"), ec)) {
    const std::string name = e.path().filename().string();
    if (name.find(".part-") != std::string::npos) out.push_back(name);
  }
  return out;
}

TEST(ProvisionGeoData, ADownloadKilledWithTheServiceLeavesNothingAfterTheNextStart) {
  if (!testing::haveV2Ray()) GTEST_SKIP() << "Debian's v2ray is not installed (apt-get install v2ray)";
  ServiceHarness svc({.xrayEngine = "tests/engines/xray-standin.sh", .start = false});
  START_OR_SKIP(svc);
  testing::removeTree(svc.root().at("/tmp/tandu-proxy/geodata"));
  auto mirror = svc.ns().onThread([] { return std::make_unique<testing::MirrorServer>(); });
  // 64 KiB every 100 ms: ten seconds for the file, time enough for a kill.
  mirror->putStreamed("/slow/geoip.dat", testing::enhancedGeoIP(), 64 * 1024, 100ms);
  mirror->put("/geosite/geosite.dat", testing::enhancedGeoSite());
  svc.root().write("/etc/tandu-proxy/ca.pem", *readFile(testing::testCA().caFile()));
  testing::VmessServer server(&svc.ns());
  svc.writeConfig({{"downloads",
                    {{"ca_file", "/etc/tandu-proxy/ca.pem"},
                     {"geoip_mirrors", {mirror->url("/slow/geoip.dat")}},
                     {"geosite_mirrors", {mirror->url("/geosite/geosite.dat")}}}}});
  {
    auto store = NewStore(svc.root().at("/etc/tandu-proxy/data.json"));
    ProxyNode n = testing::vmessNode(1, server.link("本地"));
    n.outboundTag.clear();
    testing::edit(*store, &StoreEdit::SetDefaultNode, testing::edit(*store, &StoreEdit::AddNode, n));
    ASSERT_TRUE(store->Save());
  }

  testing::ChildProcess& p = svc.launch();
  // Killed once part of the body is staged.
  const bool staging = testing::waitUntil(
      [&] {
        for (const auto& folder : stagingFolders(svc.root())) {
          if (geoFileSize(svc.root().at("/tmp/tandu-proxy/geodata/" + folder + "/geoip.dat")) > 0) return true;
        }
        return false;
      },
      60s);
  ASSERT_TRUE(staging) << p.stderrText();
  p.signal(SIGKILL);
  ASSERT_TRUE(p.wait(testing::kExitWait));
  ASSERT_EQ(stagingFolders(svc.root()).size(), 1u) << "the kill left the download's folder";

  // The files are in place by the next start, so no download of its own
  // clears the folder: the start does.
  svc.root().write("/tmp/tandu-proxy/geodata/geoip.dat", testing::enhancedGeoIP());
  svc.root().write("/tmp/tandu-proxy/geodata/geosite.dat", testing::enhancedGeoSite());
  testing::ChildProcess& again = svc.launch();
  ASSERT_TRUE(again.waitForStderr("========== 启动完成 ==========", 60s)) << again.stderrText();
  EXPECT_EQ(stagingFolders(svc.root()), std::vector<std::string>{}) << again.stderrText();
  EXPECT_TRUE(has(again.stderrText(), "[下载] 已清理 1 处中断下载的残留"));
  EXPECT_TRUE(has(again.stderrText(), "[GeoData] geoip.dat ✓ 增强版已就绪")) << again.stderrText();
  again.signal(SIGTERM);
  EXPECT_EQ(testing::exitCode(again.wait(testing::kExitWait)), 0) << again.stderrText();
}

// An engine that refuses geoip.dat while it holds the category
// "ENGINE-CANNOT-READ" (the file passes every check of the service), as Xray
// words it, and is the stand-in otherwise; every run is counted.
std::string refusingEngine() {
  return "#!/bin/sh\n"
         "if [ \"$1\" = run ] && grep -q ENGINE-CANNOT-READ \"$XRAY_LOCATION_ASSET/geoip.dat\"; then\n"
         "  echo \"$$ refused\" >>\"$XRAY_STANDIN_SPAWNS\"\n"
         "  echo \"Failed to start: main: failed to load config files: [$3] > infra/conf: failed to build routing "
         "configuration > infra/conf: failed to parse ip rule: geoip:cn > infra/conf: failed to load geoip: cn > "
         "unexpected EOF\" >&2\n"
         "  exit 23\n"
         "fi\n"
         "exec " +
         testing::sourcePath("tests/engines/xray-standin.sh") + " \"$@\"\n";
}

TEST(ProvisionGeoData, AFileTheEngineCannotReadIsFetchedAgainOnce) {
  if (!testing::haveV2Ray()) GTEST_SKIP() << "Debian's v2ray is not installed (apt-get install v2ray)";
  const std::string refused = testing::enhancedGeoIP("ENGINE-CANNOT-READ");
  struct Case {
    const char* name;
    std::string mirrored;  // what the mirror has for geoip.dat
    bool starts;
  } cases[] = {
      {"the mirror has a file the engine reads", testing::enhancedGeoIP(), true},
      {"the mirror has the same file again", refused, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::XrayRouter router;
    // The router's engine is a link to the stand-in: replaced, not written through.
    ::unlink(router.root.at("/usr/bin/xray").c_str());
    router.root.write("/usr/bin/xray", refusingEngine(), 0755);
    router.root.write("/tmp/tandu-proxy/geodata/geoip.dat", refused);
    router.root.write("/tmp/tandu-proxy/geodata/geosite.dat", testing::enhancedGeoSite());
    testing::RefusedPort noProxy;
    testing::MirrorServer mirror;
    mirror.put("/geoip.dat", c.mirrored);
    GeoDataSettings settings;
    settings.geoipMirrors = {mirror.url("/geoip.dat")};
    settings.download.caFile = testing::testCA().caFile();
    settings.download.internalProxy = noProxy.address();
    auto geodata = std::make_shared<GeoData>(router.root.env(), settings);
    XrayManager xray(&router.cfg, XrayEngineDeps::forEnv(router.root.env(), geodata, settings.download));
    testing::CapturedLog log;
    DeviceGroup all;
    all.id = 1;
    all.name = "所有设备";
    all.enabled = true;
    all.allDevices = true;

    auto st = xray.StartWithRetry({}, nullptr, {all}, {}, {}, testing::startContext());
    EXPECT_EQ(st.has_value(), c.starts) << (st ? "" : st.error().message()) << "\n" << log.text();
    if (!c.starts) {
      EXPECT_NE(st.error().message().find("failed to load geoip: cn > unexpected EOF"), std::string::npos);
    }
    EXPECT_EQ(xray.IsRunning(), c.starts);
    // One fetch, one more start: never a loop.
    EXPECT_EQ(mirror.hits("/geoip.dat"), 1);
    EXPECT_EQ(log.matching("[GeoData] ⚠ geoip.dat 无法读取 (引擎启动时无法读取)，已移到 ").size(), 1u);
    EXPECT_EQ(router.spawnCount(), 2);
    EXPECT_TRUE(router.root.read("/tmp/tandu-proxy/geodata/geoip.dat.bad") == refused);
    EXPECT_TRUE(router.root.read("/tmp/tandu-proxy/geodata/geoip.dat") == c.mirrored);
    xray.Stop();
  }
}

// A geosite.dat whose first "CN" holds a domain that is no UTF-8: framed
// well enough for the service's check, but mihomo decodes the category it
// loads in full and refuses the file.
std::string geoSiteMihomoRefuses() {
  return testing::encodeGeoSiteList({{"CN", {{testing::GeoSiteDomain::Domain, "\xff.example"}}}}) +
         testing::enhancedGeoSite();
}

TEST(ProvisionGeoData, AFileMihomoCannotReadIsFetchedAgainOnce) {
  if (!testing::haveV2Ray()) GTEST_SKIP() << "Debian's v2ray is not installed (apt-get install v2ray)";
  const std::string refused = geoSiteMihomoRefuses();
  struct Case {
    const char* name;
    std::string mirrored;  // what the mirror has for geosite.dat
    bool starts;
  } cases[] = {
      {"the mirror has a file the engine reads", testing::enhancedGeoSite(), true},
      {"the mirror has the same file again", refused, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::MihomoRouter router;
    router.root.write("/tmp/tandu-proxy/geodata/geoip.dat", testing::enhancedGeoIP());
    router.root.write("/tmp/tandu-proxy/geodata/geosite.dat", refused);
    testing::RefusedPort noProxy;
    testing::MirrorServer mirror;
    mirror.put("/geosite.dat", c.mirrored);
    GeoDataSettings settings;
    settings.geositeMirrors = {mirror.url("/geosite.dat")};
    settings.download.caFile = testing::testCA().caFile();
    settings.download.internalProxy = noProxy.address();
    auto geodata = std::make_shared<GeoData>(router.root.env(), settings);
    ClashManager clash(&router.cfg, ClashEngineDeps::forEnv(router.root.env(), "", geodata));
    testing::CapturedLog log;
    Policy policy;
    policy.id = 1;
    policy.name = "测试";
    policy.rules = {PolicyRule{.id = 1, .policyId = 1, .ruleType = "geosite", .matchValue = "cn", .action = "direct"},
                    PolicyRule{.id = 2, .policyId = 1, .ruleType = "match", .matchValue = "", .action = "proxy"}};
    DeviceGroup all;
    all.id = 1;
    all.name = "所有设备";
    all.enabled = true;
    all.allDevices = true;

    auto st = clash.StartWithRetry({}, &policy, {all}, {}, {}, testing::startContext());
    EXPECT_EQ(st.has_value(), c.starts) << (st ? "" : st.error().message()) << "\n" << log.text();
    if (!c.starts) {
      EXPECT_NE(st.error().message().find("can't initial GeoSite: can't download GeoSite.dat"), std::string::npos)
          << st.error().message();
    }
    EXPECT_EQ(clash.IsRunning(), c.starts);
    // One fetch, one more start: never a loop.
    EXPECT_EQ(mirror.hits("/geosite.dat"), 1);
    EXPECT_EQ(log.matching("[GeoData] ⚠ geosite.dat 无法读取 (引擎启动时无法读取)，已移到 ").size(), 1u);
    EXPECT_EQ(router.spawnCount(), 2);
    EXPECT_TRUE(router.root.read("/tmp/tandu-proxy/geodata/geosite.dat.bad") == refused);
    EXPECT_TRUE(router.root.read("/tmp/tandu-proxy/geodata/geosite.dat") == c.mirrored);
    if (c.starts) {
      // The engine removed its name for the file it refused; the next start
      // put it back, pointing at the new file.
      EXPECT_TRUE(router.root.read("/tmp/tandu-proxy/geodata/GeoSite.dat") == c.mirrored);
    }
    clash.Stop();
  }
}

}  // namespace
}  // namespace korb
