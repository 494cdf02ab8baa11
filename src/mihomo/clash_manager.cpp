/*
 * Readies the machine for the mihomo engine, supplies the steps that start it, and stops and
 * inspects it. The constructor packs the engine-specific steps into callbacks for starter_, and
 * StartWithRetry only hands the nodes and policies over to it. Those callbacks read cfg_ when they
 * are called, so a binary path or controller secret stored during preparation is seen by the later
 * steps. engine_ is the process slot shared by the starter, Stop and the status queries.
 */
#include "mihomo/clash_manager.h"

#include <unistd.h>

#include <algorithm>

#include "base/command.h"
#include "base/files.h"
#include "base/net_addr.h"
#include "base/random.h"
#include "base/strings.h"
#include "core/engine/engine_registry.h"
#include "core/engine/memory_budget.h"
#include "core/system/logger.h"
#include "core/system/node_test_utils.h"
#include "mihomo/generate_config.h"
#include "mihomo/proxy_refusal.h"
#include "provisioning/provisioning_service.h"

namespace korb {

namespace {

// A geodata download or refresh gives up after this long.
constexpr auto kGeoDataLimit = std::chrono::minutes(5);

// The files the engine needs in the geodata directory; nothing can fetch a
// missing one here, so a missing one is the error.
Status geoDataPresent(const Env& env) {
  // The directory is created even when the check then fails, so the files have a place to be put.
  std::string dir = env.fixed(kGeoDataDir);
  if (auto st = makeDirs(dir); !st) return st;
  for (const char* name : {"geoip.dat", "geosite.dat"}) {
    if (!isNonDirectory(dir + "/" + name)) return fail(strf("[GeoData] %s 不存在且下载失败", name));
  }
  return {};
}

// Whether the controller can only be reached from the router itself. The
// address as configured: a wildcard host listens on every interface.
bool loopbackOnly(const std::string& controller) {
  std::string_view addr = trimASCIISpace(controller);
  if (addr.empty()) return true;  // no controller: nothing is open
  if (auto scheme = addr.find("://"); scheme != std::string_view::npos) addr.remove_prefix(scheme + 3);
  while (addr.ends_with('/')) addr.remove_suffix(1);
  auto hp = splitHostPort(addr);
  // An address that cannot be split counts as reachable from outside, which leads to a secret
  // being made.
  if (!hp) return false;
  if (hp->host == "localhost" || hp->host == "::1") return true;
  auto v4 = parseIPv4(hp->host);
  return v4 && (*v4 >> 24) == 127;
}

// Deps without a machine work on the process's own.
ClashEngineDeps withProcessEnv(ClashEngineDeps deps) {
  // Must happen before the deps are stored, since the manager dereferences env without checking
  // it.
  if (!deps.env) deps.env = Env::process();
  return deps;
}

}  // namespace

ClashEngineDeps ClashEngineDeps::forEnv(EnvPtr env, std::string configFile, std::shared_ptr<EngineGeoData> geodata) {
  ClashEngineDeps deps;
  if (geodata) {
    // The callbacks hold geodata by shared pointer and so keep it alive. The five minutes start at
    // each call, not when the callback is made; the refetch below obeys its caller's context
    // instead.
    deps.ensureGeoData = [geodata] { return geodata->ensureGeoData(CallContext::withTimeout(kGeoDataLimit)); };
    deps.updateGeoData = [geodata] { return geodata->updateGeoData(CallContext::withTimeout(kGeoDataLimit)); };
    deps.refetchUnreadableGeoData = [geodata](std::string_view output, const CallContext& ctx) {
      return korb::refetchUnreadableGeoData(*geodata, output, ctx);
    };
  } else {
    // Captures its own copy of env, which is moved into deps only at the end. No refetch callback
    // is set on this branch.
    deps.ensureGeoData = [env] { return geoDataPresent(*env); };
    deps.updateGeoData = [] {
      KLOG("[GeoUpdate] 暂不支持在线下载 GeoData，保留现有文件");
      return false;
    };
  }
  deps.exitIPEndpoints = testExitIPEndpoints();
  deps.configFile = std::move(configFile);
  deps.env = std::move(env);
  return deps;
}

// Without a shared config the manager owns a default one, and cfg_ is valid either way. startSteps
// copies values out of deps_ and captures this and the address of engine_, so deps_ must be ready
// before starter_ and the manager must stay where it was built.
ClashManager::ClashManager(SharedConfig* cfg, ClashEngineDeps deps)
    : ownCfg_(cfg ? nullptr : std::make_unique<SharedConfig>()),
      cfg_(cfg ? cfg : ownCfg_.get()),
      deps_(withProcessEnv(std::move(deps))),
      starter_(startSteps()) {}

// Read from the config at every call, so a path found by ensureClash or Version takes effect at
// the next use.
std::string ClashManager::binary() const {
  std::string bin = cfg_->get()->clash.binPath;
  return deps_.env->fixed(bin.empty() ? std::string(kMihomoDefaultBinPath) : bin);
}

// Used both for the engine and for the trial run in refusalIsAProxys, so the two run under the
// same settings.
std::vector<std::string> ClashManager::engineEnvironment() const {
  return coreEnvironment(currentEnvironment(), budgetTotalMemMB(*deps_.env));
}

bool ClashManager::IsRunning() { return engine_.isRunning(); }

void ClashManager::SetHTTPProxy(std::optional<HttpProxy> setting) { starter_.setHttpProxy(std::move(setting)); }

// Ensures the binary first, then the firewall tools. Success with the tools is remembered for the
// life of the manager, while the binary is checked at every start.
Status ClashManager::ensureClash(const CallContext& ctx) {
  const Env& env = *deps_.env;
  std::string configured = cfg_->get()->clash.binPath;
  if (auto st = ensureClashBinary(env, configured, ctx, deps_.downloads); !st) return st;
  // Whatever place the binary turned up in is the one to run.
  std::string found = detectExistingClashBinary(env, configured);
  if (!found.empty() && found != configured) {
    cfg_->update([&](Config& c) { c.clash.binPath = found; });
  }
  {
    std::lock_guard lk(dependencyMu_);
    if (firewallToolsOk_) return {};
  }
  // Checked (and installed) without the lock; a failure is tried again at
  // the next start, since the tools may have been installed meanwhile.
  if (auto st = ensureFirewallDeps(env, ctx); !st) return st;
  // Two callers may both have run the check meanwhile; each then stores the same value.
  std::lock_guard lk(dependencyMu_);
  firewallToolsOk_ = true;
  return {};
}

void ClashManager::ensureControllerSecret() {
  // The snapshot is held for the whole method because controller refers into it, and the update
  // below puts a new config in its place.
  const std::shared_ptr<const Config> before = cfg_->get();
  const std::string& controller = before->clash.externalController;
  // A secret already set is never replaced, so clients that know it keep their access.
  if (!before->clash.secret.empty() || loopbackOnly(controller)) return;
  auto made = randomSelfHostedHex(32);
  if (!made) {
    // Starting with an open controller would hand the engine to the LAN.
    KLOG("[Mihomo] ⚠ 无法生成控制器密钥: %v", made.error());
    return;
  }
  // Memory comes first, so the secret holds for this run even if saving it fails.
  const std::shared_ptr<const Config> withSecret = cfg_->update([&](Config& c) { c.clash.secret = *made; });
  KLOG("[Mihomo] 控制器地址 %s 可从局域网访问，已生成访问密钥", controller);
  if (deps_.configFile.empty()) return;
  // Only the secret joins the file: settings moved in memory for this run
  // (the DNS port) stay out of it.
  auto onDisk = LoadConfig(deps_.configFile);
  // A file that exists but does not load is left untouched; writing over it would lose the user's
  // settings. Only when there is no file is the whole config in memory saved.
  if (!onDisk && fileExists(deps_.configFile)) {
    KLOG("[Mihomo] ⚠ 保存控制器密钥失败: %v", onDisk.error());
    return;
  }
  Config saved = onDisk ? std::move(*onDisk) : *withSecret;
  saved.clash.secret = *made;
  if (auto st = SaveConfig(saved, deps_.configFile); !st) {
    KLOG("[Mihomo] ⚠ 保存控制器密钥失败: %v", st.error());
  }
}

void ClashManager::SetLanGuard(bool stands) { starter_.setLanGuard(stands); }

// The env, timeout and search limit are copied here once, whereas paths and addresses are looked
// up by callbacks at the time of use.
EngineStartSteps ClashManager::startSteps() {
  EngineStartSteps s;
  s.words = {
      .logTag = "[Mihomo]",
      .processName = "Mihomo",
      .spawnFailed = "启动 mihomo 失败: %w",
      .runFailed = "mihomo 启动失败: %v\n%s",
      .geoSkipped = "[Mihomo] 已自动跳过本地不支持的 Geo 分类: %v",
      .geoRetry = "[Mihomo] 检测到本地 GeoData 不支持的分类: %s，自动移除后重试 (第%d次)",
      .geoTooMany = strf("mihomo 启动失败: 无效 Geo 分类过多，已重试 %d 次", static_cast<int64_t>(kMaxGeoRemovals)),
      .geoTooManyWhy = "本地不支持的 Geo 分类过多",
  };
  // A category named again was not the one that stopped the engine:
  // removing more will not help.
  s.geoRetries = {.limit = kMaxGeoRemovals, .repeatEnds = true};
  s.env = deps_.env;
  s.slot = &engine_;
  s.readyTimeout = deps_.readyTimeout;
  s.refusalSearchLimit = deps_.refusalSearchLimit;
  s.prepare = [this](const CallContext& ctx) { return prepareStart(ctx); };
  s.stop = [this] { Stop(); };
  s.configFile = [this] { return deps_.env->fixed(cfg_->get()->clash.configPath); };
  s.binary = [this] { return binary(); };
  // Writing the file also fills lostExits and entryNodes, which describe exactly this file.
  s.writeFile = [this](const EngineConfigInputs& in, WrittenEngineFile& out) {
    return mihomo::GenerateConfig(*deps_.env, *cfg_, in, deps_.ensureGeoData, &out.lostExits, &out.entryNodes);
  };
  s.command = [this](const std::string& file, std::shared_ptr<LogTail> output) {
    return EngineCommand{
        binary(), {"-d", deps_.env->fixed(kGeoDataDir), "-f", file}, engineEnvironment(), std::move(output)};
  };
  s.readyAddress = [this] { return normalizeLocalListenAddress(cfg_->get()->clash.externalController); };
  s.refusedItsFile = mihomo::mihomoRefusedItsFile;
  // The node is looked up in entryNodes, recorded when the refused file was written, and not in
  // the node list passed in.
  s.refusedNode = [](std::string_view output, const std::vector<ProxyNode>&, const WrittenEngineFile& written) {
    return mihomo::refusedMihomoProxy(output, written.entryNodes);
  };
  s.refusalIsTheNodes = [this](const std::string& file, std::string_view output, const CallContext& ctx) {
    return refusalIsAProxys(file, output, ctx);
  };
  s.refetchGeoData = deps_.refetchUnreadableGeoData;
  return s;
}

// The binary and tools are ensured while the old engine still runs, so a failed download or
// install does not take it down. A failure under a cancelled context is reported as a
// cancellation. The secret comes after the last cancellation check, so a start cancelled before it
// leaves the config's secret alone.
Status ClashManager::prepareStart(const CallContext& ctx) {
  if (ctx.done()) return fail(kStartCancelled);
  if (auto st = ensureClash(ctx); !st) return ctx.done() ? Status(fail(kStartCancelled)) : st;
  Stop();
  if (ctx.done()) return fail(kStartCancelled);
  ensureControllerSecret();
  return {};
}

Status ClashManager::StartWithRetry(const std::vector<ProxyNode>& nodes, const Policy* policy,
                                    const std::vector<DeviceGroup>& groups, const PolicyMap& policies,
                                    const std::vector<NodeGroup>& nodeGroups, const CallContext& ctx) {
  return starter_.start(nodes, policy, groups, policies, nodeGroups, ctx);
}

// Decides whether a refused index means a proxy or a listener, as the engine's message can mean
// either. With 3 listeners, index 5 must be a proxy. Index 1 is ambiguous, so the engine tests a
// copy of the file without listeners, and the same index refused again proves it is a proxy.
// Whatever prevents the test gives false, so no node is blamed without proof.
bool ClashManager::refusalIsAProxys(const std::string& configFile, std::string_view output, const CallContext& ctx) {
  auto refused = mihomo::indexedRefusal(output);
  if (!refused) return false;
  auto doc = readFile(configFile);
  if (!doc) return false;
  // An index past the listeners can only be a proxy's.
  if (refused->index >= mihomo::listenerCount(*doc)) return true;
  // Beside the engine's file, so that the check reads the same geodata.
  const std::string checkFile = configFile + ".check";
  // Mode 0600, as the copy still carries the proxies' settings.
  if (auto st = writeFileFresh(checkFile, mihomo::withoutListeners(*doc), 0600); !st) {
    KLOG("[Mihomo] ⚠ 无法写入检查用配置: %v", st.error());
    return false;
  }
  Command cmd;
  cmd.argv = {binary(), "-t", "-d", deps_.env->fixed(kGeoDataDir), "-f", checkFile};
  cmd.env = engineEnvironment();
  // The shorter of the two limits applies: 30 s of readyTimeout with 4 s remaining gives 4 s. A
  // deadline already past gives 1 ms, never zero or a negative value.
  cmd.timeout = std::max(std::chrono::milliseconds(1), std::min(deps_.readyTimeout, ctx.remaining()));
  cmd.cancel = ctx.cancel;
  auto res = deps_.env->commands().run(cmd);
  ::unlink(checkFile.c_str());
  if (!res || res->timedOut) return false;
  // Both streams are searched, so it does not matter which one the refusal was written to.
  auto again = mihomo::indexedRefusal(res->out + res->err);
  // A clean exit or another index means the first refusal came from a listener.
  const bool proxys = res->exitCode != 0 && again && again->index == refused->index;
  if (!proxys) KLOG("[Mihomo] 内核拒绝的 \"proxy %d\" 是监听器而非节点: %s", refused->index, refused->reason);
  return proxys;
}

void ClashManager::Stop() {
  engine_.stop();
  resetConnStats();
}

// Clearing and counting up happen under one lock, so whoever holds connMu_ never sees old figures
// with the new generation. ReloadRuntime calls this too, after closing the connections.
void ClashManager::resetConnStats() {
  std::lock_guard lk(connMu_);
  connStats_.clear();
  ++connGeneration_;
}

// Calling an empty std::function would throw, so a manager without an updater reports false.
bool ClashManager::UpdateGeoData() { return deps_.updateGeoData ? deps_.updateGeoData() : false; }

std::string ClashManager::LastExitReason() { return engine_.lastExitReason(); }

// Empty while the engine is down, even if SetHTTPProxy has already stored a setting for the next
// start.
std::optional<HttpProxy> ClashManager::RunningHTTPProxy() {
  if (!IsRunning()) return std::nullopt;
  return starter_.runningHttpProxy();
}

std::string ClashManager::LastStartNotice() { return starter_.notice(); }

std::string ClashManager::Version() {
  // The installed binary wherever it is; the configured path follows it.
  std::string installed = EngineRegistry(deps_.env).resolveInstalledBinary(cfg_->get().get(), "clash");
  // Stored before binary() is called below, so the version asked for is that of the binary just
  // found.
  if (!installed.empty() && installed != cfg_->get()->clash.binPath) {
    cfg_->update([&](Config& c) { c.clash.binPath = installed; });
  }
  CommandRunner& run = deps_.env->commands();
  return deps_.versions->get(binary(), [&run](const std::string& path) {
    // The second argument is tried only when the first run fails. The first success decides, even
    // if its output holds no version and the result is empty.
    for (const char* arg : {"-v", "version"}) {
      Command cmd;
      cmd.argv = {path, arg};
      cmd.timeout = kVersionTimeout;
      auto res = run.run(cmd);
      if (res && res->ok()) return parseMihomoVersion(res->out + res->err);
    }
    return std::string();
  });
}

// Returns the first field that looks like a version, without its "v": "Mihomo Meta v1.2.3 linux"
// gives "1.2.3". Empty when no line has one.
std::string parseMihomoVersion(const std::string& output) {
  for (std::string_view line : splitOn(output, '\n')) {
    size_t i = 0;
    line = trimASCIISpace(line);
    while (i < line.size()) {
      while (i < line.size() && isASCIISpace(line[i])) ++i;
      size_t j = i;
      while (j < line.size() && !isASCIISpace(line[j])) ++j;
      std::string_view field = line.substr(i, j - i);
      i = j;
      if (field.starts_with('v')) field.remove_prefix(1);
      // At least two dots are required, so "v1.2" is passed over.
      if (field.empty() || std::count(field.begin(), field.end(), '.') < 2) continue;
      // Rejects fields such as "go1.2.3" or "1.2.3-beta", which have enough dots but also other
      // characters.
      if (std::all_of(field.begin(), field.end(), [](char c) { return isASCIIDigit(c) || c == '.'; })) {
        return std::string(field);
      }
    }
  }
  return "";
}

}  // namespace korb
