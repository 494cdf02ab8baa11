// tandu-proxy: start-up, the wait for a termination signal, and shut-down.
#include <signal.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "api/api_server.h"
#include "base/command.h"
#include "base/env.h"
#include "base/files.h"
#include "base/paths.h"
#include "core/app/app.h"
#include "core/app/cli.h"
#include "core/app/config.h"
#include "core/engine/engine_registry.h"
#include "core/engine/engine_runtime.h"
#include "core/engine/memory_budget.h"
#include "core/store/store.h"
#include "core/system/logger.h"
#include "core/system/system.h"
#include "subscriptions/center_client.h"
#include "tproxy/member_ips.h"
#include "tproxy/transparent_proxy.h"

using namespace korb;

namespace {

constexpr const char* kLogFile = "/var/log/tandu-proxy.log";

Config loadConfigOrDefaults(const std::string& path) {
  auto loaded = LoadConfig(path);
  if (loaded) return *loaded;
  KLOG("加载配置失败，使用默认配置: %v", loaded.error());
  // A file that is there but does not parse is kept: the engine selection
  // may write over config.json later in start-up.
  if (fileExists(path)) {
    if (auto aside = keepAside(path)) {
      KLOG("[Config] 无法解析的配置文件已另存为 %s", *aside);
    } else {
      KLOG("[Config] ⚠ 无法另存无法解析的配置文件: %v", aside.error());
    }
  }
  return Config{};
}

}  // namespace

int main(int argc, char** argv) {
  // 1. The command line.
  ParseOutcome cli = parseCommandLine(std::vector<std::string>(argv, argv + argc));
  if (cli.kind != ParseOutcome::Run) {
    std::fputs(cli.message.c_str(), stderr);
    return cli.kind == ParseOutcome::Help ? 0 : 2;
  }
  if (cli.line.version) {
    std::printf("Korb %s\n", kServiceVersion);
    return 0;
  }
  std::string configPath = cli.line.configPath.empty() ? paths::fixed(kDefaultConfigPath) : cli.line.configPath;

  // Termination signals are taken by the main task alone; every thread
  // started from here on inherits the blocked mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // 2-3. The log.
  auto logger = std::make_unique<Logger>(paths::fixed(kLogFile), 1000);
  setProcessLogger(logger.get());
  KLOG("Korb %s 启动中...", kServiceVersion);

  // 4. The service's own memory budget.
  configureParentMemoryBudget();

  // 5-6. Configuration.
  Config cfg = loadConfigOrDefaults(configPath);
  cfg.version = kServiceVersion;

  // 7. The engine: the preferred installed one unless the choice is pinned.
  EngineSelection selection = autoSelectPreferredEngine(&cfg, configPath);
  if (!selection.status) {
    KLOG("自动选择代理内核失败: %v", selection.status.error());
  } else if (selection.changed) {
    KLOG("已自动选择代理内核: %s", engineDisplayName(selection.engine));
  }

  // 8. The router's identity.
  SystemInfo info = CollectSystemInfo();
  KLOG("设备: %s (%s), MAC=%s, WAN=%s", info.Name, info.Model, info.MAC, info.WANIP);

  // 9. The data store; a failed load leaves what the store holds (for a
  // missing file: empty, with the built-in policies).
  auto store = NewStore(paths::fixed(kDataFilePath));
  if (auto loaded = store->Load(); !loaded) {
    KLOG("加载本地数据: %v (将使用空数据)", loaded.error());
  }

  // 10. Center client.
  auto center = std::make_shared<CenterClient>(NewCenterClient(cfg.centerURL));

  // 11. The engine adapter of the active engine.
  std::shared_ptr<Kernel> kernel = NewKernel(&cfg);

  // 12. Transparent proxy and its firewall tool.
  auto proxy = std::make_shared<TransparentProxy>(cfg);
  proxy->setEngine(proxy->detectEngine());

  // 13. The application object.
  AppDeps deps;
  deps.cfg = &cfg;
  deps.configPath = configPath;
  deps.sysInfo = info;
  deps.store = std::move(store);
  deps.center = center;
  deps.kernel = kernel;
  deps.proxy = proxy;
  deps.logger = logger.get();
  deps.refreshMemberIPs = [env = Env::process()](Store& s) { return UpdateGroupMemberIPs(*env, s); };
  App app(std::move(deps));

  // 14-15. API server and the application task, side by side.
  auto api = NewAPIServer(app, cfg.apiPort);
  std::thread apiTask([&] { api->Start(); });
  std::thread appTask([&] { app.Run(); });

  // 16. Wait for the first termination signal.
  int sig = 0;
  while (sigwait(&sigs, &sig) != 0) {
  }
  KLOG("收到信号 %v，正在退出...", signalName(sig));
  app.stopServices();
  KLOG("Korb 已退出");

  api->Stop();
  apiTask.join();
  appTask.join();
  setProcessLogger(nullptr);
  return 0;
}
