// Scripted engines for the supervision steps of the proxy watch: one that
// leaves an exit reason when it dies, one that also offers health probes
// and in-place reloads, and a rig that ticks the watch on a settable clock.
#pragma once

#include <functional>

#include "base/strf.h"
#include "core/app/app_test_support.h"
#include "core/engine/left_out_nodes.h"

namespace korb::testing {

class ExitingKernel : public ScriptedKernel {
 public:
  using ScriptedKernel::ScriptedKernel;
  // The engine dies; it leaves why.
  void crash(std::string reason = "内核意外退出: signal: killed") {
    {
      std::lock_guard lk(exitMu_);
      exitReason_ = std::move(reason);
    }
    setRunning(false);
  }
  std::string LastExitReason() override {
    std::lock_guard lk(exitMu_);
    return IsRunning() ? "" : exitReason_;
  }
  // From now on the engine refuses every file it is started on, as an
  // adapter says when nothing else would run either.
  void refuseFilesWith(std::string text) {
    std::lock_guard lk(exitMu_);
    refusal_ = std::move(text);
  }
  Status StartWithRetry(const std::vector<ProxyNode>& nodes, const Policy* policy,
                        const std::vector<DeviceGroup>& groups, const PolicyMap& policies,
                        const std::vector<NodeGroup>& nodeGroups, const CallContext& ctx) override {
    std::string refusal;
    {
      std::lock_guard lk(exitMu_);
      refusal = refusal_;
    }
    if (refusal.empty()) return ScriptedKernel::StartWithRetry(nodes, policy, groups, policies, nodeGroups, ctx);
    ++refusedStarts_;
    return fail(Error(refusal).withDetail(EngineRefusedFile{}));
  }
  int refusedStarts() const { return refusedStarts_.load(); }

 private:
  std::mutex exitMu_;
  std::string exitReason_;
  std::string refusal_;
  std::atomic<int> refusedStarts_{0};
};

class HealthKernel : public ExitingKernel, public RuntimeHealthChecker {
 public:
  using ExitingKernel::ExitingKernel;

  // ---- script ----
  void setResult(RuntimeHealthResult r) {
    std::lock_guard lk(probeMu_);
    result_ = r;
  }
  void failReloadWith(std::string text) {
    std::lock_guard lk(probeMu_);
    reloadError_ = std::move(text);
  }
  // Probes then last until their context ends (deadline or cancel).
  void blockProbes() {
    std::lock_guard lk(probeMu_);
    block_ = true;
  }
  // Run on the probing thread in the middle of a probe or a reload.
  void duringProbe(std::function<void(const CallContext&)> f) {
    std::lock_guard lk(probeMu_);
    duringProbe_ = std::move(f);
  }
  void duringReload(std::function<void(const CallContext&)> f) {
    std::lock_guard lk(probeMu_);
    duringReload_ = std::move(f);
  }
  bool waitProbeEntered(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lk(probeMu_);
    return cv_.wait_for(lk, limit, [this] { return inProbe_; });
  }
  int probes() const { return probes_.load(); }
  int reloads() const { return reloads_.load(); }
  // Whether the last probe's context had ended when the probe returned.
  bool lastProbeEnded() const { return lastProbeEnded_.load(); }

  // ---- RuntimeHealthChecker ----
  RuntimeHealthResult CheckRuntimeHealth(const CallContext& ctx) override {
    ++probes_;
    std::function<void(const CallContext&)> during;
    RuntimeHealthResult r;
    {
      std::unique_lock lk(probeMu_);
      during = duringProbe_;
      r = result_;
      inProbe_ = true;
      cv_.notify_all();
      if (block_) {
        while (!ctx.done()) cv_.wait_for(lk, std::chrono::milliseconds(2));
      }
      inProbe_ = false;
    }
    if (during) during(ctx);
    lastProbeEnded_ = ctx.done();
    return r;
  }
  Status ReloadRuntime(const CallContext& ctx) override {
    ++reloads_;
    std::function<void(const CallContext&)> during;
    std::string error;
    {
      std::lock_guard lk(probeMu_);
      during = duringReload_;
      error = reloadError_;
    }
    if (during) during(ctx);
    if (!error.empty()) return fail(error);
    return {};
  }

 private:
  std::mutex probeMu_;
  std::condition_variable cv_;
  RuntimeHealthResult result_{true, true, true};
  std::string reloadError_;
  bool block_ = false;
  bool inProbe_ = false;
  std::function<void(const CallContext&)> duringProbe_;
  std::function<void(const CallContext&)> duringReload_;
  std::atomic<int> probes_{0};
  std::atomic<int> reloads_{0};
  std::atomic<bool> lastProbeEnded_{false};
};

// A sandboxed App with one node and one group, applied and running, whose
// proxy watch is ticked by hand every 10 seconds of a fake clock.
struct WatchRig {
  AppSandbox s;
  std::shared_ptr<ExitingKernel> engine;
  HealthKernel* health = nullptr;  // set when the engine has probes
  App* app = nullptr;
  int64_t freeMB = 1024;
  MonoTime origin;

  explicit WatchRig(bool withHealth, int64_t totalMB = 512) {
    if (withHealth) {
      auto h = std::make_shared<HealthKernel>(s.calls);
      health = h.get();
      engine = h;
    } else {
      engine = std::make_shared<ExitingKernel>(s.calls);
    }
    s.kernel = engine;
    setTotalMemory(totalMB);
    s.installEngineBinary();
    s.addNode("a", true);
    s.addGroup("g");
    app = &s.make();
    mark();
  }

  void setTotalMemory(int64_t totalMB) {
    s.root.write("/proc/meminfo",
                 strf("MemTotal:       %d kB\nMemAvailable:   %d kB\n", totalMB * 1024, totalMB * 512));
  }
  // The time offsets below count from here.
  void mark() { origin = s.clock.monotonic(); }
  int64_t at() const { return std::chrono::duration_cast<std::chrono::seconds>(s.clock.monotonic() - origin).count(); }
  MonoTime now() const { return s.clock.monotonic(); }

  // One tick of the proxy watch at the current time, then the clock moves
  // on by the interval.
  void tick() {
    MonoTime t = now();
    app->maintainProxy(t, freeMB);
    app->maintainRuntimeHealth(t);
    s.clock.advance(App::kProxyWatchInterval);
  }
  // Ticks until the offset reaches `until`, calling each(offset) after
  // every tick.
  void tickUntil(int64_t until, const std::function<void(int64_t)>& each = {}) {
    while (at() <= until) {
      int64_t offset = at();
      tick();
      if (each) each(offset);
    }
  }
  EngineStatus status() const { return app->engineStatus(); }
};

}  // namespace korb::testing
