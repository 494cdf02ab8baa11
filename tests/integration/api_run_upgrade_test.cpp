// An Xray upgrade over HTTP that has a release to install: the answer comes
// at once, the engine restarts on the new executable about half a second
// later, and a second upgrade while the first is still running is refused.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "api_run_live.h"
#include "base/files.h"
#include "provisioning/xray_provision.h"

namespace korb {
namespace {

using namespace std::chrono_literals;

// A release: the stand-in behind a script that reports another version.
Result<std::string> releaseCandidate(const testing::TempRoot& root) {
  const std::string path = root.at("/tmp/release-xray");
  const std::string script = "#!/bin/sh\nXRAY_STANDIN_VERSION=26.3.27 exec " +
                             testing::sourcePath("tests/engines/xray-standin.sh") + " \"$@\"\n";
  if (auto st = writeFileAtomic(path, script, 0755); !st) return fail(st.error());
  return path;
}

void addNode(testing::AppSandbox& sb, const testing::VmessServer& server) {
  ProxyNode n;
  n.name = "香港";
  n.protocol = "vmess";
  n.link = server.link("hk");
  n.enabled = true;
  const int32_t id = sb.store->AddNode(n);
  sb.store->SetDefaultNode(id);
  sb.addGroup("所有设备");
}

TEST(APIRunUpgrade, AnswersFirstThenRestartsTheEngineOnTheNewBinary) {
  if (!testing::haveV2Ray()) GTEST_SKIP() << "v2ray/v2ctl missing (apt-get install v2ray)";
  testing::LiveAPI live;
  testing::VmessServer server;
  addNode(live.sb, server);
  XrayEngineDeps xray = XrayEngineDeps::forEnv(live.sb.env());
  xray.provisioner =
      std::make_shared<XrayProvisioner>(live.sb.env(), [&live] { return releaseCandidate(live.sb.root); });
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

  ASSERT_TRUE([&] {
    for (int i = 0; i < 600; ++i) {
      if (live.xrayPIDs().size() == 2 && app.engineStatus().status == kEngineRunning) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }()) << "no restart after the upgrade";
  const auto restartedAfter = std::chrono::steady_clock::now() - sent;
  EXPECT_GE(restartedAfter, 450ms);
  EXPECT_LT(restartedAfter, 30s);
  EXPECT_NE(live.xrayPIDs().back(), before);
  EXPECT_EQ(live.json(live.call("GET", "/api/status"))["engine_version"], "26.3.27");

  // Once the re-apply is over, the next upgrade runs again.
  std::optional<httplib::Result> third;
  for (int i = 0; i < 100; ++i) {
    third = live.call("POST", "/api/engine/upgrade");
    if (*third && (*third)->status != 409) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(*third);
  EXPECT_EQ((*third)->status, 200);
}

TEST(APIRunUpgrade, ASecondRequestDuringTheDownloadIsRefused) {
  if (!testing::haveV2Ray()) GTEST_SKIP() << "v2ray/v2ctl missing (apt-get install v2ray)";
  testing::LiveAPI live;
  testing::VmessServer server;
  addNode(live.sb, server);
  std::mutex mu;
  std::condition_variable cv;
  bool inRelease = false, letGo = false;
  XrayEngineDeps xray = XrayEngineDeps::forEnv(live.sb.env());
  xray.provisioner = std::make_shared<XrayProvisioner>(live.sb.env(), [&]() -> Result<std::string> {
    std::unique_lock lk(mu);
    inRelease = true;
    cv.notify_all();
    cv.wait_for(lk, 20s, [&] { return letGo; });
    return fail("获取最新版 xray 失败: 下载超时");
  });
  App& app = live.start(xray);
  ASSERT_TRUE(app.applyConfig());

  std::optional<httplib::Result> first;
  std::thread t([&] { first = live.call("POST", "/api/engine/upgrade"); });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return inRelease; }));
  }
  auto second = live.call("POST", "/api/engine/upgrade");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 409);
  {
    std::lock_guard lk(mu);
    letGo = true;
  }
  cv.notify_all();
  t.join();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->status, 500);
  EXPECT_EQ((*first)->body, "{\"error\":\"升级失败: 获取最新版 xray 失败: 下载超时\"}\n");
  // A failed upgrade frees the way at once.
  auto again = live.call("POST", "/api/engine/upgrade");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 500);
  EXPECT_EQ(live.xrayPIDs().size(), 1u);
}

}  // namespace
}  // namespace korb
