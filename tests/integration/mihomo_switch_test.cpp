// The service on a sandboxed App switches Xray -> mihomo -> Xray with the
// real adapters and both stand-ins: mihomo carries the node's traffic, its
// traffic reaches the store, its runtime health is checked and an unhealthy
// engine is reloaded in place, a killed engine is restarted by the proxy
// watch, and switching back to Xray leaves no mihomo behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>

#include "base/http_client.h"
#include "core/app/app_test_support.h"
#include "core/engine/engine_runtime.h"
#include "core/store/store.h"
#include "mihomo_test_env.h"
#include "support/local_http.h"
#include "support/wait_until.h"

namespace korb {
namespace {

using namespace std::chrono_literals;

// The public pages the health check asks, on loopback; the pages through
// the engine can be made to fail.
struct ProbePages {
  testing::LocalHttpServer http;
  std::atomic<bool> broken{false};
  ProbePages() {
    http.server().Get("/generate_204",
                      [this](const httplib::Request&, httplib::Response& res) { res.status = broken ? 500 : 204; });
    http.server().Get("/down", [this](const httplib::Request&, httplib::Response& res) {
      if (broken) {
        res.status = 500;
        return;
      }
      res.set_content(std::string(16384, 'x'), "application/octet-stream");
    });
    http.server().Get("/",
                      [](const httplib::Request&, httplib::Response& res) { res.set_content("home", "text/html"); });
    http.start();
  }
  ClashHealthProbes probes() const {
    ClashHealthProbes p;
    p.generate204 = http.url("/generate_204");
    p.download = http.url("/down");
    p.wan = http.url("/");
    return p;
  }
};

TEST(MihomoSwitch, XrayToMihomoAndBackInTheService) {
  if (!testing::haveV2Ray()) GTEST_SKIP() << "v2ray/v2ctl missing (apt-get install v2ray)";
  testing::EnginePortLock portLock;  // Xray's inbound is fixed on 10810
  testing::AppSandbox sb;
  testing::prepareXrayRouter(sb.root, sb.cfg, sb.root.at("/xray-spawns"));
  testing::prepareMihomoRouter(sb.root, sb.cfg, sb.root.at("/mihomo-spawns"));
  sb.root.write("/proc/meminfo", "MemTotal:       524288 kB\nMemAvailable:   262144 kB\n");
  auto lastMihomo = [&] {
    std::string text = sb.root.read("/mihomo-spawns");
    size_t end = text.find_last_of('\n', text.size() - 2);
    return static_cast<pid_t>(std::atoi(text.c_str() + (end == std::string::npos ? 0 : end + 1)));
  };

  testing::VmessServer server;
  testing::ExitServer dest;
  ProbePages pages;
  const int32_t id = testing::addDefaultVmessNode(sb, server);

  AppDeps deps;
  deps.env = sb.env();
  ClashEngineDeps mihomo = ClashEngineDeps::forEnv(deps.env);
  mihomo.probes = pages.probes();
  deps.engines = testing::realEngines(deps.env, {}, mihomo);
  deps.kernel = NewKernel(*deps.engines, &sb.cfg);
  deps.cfg = &sb.cfg;
  deps.configPath = sb.root.at("/etc/tandu-proxy/config.json");
  deps.store = sb.store;
  deps.proxy = sb.proxy;
  deps.logger = sb.logger.get();
  auto app = NewApp(std::move(deps));
  app->loadLocalPolicy();
  app->bindDefaultNodeToGroups();
  auto tick = [&] {
    app->proxyWatchTick(sb.clock.monotonic());
    sb.clock.advance(App::kProxyWatchInterval);
  };
  auto fetch = [&](int port) {
    HttpClient via(HttpClientOptions{.timeout = 10s, .proxy = strf("http://127.0.0.1:%d", static_cast<int64_t>(port))});
    auto resp = via.get(dest.url("/bytes?n=100000"));
    return resp && resp->body.size() == 100000;
  };

  auto st = app->applyConfig();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  ASSERT_TRUE(fetch(10810));

  st = app->SwitchEngine("mihomo", false);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(sb.logged("[内核] 已从 Xray 切换到 Mihomo"));
  ASSERT_NE(dynamic_cast<ClashManager*>(app->kernel().get()), nullptr);
  EXPECT_EQ(app->engineStatus(), (EngineStatus{kEngineRunning, ""}));
  EXPECT_FALSE(testing::waitListening(10810, 200ms)) << "Xray still listens";
  const int mixed = sb.cfg.get()->clash.mixedPort;
  ASSERT_TRUE(fetch(mixed));
  auto s = app->GetStatus();
  EXPECT_EQ(s["engine"], "clash");
  EXPECT_EQ(s["engine_version"], "1.19.24");

  app->trafficCollectTick();
  auto stored = sb.store->GetNode(id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_GE(stored->totalDownload, 100000);

  // The first health check, 30 s after the start, finds it healthy.
  for (int i = 0; i < 5 && !sb.logged("[Health] DNS与代理HTTPS验证通过"); ++i) tick();
  EXPECT_TRUE(sb.logged("[Health] DNS与代理HTTPS验证通过"));

  // Pages through the engine fail while the router reaches the internet:
  // after three failed checks the engine reloads its file in place.
  pages.broken = true;
  for (int i = 0; i < 30 && !sb.logged("[Health] 第1/3次原配置重载完成"); ++i) tick();
  EXPECT_TRUE(sb.logged("[Health] 代理HTTPS连接异常，连续失败3次，WAN对照可用=true"));
  EXPECT_TRUE(sb.logged("[Health] 第1/3次原配置重载完成，等待实际连通性验证"));
  EXPECT_EQ(app->engineStatus(), (EngineStatus{kEngineStarting, "已重载原配置，等待DNS及代理HTTPS验证"}));
  pages.broken = false;
  ASSERT_TRUE(fetch(mixed));

  // The engine dies; the watch withdraws the rules and restarts it.
  const pid_t first = lastMihomo();
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  testing::waitUntil([&] { return !app->kernel()->IsRunning(); }, 5s);
  tick();
  EXPECT_TRUE(sb.logged("[Recovery] 内核意外退出: signal: killed; 已撤销透明代理规则"));
  for (int i = 0; i < 3 && !sb.logged("[Recovery] 第 1/3 次尝试重启 Mihomo"); ++i) tick();
  EXPECT_TRUE(sb.logged("[Recovery] 第 1/3 次尝试重启 Mihomo"));
  EXPECT_NE(lastMihomo(), first);
  EXPECT_TRUE(app->kernel()->IsRunning());
  EXPECT_TRUE(fetch(mixed));

  const pid_t second = lastMihomo();
  st = app->SwitchEngine("xray", false);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(sb.logged("[内核] 已从 Mihomo 切换到 Xray"));
  EXPECT_TRUE(testing::waitProcessGone(second));
  EXPECT_TRUE(fetch(10810));

  app->StopProxy();
  EXPECT_FALSE(app->kernel()->IsRunning());
  ::unsetenv("XRAY_STANDIN_SPAWNS");
  ::unsetenv("MIHOMO_STANDIN_SPAWNS");
}

}  // namespace
}  // namespace korb
