// An engine switch from mihomo (a scripted adapter here) to Xray on a
// sandboxed App: the registry builds the real Xray adapter, which starts the
// v2ray-backed stand-in; traffic then flows through the node, the traffic
// loop's tick records it, and the status answers follow the engine.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "core/app/app_test_support.h"
#include "core/store/store.h"
#include "support/wait_until.h"
#include "xray/xray_manager.h"
#include "xray/xray_traffic.h"
#include "xray_test_env.h"

namespace korb {
namespace {

using namespace std::chrono_literals;

TEST(XraySwitch, FromMihomoToXrayEndToEnd) {
  if (!testing::haveV2Ray()) GTEST_SKIP() << "v2ray/v2ctl missing (apt-get install v2ray)";
  testing::EnginePortLock portLock;
  testing::AppSandbox sb;
  testing::prepareXrayRouter(sb.root, sb.cfg, sb.root.at("/spawns"));
  sb.root.write("/usr/bin/mihomo", "#!/bin/sh\n", 0755);
  sb.cfg.update([&](Config& w) { w.proxyEngine = "clash"; });

  testing::VmessServer server;
  testing::ExitServer dest;
  const int32_t id = testing::addDefaultVmessNode(sb, server);
  App& app = sb.make();
  app.loadLocalPolicy();
  app.bindDefaultNodeToGroups();

  auto st = app.SwitchEngine("xray", false);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(sb.logged("[内核] 已从 Mihomo 切换到 Xray"));
  EXPECT_EQ(app.engineStatus(), (EngineStatus{kEngineRunning, ""}));
  ASSERT_NE(dynamic_cast<XrayManager*>(app.kernel().get()), nullptr);
  EXPECT_EQ(sb.cfg.get()->proxyEngine, "xray");
  EXPECT_TRUE(sb.cfg.get()->proxyEnginePinned);

  auto s = app.GetStatus();
  EXPECT_EQ(s["engine"], "xray");
  EXPECT_EQ(s["engine_running"], true);
  EXPECT_EQ(s["engine_status"], "running");
  EXPECT_EQ(s["engine_version"], "26.1.23");

  HttpClient viaEngine(HttpClientOptions{.timeout = 10s, .proxy = "http://127.0.0.1:10810"});
  auto resp = viaEngine.get(dest.url("/bytes?n=100000"));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->body.size(), 100000u);

  app.trafficCollectTick();
  auto summary = app.traffic().GetSummary();
  EXPECT_GE(summary.totalDownload, 100000);
  auto stored = sb.store->GetNode(id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_GE(stored->totalDownload, 100000);
  EXPECT_GT(stored->totalUpload, 0);

  // The engine dies: the status answer shows it at once.
  std::string spawns = sb.root.read("/spawns");
  pid_t pid = std::atoi(spawns.c_str());
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  testing::waitUntil([&] { return !app.kernel()->IsRunning(); }, 5s);
  s = app.GetStatus();
  EXPECT_EQ(s["engine_status"], "failed");
  EXPECT_EQ(s["engine_error"], "内核意外退出: signal: killed");
  EXPECT_EQ(s["engine_version"], "");

  app.StopProxy();
  EXPECT_FALSE(app.kernel()->IsRunning());
  ::unsetenv("XRAY_STANDIN_SPAWNS");
}

}  // namespace
}  // namespace korb
