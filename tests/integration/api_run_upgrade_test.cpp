// An Xray upgrade over HTTP from a loopback release page: the answer comes
// once the new build is in place, the engine restarts on the new executable about half a second
// later, a second upgrade while the first is still running is refused, and a
// shut-down ends a download that would take minutes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "api_run_live.h"
#include "base/files.h"
#include "provisioning/binary_arch.h"
#include "provisioning/download_progress.h"
#include "provisioning/xray_provision.h"
#include "support/release_server.h"
#include "support/test_ca.h"
#include "support/wait_until.h"

namespace korb {
namespace {

using namespace std::chrono_literals;

// A loopback release page whose Xray build (the release stand-in, handing
// engine command lines to the Xray stand-in) reports 26.3.27.
struct Release {
  testing::ReleaseServer server;
  std::string asset = "Xray-" + xrayAssetArch(testing::releaseMachine()) + ".zip";
  Release() {
    ::setenv("TANDU_RELEASE_ENGINE_DELEGATE", testing::sourcePath("tests/engines/xray-standin.sh").c_str(), 1);
    server.latestXray("v26.3.27");
  }
  ~Release() { ::unsetenv("TANDU_RELEASE_ENGINE_DELEGATE"); }
  DownloadSettings downloads() const {
    DownloadSettings d;
    d.caFile = testing::testCA().caFile();
    d.xrayReleases = server.xrayReleases();
    return d;
  }
};

TEST(APIRunUpgrade, AnswersFirstThenRestartsTheEngineOnTheNewBinary) {
  if (!testing::haveV2Ray()) GTEST_SKIP() << "v2ray/v2ctl missing (apt-get install v2ray)";
  testing::LiveAPI live;
  testing::VmessServer server;
  testing::addDefaultVmessNode(live.sb, server);
  Release release;
  release.server.xrayAsset("v26.3.27", release.asset, testing::zipArchive("xray", testing::releaseEngine("26.3.27")));
  // The download goes through the running engine's proxy and its node.
  XrayEngineDeps xray = XrayEngineDeps::forEnv(live.sb.env(), nullptr, release.downloads());
  App& app = live.start(xray);
  ASSERT_TRUE(app.applyConfig());
  ASSERT_EQ(live.xrayPIDs().size(), 1u);
  const pid_t before = live.xrayPIDs().back();
  EXPECT_EQ(live.json(live.call("GET", "/api/status"))["engine_version"], "26.1.23");

  const auto sent = std::chrono::steady_clock::now();
  auto a = live.call("POST", "/api/engine/upgrade");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "{\"message\":\"Xray 已升级，正在重载配置...\"}\n");
  EXPECT_EQ(live.xrayPIDs().back(), before) << "the engine restarted before the answer";
  EXPECT_TRUE(live.sb.logged("[API] 手动触发内核升级: Xray"));
  EXPECT_TRUE(live.sb.logged("[Xray升级] ✓ 升级完成: 26.1.23 → 26.3.27"));
  EXPECT_TRUE(isNonDirectory(live.sb.root.at("/usr/bin/xray.bak")));

  // While the re-apply is pending, another upgrade waits its turn.
  auto second = live.call("POST", "/api/upgrade-xray");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 409);
  EXPECT_EQ(second->body, "{\"error\":\"Xray 正在升级，请等待当前升级完成\"}\n");

  ASSERT_TRUE(testing::waitUntil(
      [&] { return live.xrayPIDs().size() == 2 && app.engineStatus().status == kEngineRunning; }, 30s))
      << "no restart after the upgrade";
  const auto restartedAfter = std::chrono::steady_clock::now() - sent;
  EXPECT_GE(restartedAfter, 450ms);
  EXPECT_LT(restartedAfter, 30s);
  EXPECT_NE(live.xrayPIDs().back(), before);
  EXPECT_EQ(live.json(live.call("GET", "/api/status"))["engine_version"], "26.3.27");

  // Once the re-apply is over, the next upgrade runs again.
  std::optional<httplib::Result> third;
  testing::waitUntil(
      [&] {
        third = live.call("POST", "/api/engine/upgrade");
        return *third && (*third)->status != 409;
      },
      5s);
  ASSERT_TRUE(*third);
  EXPECT_EQ((*third)->status, 200);
}

// An upgrade whose build arrives slowly, asked for over the route on a
// thread of its own.
struct SlowUpgrade {
  testing::LiveAPI live;
  testing::VmessServer server;
  Release release;
  std::optional<httplib::Result> answer;
  std::thread request;

  SlowUpgrade(std::string build, size_t chunk, std::chrono::milliseconds interval) {
    testing::addDefaultVmessNode(live.sb, server);
    release.server.mirror.putStreamed("/xray/releases/download/v26.3.27/" + release.asset, std::move(build), chunk,
                                      interval);
  }
  ~SlowUpgrade() {
    if (request.joinable()) request.join();
  }
  // Starts the engine, then the upgrade; true once its download runs.
  bool startDownloading() {
    App& app = live.start(XrayEngineDeps::forEnv(live.sb.env(), nullptr, release.downloads()));
    if (!app.applyConfig()) return false;
    request = std::thread([this] { answer = live.call("POST", "/api/engine/upgrade"); });
    return testing::waitUntil([] { return GetGeoDownloadStatus()["file_name"] == "xray-core"; }, 10s);
  }
};

TEST(APIRunUpgrade, ASecondRequestDuringTheDownloadIsRefused) {
  if (!testing::haveV2Ray()) GTEST_SKIP() << "v2ray/v2ctl missing (apt-get install v2ray)";
  // A build too small to be one, sent slowly.
  SlowUpgrade up(std::string(256 * 1024, 'x'), 16 * 1024, 100ms);
  ASSERT_TRUE(up.startDownloading());
  auto second = up.live.call("POST", "/api/engine/upgrade");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 409);
  up.request.join();
  ASSERT_TRUE(up.answer && *up.answer);
  EXPECT_EQ((*up.answer)->status, 500);
  EXPECT_EQ((*up.answer)->body,
            "{\"error\":\"升级失败: 自动下载失败（需要代理已开启），请手动下载 " + up.release.asset +
                " 并解压 xray 到 /usr/bin/xray，下载地址: " + up.release.server.xrayReleases() + "\"}\n");
  // A failed upgrade frees the way at once.
  auto again = up.live.call("POST", "/api/engine/upgrade");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 500);
  EXPECT_EQ(up.live.xrayPIDs().size(), 1u);
}

TEST(APIRunUpgrade, AShutDownEndsTheUpgradeMidDownloadAndKeepsTheOldBuild) {
  if (!testing::haveV2Ray()) GTEST_SKIP() << "v2ray/v2ctl missing (apt-get install v2ray)";
  // A build that would take many minutes to arrive.
  SlowUpgrade up(testing::zipArchive("xray", testing::releaseEngine("26.3.27")), 1024, 200ms);
  const std::string before = up.live.sb.root.read("/usr/bin/xray");
  ASSERT_TRUE(up.startDownloading());
  const auto stopping = std::chrono::steady_clock::now();
  up.live.api->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 30s) << "the shut-down waited for the download";
  up.request.join();
  if (up.answer && *up.answer) {
    EXPECT_EQ((*up.answer)->status, 500);
    EXPECT_EQ((*up.answer)->body, "{\"error\":\"升级失败: 升级已取消\"}\n");
  }
  EXPECT_EQ(up.live.sb.root.read("/usr/bin/xray"), before);
  EXPECT_FALSE(up.live.sb.logged("升级完成"));
  for (const char* leftover : {"/usr/bin/xray.new", "/usr/bin/xray.bak"})
    EXPECT_FALSE(fileExists(up.live.sb.root.at(leftover))) << leftover;
}

}  // namespace
}  // namespace korb
