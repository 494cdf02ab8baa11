// Crash recovery with the real Xray adapter and its v2ray-backed stand-in:
// the engine is killed while the App runs, and the proxy watch's ticks see
// the crash, withdraw the firewall rules (a scripted controller here),
// restart the engine after the back-off and carry traffic again.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>

#include "base/http_client.h"
#include "core/app/app_test_support.h"
#include "core/store/store.h"
#include "support/wait_until.h"
#include "xray/xray_manager.h"
#include "xray_test_env.h"

namespace korb {
namespace {

using namespace std::chrono_literals;

// The PID of the newest engine process from the stand-in's spawn record.
pid_t lastSpawn(const testing::TempRoot& root) {
  std::string text = root.read("/spawns");
  size_t end = text.find_last_of('\n');
  if (end == std::string::npos) return 0;
  size_t begin = text.find_last_of('\n', end - 1);
  begin = begin == std::string::npos ? 0 : begin + 1;
  return std::atoi(text.substr(begin, end - begin).c_str());
}

int spawnCount(const testing::TempRoot& root) {
  std::string text = root.read("/spawns");
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

bool fetchThroughEngine(const testing::ExitServer& dest) {
  HttpClient viaEngine(HttpClientOptions{.timeout = 10s, .proxy = "http://127.0.0.1:10810"});
  auto resp = viaEngine.get(dest.url("/bytes?n=1000"));
  return resp && resp->body.size() == 1000;
}

TEST(RecoveryRealEngine, AKilledEngineIsRestartedByTheWatch) {
  if (!testing::haveV2Ray()) GTEST_SKIP() << "v2ray/v2ctl missing (apt-get install v2ray)";
  testing::EnginePortLock portLock;
  testing::AppSandbox sb;
  testing::prepareXrayRouter(sb.root, sb.cfg, sb.root.at("/spawns"));
  // A 512 MB router with memory to spare: the restart is not held back.
  sb.root.write("/proc/meminfo", "MemTotal:       524288 kB\nMemAvailable:   262144 kB\n");

  testing::VmessServer server;
  testing::ExitServer dest;
  testing::addDefaultVmessNode(sb, server);

  AppDeps deps;
  deps.env = sb.env();
  deps.engines = testing::realEngines(deps.env);
  auto xray = std::make_shared<XrayManager>(&sb.cfg, XrayEngineDeps::forEnv(deps.env));
  deps.cfg = &sb.cfg;
  deps.configPath = sb.root.at("/etc/tandu-proxy/config.json");
  deps.store = sb.store;
  deps.kernel = xray;
  deps.proxy = sb.proxy;
  deps.logger = sb.logger.get();
  auto app = NewApp(std::move(deps));
  app->loadLocalPolicy();
  app->bindDefaultNodeToGroups();

  auto applied = app->applyConfig();
  ASSERT_TRUE(applied.has_value()) << applied.error().message();
  ASSERT_TRUE(sb.proxy->IsEnabled());
  ASSERT_TRUE(fetchThroughEngine(dest));
  const pid_t first = lastSpawn(sb.root);
  ASSERT_GT(first, 0);

  auto tick = [&] {
    app->proxyWatchTick(sb.clock.monotonic());
    sb.clock.advance(App::kProxyWatchInterval);
  };
  sb.calls->clear();
  tick();  // alive and with its rules: nothing to do
  EXPECT_EQ(sb.calls->calls().size(), 0u);

  ASSERT_EQ(::kill(first, SIGKILL), 0);
  testing::waitUntil([&] { return !xray->IsRunning(); }, 5s);
  ASSERT_FALSE(xray->IsRunning());

  tick();
  EXPECT_TRUE(sb.logged("[Recovery] 内核意外退出: signal: killed; 已撤销透明代理规则"));
  EXPECT_FALSE(sb.proxy->IsEnabled());
  EXPECT_EQ(app->engineStatus(), (EngineStatus{"failed", "内核意外退出: signal: killed"}));

  tick();  // 10 s after the crash: still in the 15 s back-off
  EXPECT_EQ(spawnCount(sb.root), 1);

  tick();
  EXPECT_TRUE(sb.logged("[Recovery] 第 1/3 次尝试重启 Xray"));
  EXPECT_TRUE(sb.logged("[Recovery] 内核已恢复；稳定运行 5 分钟后重置重试预算"));
  EXPECT_EQ(spawnCount(sb.root), 2);
  EXPECT_NE(lastSpawn(sb.root), first);
  EXPECT_TRUE(xray->IsRunning());
  EXPECT_TRUE(sb.proxy->IsEnabled());
  EXPECT_EQ(app->engineStatus(), (EngineStatus{"running", ""}));
  EXPECT_TRUE(fetchThroughEngine(dest));

  app->StopProxy();
  EXPECT_FALSE(xray->IsRunning());
  ::unsetenv("XRAY_STANDIN_SPAWNS");
}

}  // namespace
}  // namespace korb
