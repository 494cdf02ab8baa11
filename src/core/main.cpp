// tandu-proxy: start-up, the wait for a termination signal, and shut-down.
// This is the composition root: the only file that knows every concrete
// type. It builds the machine's Env, plugs the engine adapters and
// installers into the engine registry, and hands the App its collaborators.
#include <signal.h>

#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>

#include "api/api_server.h"
#include "base/command.h"
#include "base/dir_lock.h"
#include "base/env.h"
#include "base/files.h"
#include "core/app/app.h"
#include "core/app/cli.h"
#include "core/app/config.h"
#include "core/app/shared_config.h"
#include "core/engine/engine_memory.h"
#include "core/engine/engine_registry.h"
#include "core/engine/engine_runtime.h"
#include "core/engine/memory_budget.h"
#include "core/store/store.h"
#include "core/system/logger.h"
#include "core/system/system.h"
#include "mihomo/clash_manager.h"
#include "mihomo/controller_port.h"
#include "network_sharing/network_sharing.h"
#include "provisioning/provisioning_service.h"
#include "subscriptions/center_client.h"
#include "subscriptions/subscription_service.h"
#include "tproxy/member_ips.h"
#include "tproxy/transparent_proxy.h"
#include "xray/xray_manager.h"
#include "xray/xray_ports.h"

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

// Every engine the registry knows, with its adapter and installer. The Xray
// adapters of the process share one dependency check, version cache and
// traffic baseline, whichever of them is current, and every engine the one
// set of geodata files; the mihomo adapters share their version cache and
// the allowance of test engines.
std::shared_ptr<EngineRegistry> buildEngineRegistry(const EnvPtr& env, const std::shared_ptr<EngineGeoData>& geodata,
                                                    const std::string& configPath, const DownloadSettings& downloads) {
  auto engines = std::make_shared<EngineRegistry>(env);
  XrayEngineDeps xray = XrayEngineDeps::forEnv(env, geodata, downloads);
  xray.exitIPEndpoints = testExitIPEndpointsFromEnvironment();
  EngineOperations xrayOps{
      .newKernel = [xray](SharedConfig* cfg) { return std::make_shared<XrayManager>(cfg, xray); },
      .install = [env](const Config* cfg) { return installXrayEngine(*env, cfg); },
      .reservedPorts = xrayReservedPorts,
  };
  ClashEngineDeps mihomo = ClashEngineDeps::forEnv(env, configPath, geodata);
  mihomo.exitIPEndpoints = xray.exitIPEndpoints;
  mihomo.downloads = downloads;
  EngineOperations mihomoOps{
      .newKernel = [mihomo](SharedConfig* cfg) { return std::make_shared<ClashManager>(cfg, mihomo); },
      .install = [env, downloads](const Config* cfg) { return installMihomoEngine(*env, cfg, downloads); },
      .reservedPorts = mihomoReservedPorts,
  };
  for (auto& [id, ops] : {std::pair{"xray", xrayOps}, std::pair{"clash", mihomoOps}}) {
    if (auto plugged = engines->plug(id, ops); !plugged) KLOG("[内核] %v", plugged.error());
  }
  return engines;
}

}  // namespace

int main(int argc, char** argv) {
  ParseOutcome cli = parseCommandLine(std::vector<std::string>(argv, argv + argc));
  if (cli.kind != ParseOutcome::Run) {
    std::fputs(cli.message.c_str(), stderr);
    return cli.kind == ParseOutcome::Help ? 0 : 2;
  }
  if (cli.line.version) {
    std::printf("Korb %s\n", kServiceVersion);
    return 0;
  }
  // The machine the service runs on: "/" as the root on a router, the
  // directory TANDU_ROOT names elsewhere.
  const EnvPtr env = Env::process();
  std::string configPath = cli.line.configPath.empty() ? env->fixed(kDefaultConfigPath) : cli.line.configPath;

  // One service per data directory: a second one would keep its own copy of
  // the owner's data and overwrite the first one's saves. It stops here,
  // before it reads or writes any file (its one line goes to standard error).
  const std::string dataDir = dirName(env->fixed(kDataFilePath));
  auto dataDirLock = lockDirectory(dataDir);
  if (!dataDirLock) {
    if (const auto* held = dataDirLock.error().find<DirectoryHeld>()) {
      KLOG("数据目录 %s 正由另一个 tandu-proxy 进程 (PID %d) 使用，本次启动退出", dataDir, held->pid);
      return 1;
    }
  }

  // Termination signals are taken by the main task alone; every thread
  // started from here on inherits the blocked mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // The log comes first so every later step can report.
  auto logger = std::make_unique<Logger>(env->fixed(kLogFile), 1000);
  setProcessLogger(logger.get());
  KLOG("Korb %s 启动中...", kServiceVersion);

  // A directory the lock could not be made in (a read-only file system) does
  // not keep the service from running; its saves will say what is wrong.
  if (!dataDirLock) KLOG("⚠ 无法锁定数据目录 %s: %v", dataDir, dataDirLock.error());

  // A small router gets a soft memory budget before anything large is built.
  configureParentMemoryBudget(*env);

  Config loaded = loadConfigOrDefaults(configPath);
  loaded.version = kServiceVersion;
  SharedConfig cfg(std::move(loaded));
  const std::shared_ptr<const Config> startup = cfg.get();
  // The engines' files are written at each engine start; what a start cut
  // short by a kill left beside them (temp files, the engine's check and
  // restore copies, credentials and all) goes now, whether an engine
  // starts or not.
  for (const std::string& p : {startup->xray.configPath, startup->clash.configPath}) {
    sweepEngineLeftovers(env->fixed(p));
  }

  // The geodata files both engines read, from the configured mirrors.
  auto geodata = newGeoData(env, *startup);

  // The engine: the preferred installed one unless the owner pinned a
  // choice that is still installed.
  auto engines = buildEngineRegistry(env, geodata, configPath, DownloadSettings::fromConfig(*startup, *env));
  EngineSelection selection = autoSelectPreferredEngine(*engines, &cfg, configPath);
  if (!selection.status) {
    KLOG("自动选择代理内核失败: %v", selection.status.error());
  } else if (selection.changed) {
    KLOG("已自动选择代理内核: %s", engineDisplayName(selection.engine));
  }

  // The router's identity, asked once.
  SystemInfo info = CollectSystemInfo(*env);
  KLOG("设备: %s (%s), MAC=%s, WAN=%s", info.name, info.model, info.mac, info.wanIP);

  // The owner's data; a failed load leaves what the store holds (for a
  // missing file: empty, with the built-in policies).
  std::shared_ptr<Store> store = NewStore(env->fixed(kDataFilePath), env->clock());
  if (auto loaded = store->Load(); !loaded) {
    KLOG("加载本地数据: %v (将使用空数据)", loaded.error());
  }

  // The center is trusted through the downloads' CA file when one is set,
  // so a private deployment needs no certificate from a public authority.
  auto center = std::make_shared<CenterClient>(NewCenterClient(
      startup->centerURL, startup->downloads.caFile.empty() ? "" : env->fixed(startup->downloads.caFile)));
  std::shared_ptr<Kernel> kernel = NewKernel(*engines, &cfg);
  // The firewall tool is chosen once; the rules follow each apply.
  auto proxy = std::make_shared<TransparentProxy>(cfg, env);
  proxy->setEngine(proxy->detectEngine());

  AppDeps deps;
  deps.env = env;
  deps.cfg = &cfg;
  deps.configPath = configPath;
  deps.sysInfo = info;
  deps.store = std::move(store);
  deps.engines = engines;
  deps.kernel = kernel;
  deps.proxy = proxy;
  deps.logger = logger.get();
  deps.subscriptions = newSubscriptions(center);
  deps.center = center;
  auto sharing = std::make_shared<NetworkSharingManager>(NetworkSharingOptions{env, info, deps.store});
  deps.sharing = sharing;
  deps.refreshMemberIPs = [env](Store& s) { return UpdateGroupMemberIPs(*env, s); };
  deps.geoData = geodata;
  App app(std::move(deps));

  // The API answers while the first apply runs; neither waits for the other.
  auto api = NewAPIServer(app, startup->apiPort, sharing);
  std::thread apiTask, appTask;
  try {
    apiTask = std::thread([&] { api->Start(); });
    appTask = std::thread([&] { app.Run(); });
  } catch (const std::system_error& e) {
    KLOG("启动服务任务失败: %s", e.what());
    app.stopServices();
    api->Stop();
    if (apiTask.joinable()) apiTask.join();
    setProcessLogger(nullptr);
    return 1;
  }

  // The first termination signal starts the one shut-down.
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
