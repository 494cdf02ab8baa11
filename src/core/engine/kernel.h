// What the application needs of a proxy engine adapter (Kernel) and of the
// firewall rules (ProxyController). Optional abilities of an adapter are
// separate interfaces, found with dynamic_cast on the adapter at hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "core/store/records.h"
#include "core/system/traffic.h"

namespace korb {

// Policy ID to the policy a device group uses: positive IDs are built-in
// policies, negative ones the custom policy with the opposite ID.
using PolicyMap = std::map<int32_t, Policy>;

// A call's limits: a deadline, and a signal that cancels it early.
struct CallContext {
  MonoTime deadline;
  const StopSignal* cancel = nullptr;

  static CallContext withTimeout(std::chrono::milliseconds limit, const StopSignal* cancel = nullptr) {
    return {std::chrono::steady_clock::now() + limit, cancel};
  }
  bool done() const { return std::chrono::steady_clock::now() >= deadline || (cancel && cancel->stopped()); }
  std::chrono::milliseconds remaining() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
  }
};

// The outcome of one node test.
struct NodeTestResult {
  std::string result;     // "ok" or "fail"
  std::string exitIP;     // the public address seen through the node; empty on failure
  int64_t latencyMs = 0;  // counts only with "ok"
};

// The engine adapter. Calls that start or stop the engine (StartWithRetry,
// Stop, SetHTTPProxy) come only under the application's lifecycle lock; the
// others come from any thread without it, so adapters guard their own state.
class Kernel {
 public:
  virtual ~Kernel() = default;

  // The sample arrives with one entry per node, tagged with its
  // outbound_tag; each entry gets the bytes its node moved since the
  // previous call, zero when nothing moved or nothing could be read. The
  // traffic loop takes the tags from the store without copying a node:
  // with thousands of nodes a copy of each per sample is what a router
  // cannot spare.
  virtual void FillTrafficStats(std::vector<NodeTraffic>& sample) = 0;
  // FillTrafficStats on a sample made from these nodes' tags, in order.
  std::vector<NodeTraffic> GetTrafficStats(const std::vector<ProxyNode>& nodes) {
    std::vector<NodeTraffic> sample;
    sample.reserve(nodes.size());
    for (const ProxyNode& n : nodes) sample.push_back(NodeTraffic{n.outboundTag, 0, 0, 0});
    FillTrafficStats(sample);
    return sample;
  }
  // Cheap: from a successful start until the child exits or Stop.
  virtual bool IsRunning() = 0;
  // "xray" or "clash".
  virtual std::string Name() = 0;
  // The LAN HTTP proxy for the next configuration written, or none.
  virtual void SetHTTPProxy(std::optional<HttpProxy> setting) = 0;
  // Whether the kernel's guard of the LAN proxy's direct exit stands for
  // the next start; the apply says so before every start. Without it no
  // file that opens a LAN HTTP proxy to other hosts runs: not the new one,
  // nor the kept file of an earlier start.
  virtual void SetLanGuard(bool stands) { (void)stands; }
  // Writes the configuration from exactly these arguments and blocks until
  // the engine is ready, every attempt failed, or ctx ended (its deadline,
  // or its signal: shut-down), whichever comes first; a start cut short
  // leaves no engine running and fails with "代理启动已取消". A group whose
  // policy_id is 0 or missing from policies follows the global policy (null:
  // no policy).
  virtual Status StartWithRetry(const std::vector<ProxyNode>& nodes, const Policy* policy,
                                const std::vector<DeviceGroup>& groups, const PolicyMap& policies,
                                const std::vector<NodeGroup>& nodeGroups, const CallContext& ctx) = 0;
  // Kills the child, if any, and waits at most 3 s for it; safe when idle.
  virtual void Stop() = 0;
  virtual bool SupportsUpgrade() = 0;
  // Tests one node through a temporary engine; nodes resolve chain hops.
  // cancel (shut-down) ends the test early, as a failure.
  virtual NodeTestResult TestNode(const ProxyNode& node, const std::vector<ProxyNode>& nodes,
                                  const StopSignal* cancel = nullptr) = 0;
  // True when a geodata file was replaced and the engine must restart.
  virtual bool UpdateGeoData() = 0;
  // Replaces the engine executable with the latest release; cancel (may be
  // null) cuts the download and the checks short, leaving the old one.
  virtual Status Upgrade(const StopSignal* cancel) = 0;
  // The installed engine's version, empty when unknown.
  virtual std::string Version() = 0;
};

// The transparent-proxy firewall rules.
class ProxyController {
 public:
  virtual ~ProxyController() = default;
  // Removes every rule and route Enable may have installed; never fails.
  virtual void Disable() = 0;
  // Replaces any earlier rules with those for the given device groups.
  virtual Status Enable(const std::vector<DeviceGroup>& groups) = 0;
  virtual bool IsEnabled() = 0;
  // The guard that refuses the LAN HTTP proxy's direct exit (its own mark)
  // every way to the router itself. It touches nothing else, so it stands
  // for the service's whole life: put in place before the first engine
  // start, checked by every apply and by the proxy watch, replaced in place
  // (never removed and added again), and left alone by Enable and Disable.
  // Ok when it stands once the call returns; a guard this process had put
  // in place and found gone is put back and logged once.
  virtual Status EnsureLanGuard() { return {}; }
  // At the service's stop, once no engine runs any more.
  virtual void RemoveLanGuard() {}
};

// One runtime-health probe: a fresh DNS lookup through the engine, an HTTPS
// request through its proxy port, and (only when one of those failed) a
// direct request from the router.
struct RuntimeHealthResult {
  bool dns = false;
  bool proxy = false;
  bool wan = false;

  bool healthy() const { return dns && proxy; }
  std::string reason() const {
    if (dns) return "代理HTTPS连接异常";
    if (proxy) return "DNS解析异常";
    return "DNS解析及代理HTTPS连接异常";
  }
};

// In-place health checks and reloads; only some engines can do them.
class RuntimeHealthChecker {
 public:
  virtual ~RuntimeHealthChecker() = default;
  // Returns within the context's deadline; a probe not done in time failed.
  virtual RuntimeHealthResult CheckRuntimeHealth(const CallContext& ctx) = 0;
  // Makes the running engine re-read its configuration and drop connections.
  virtual Status ReloadRuntime(const CallContext& ctx) = 0;
};

class NodeConnectionTester {
 public:
  virtual ~NodeConnectionTester() = default;
  virtual NodeTestResult TestNode(const ProxyNode& node, const std::vector<ProxyNode>& nodes,
                                  const StopSignal* cancel = nullptr) = 0;
};

// What the last successful start could not give as asked: exits replaced
// because the engine could not use the nodes they name, in the log's words.
// Empty when every group's traffic goes where it was sent.
class StartNoticeReporter {
 public:
  virtual ~StartNoticeReporter() = default;
  virtual std::string LastStartNotice() = 0;
};

// What the running engine's file holds for the LAN HTTP proxy: the setting
// that file was written with, none when it holds no LAN proxy or no engine
// runs. After a fall back on the file of an earlier start it is that file's
// setting, which may differ from the one saved.
class RunningFileReporter {
 public:
  virtual ~RunningFileReporter() = default;
  virtual std::optional<HttpProxy> RunningHTTPProxy() = 0;
};

class ExitReasonReporter {
 public:
  virtual ~ExitReasonReporter() = default;
  // Empty while running and after Stop; "内核意外退出: …" once the child ended.
  virtual std::string LastExitReason() = 0;
};

// An ICMP reachability test: reached, and the round trip in whole
// milliseconds (0 when the host did not answer).
using NodePingTester = std::function<std::pair<bool, int64_t>(const std::string& host, std::chrono::milliseconds)>;

// The optional abilities of an adapter, null when it lacks them.
template <class Ability>
Ability* kernelAbility(const std::shared_ptr<Kernel>& k) {
  return dynamic_cast<Ability*>(k.get());
}

// Engine status values shown by the application.
inline constexpr const char* kEngineStopped = "stopped";
inline constexpr const char* kEngineStarting = "starting";
inline constexpr const char* kEngineUpdating = "updating";
inline constexpr const char* kEngineRunning = "running";
inline constexpr const char* kEngineFailed = "failed";

// The error of an engine start that shut-down (or its deadline) cut short.
inline constexpr const char* kStartCancelled = "代理启动已取消";

// The status and its reason always change together.
struct EngineStatus {
  std::string status = kEngineStopped;
  std::string reason;
  bool operator==(const EngineStatus&) const = default;
};

// The application's current adapter. An engine switch replaces it while
// status requests and node tests still use the old one: readers take a
// shared_ptr, so an adapter lives until its last user lets go, and every
// reader sees the old adapter or the new one whole.
class KernelSlot {
 public:
  explicit KernelSlot(std::shared_ptr<Kernel> k = nullptr) : kernel_(std::move(k)) {}
  std::shared_ptr<Kernel> get() const {
    std::lock_guard lk(mu_);
    return kernel_;
  }
  void set(std::shared_ptr<Kernel> k) {
    std::shared_ptr<Kernel> old;
    {
      std::lock_guard lk(mu_);
      old = std::exchange(kernel_, std::move(k));
    }
    // old is released outside the lock: its destructor may take time.
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Kernel> kernel_;
};

}  // namespace korb
