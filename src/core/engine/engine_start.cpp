#include "core/engine/engine_start.h"

#include <algorithm>

#include "base/strf.h"
#include "core/policy/exit_names.h"
#include "core/policy/geo_filter.h"
#include "core/system/logger.h"
#include "core/system/own_addresses.h"

namespace korb {

namespace {

// Whether a file written with this LAN proxy setting opens the proxy to
// other hosts while the kernel's guard does not stand: such a file must
// not run, whoever wrote it and whenever.
bool opensUnguarded(const std::optional<HttpProxy>& setting, bool guarded) {
  const std::optional<HttpProxy> inFile = lanProxyOfFile(setting);
  return !guarded && inFile && lanProxyOpenToOthers(*inFile);
}

}  // namespace

Status EngineStarter::start(const std::vector<ProxyNode>& nodes, const Policy* policy,
                            const std::vector<DeviceGroup>& groups, const PolicyMap& policies,
                            const std::vector<NodeGroup>& nodeGroups, const CallContext& ctx) {
  if (auto st = steps_.prepare(ctx); !st) return st;
  const EngineStartWords& words = steps_.words;

  // Read once: every file this start may run is judged against the same.
  const bool guarded = lanGuard_.load();
  std::optional<HttpProxy> httpProxy = httpProxy_.get();
  if (opensUnguarded(httpProxy, guarded)) {
    KLOG("%s 禁止内网 HTTP 代理连接路由器本机的防火墙规则未能加载，新配置不开启内网 HTTP 代理 %s", words.logTag,
         lanProxyListenText(httpProxy));
    httpProxy.reset();
  }
  running_.set(std::nullopt);
  const std::string configFile = steps_.configFile();
  // What starts before a restart, or before an engine switch, learnt.
  refused_.open(refusedNodesPathOf(configFile));
  lastRun_.open(configFile);

  GeoSkipSet skip;
  LeftOutNodes leftOut;
  refused_.leaveOutKnown(words.logTag, engineIdentity(steps_.binary()), nodes, leftOut);
  // Set at the first node the engine names in this start.
  std::optional<std::chrono::steady_clock::time_point> searchEnd;
  int retries = 0;
  bool geoRefetched = false;
  while (retries < steps_.geoRetries.limit) {
    if (ctx.done()) return fail(kStartCancelled);
    const AttemptPolicies attempt(policy, policies, skip);
    WrittenEngineFile written;
    if (auto st = steps_.writeFile(
            EngineConfigInputs{nodes, attempt.global(), groups, attempt.map(), nodeGroups, httpProxy, &leftOut},
            written);
        !st) {
      return st;
    }
    notice_.set(startNoticeText(lostExitsText(written.lostExits), leftOut));

    auto output = std::make_shared<LogTail>();
    auto started = run(configFile, output, ctx);
    if (!started) return fail(started.error());
    const Status& ready = started->ready;
    if (ready) {
      KLOG("%s 已启动并完成配置加载, PID=%d", words.logTag, started->pid);
      if (!skip.empty()) KLOG(words.geoSkipped, skip);
      lastRun_.keep(configFile, httpProxy);
      running_.set(httpProxy);
      return {};
    }

    steps_.stop();
    if (ctx.done()) return fail(kStartCancelled);
    std::string captured = output->String();
    Error failed = errorf(words.runFailed, ready.error(), captured);
    std::string missing = extractInvalidGeoName(captured);
    if (missing.empty()) {
      // A geodata file the engine could not read is fetched again, once;
      // the next attempt reads the new one.
      if (!geoRefetched && steps_.refetchGeoData && steps_.refetchGeoData(captured, ctx)) {
        geoRefetched = true;
        continue;
      }
      // One node the engine could not take costs that node, not the
      // engine, and no later start pays for it again. Only a refusal
      // counts: whatever else ended the run, its output is no verdict on a
      // node.
      auto refused = started->refused ? steps_.refusedNode(captured, nodes, written) : std::nullopt;
      if (refused && !leftOut.has(nodes[refused->place].outboundTag) &&
          (!steps_.refusalIsTheNodes || steps_.refusalIsTheNodes(configFile, captured, ctx))) {
        const auto now = std::chrono::steady_clock::now();
        if (!searchEnd) searchEnd = now + steps_.refusalSearchLimit;
        refused_.remember(nodes[refused->place], refused->reason);
        leftOut.add(words.logTag, nodes[refused->place], std::move(refused->reason));
        if (now < *searchEnd) continue;
        return runLastFile(std::move(failed), strf("内核拒绝的节点过多，本次启动未能全部排除；%s", leftOut.text()),
                           false, guarded, ctx);
      }
    }
    if (ctx.done()) return fail(kStartCancelled);
    if (missing.empty() || (steps_.geoRetries.repeatEnds && skip.contains(missing))) {
      return runLastFile(std::move(failed), attemptFailureText(*started, captured), started->refused, guarded, ctx);
    }
    ++retries;
    KLOG(words.geoRetry, missing, retries);
    skip.insert(missing);
  }
  return runLastFile(Error(words.geoTooMany), words.geoTooManyWhy, true, guarded, ctx);
}

Result<EngineAttempt> EngineStarter::run(const std::string& file, std::shared_ptr<LogTail> output,
                                         const CallContext& ctx) {
  auto started = startEngineProcess(*steps_.env, steps_.command(file, output), steps_.words.processName);
  if (!started) return fail(errorf(steps_.words.spawnFailed, started.error()));
  std::shared_ptr<EngineProcess> proc = *started;
  steps_.slot->set(proc);
  // The wait is cut short by shut-down, and never outlasts the caller's
  // deadline.
  Status ready = waitForProcessTCPReady(proc->done(), steps_.readyAddress(),
                                        std::min(steps_.readyTimeout, ctx.remaining()), ctx.cancel);
  EngineAttempt attempt{static_cast<int64_t>(proc->pid()), std::move(ready)};
  if (!attempt.ready) {
    // Known once the wait saw the exit: the waiter records it first.
    attempt.exitStatus = proc->exitStatus();
    attempt.refused = steps_.refusedItsFile(attempt.exitStatus, output->String());
  }
  return attempt;
}

Status EngineStarter::runLastFile(Error failed, std::string why, bool refusedFile, bool guarded,
                                  const CallContext& ctx) {
  const std::string& tag = steps_.words.logTag;
  const std::string last = lastRun_.path();
  if (!last.empty() && !ctx.done()) {
    if (const std::optional<HttpProxy> kept = lastRun_.httpProxy(); opensUnguarded(kept, guarded)) {
      KLOG("%s 上次成功启动的配置开启了内网 HTTP 代理 %s，而禁止其连接路由器本机的防火墙规则未能加载，不予采用", tag,
           lanProxyListenText(kept));
      // The engine did not refuse the kept file: a later start, with the
      // guard standing, may run it.
      refusedFile = false;
    } else {
      KLOG("%s 新配置未能启动 (%s)，改用上次成功启动的配置", tag, why);
      auto output = std::make_shared<LogTail>();
      auto started = run(last, output, ctx);
      if (started && started->ready) {
        KLOG("%s 已按上次成功启动的配置运行, PID=%d", tag, started->pid);
        notice_.set(lastRunNoticeText(why));
        running_.set(kept);
        if (auto restored = lastRun_.restore(steps_.configFile()); !restored) {
          KLOG("%s ⚠ 无法恢复上次成功启动的配置文件: %v", tag, restored.error());
        }
        return {};
      }
      steps_.stop();
      KLOG("%s 上次成功启动的配置也未能启动: %s", tag,
           started ? attemptFailureText(*started, output->String()) : started.error().message());
      // Nothing would run only when the engine refused this file too;
      // killed or given up on, it may run at the next attempt.
      refusedFile = refusedFile && started && started->refused;
    }
  }
  if (ctx.done()) return fail(kStartCancelled);
  if (refusedFile) return fail(std::move(failed).withDetail(EngineRefusedFile{}));
  return fail(std::move(failed));
}

}  // namespace korb
