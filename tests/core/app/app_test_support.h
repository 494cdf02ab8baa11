// Stand-ins for the engine adapter and the firewall controller that record
// every call in one shared log (with the engine status at that moment), and
// a sandboxed App built around them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "core/app/app.h"
#include "core/store/store.h"
#include "core/system/logger.h"
#include "subscriptions/center_client.h"
#include "subscriptions/subscription_service.h"
#include "support/engines.h"
#include "support/store_edits.h"
#include "support/test_support.h"

namespace korb::testing {

class CallLog {
 public:
  void add(std::string call) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  size_t count(const std::string& call) const {
    std::lock_guard lk(mu_);
    return std::count(calls_.begin(), calls_.end(), call);
  }
  void clear() {
    std::lock_guard lk(mu_);
    calls_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// What StartWithRetry was given, the last time.
struct StartArgs {
  size_t nodes = 0;
  std::string policyName;
  int32_t policyId = 0;
  size_t groups = 0;
  std::vector<int32_t> policyKeys;
  size_t nodeGroups = 0;
};

class ScriptedKernel : public Kernel, public ExitReasonReporter, public StartNoticeReporter {
 public:
  explicit ScriptedKernel(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

  // Seen by the calls: the engine status at the time of each call is logged
  // when an App is attached.
  void attach(App* app) { app_ = app; }

  // ---- script ----
  void failStartWith(std::string text) {
    std::lock_guard lk(mu_);
    startError_ = std::move(text);
  }
  // Makes StartWithRetry wait until release() (or the limit passes).
  void holdStarts() {
    std::lock_guard lk(mu_);
    hold_ = true;
  }
  // A held start also ends when the caller's context signals.
  void honourCancel() {
    std::lock_guard lk(mu_);
    honourCancel_ = true;
  }
  void release() {
    {
      std::lock_guard lk(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }
  // Waits until a StartWithRetry is in progress.
  bool waitStartEntered(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [this] { return inStart_; });
  }
  void setGeoUpdate(bool replaced) { geoReplaced_ = replaced; }
  void setStartNotice(std::string text) {
    std::lock_guard lk(mu_);
    notice_ = std::move(text);
  }
  void setRunning(bool r) { running_ = r; }
  StartArgs lastStart() const {
    std::lock_guard lk(mu_);
    return lastStart_;
  }
  int startCount() const { return starts_.load(); }
  // The threads StartWithRetry ran on.
  std::set<std::thread::id> startThreads() const {
    std::lock_guard lk(mu_);
    return startThreads_;
  }
  int trafficCalls() const { return trafficCalls_.load(); }
  // The engine's answer to the given sample (counting from 1), filled into
  // the sample the App hands in; by default 100 up and 200 down for each
  // node asked about. Set before the App samples.
  using TrafficAnswer = std::function<void(std::vector<NodeTraffic>& sample, int call)>;
  void setTraffic(TrafficAnswer f) { traffic_ = std::move(f); }

  // ---- Kernel ----
  void FillTrafficStats(std::vector<NodeTraffic>& sample) override {
    const int call = ++trafficCalls_;
    if (traffic_) return traffic_(sample, call);
    for (auto& t : sample) t = {t.tag, 100, 200, 300};
  }
  bool IsRunning() override { return running_.load(); }
  std::string Name() override { return "xray"; }
  void SetHTTPProxy(std::optional<HttpProxy> setting) override {
    record(setting ? "SetHTTPProxy(" + std::to_string(setting->port) + ")" : "SetHTTPProxy(none)");
  }
  Status StartWithRetry(const std::vector<ProxyNode>& nodes, const Policy* policy,
                        const std::vector<DeviceGroup>& groups, const PolicyMap& policies,
                        const std::vector<NodeGroup>& nodeGroups, const CallContext& ctx) override {
    record("StartWithRetry");
    ++starts_;
    std::unique_lock lk(mu_);
    startThreads_.insert(std::this_thread::get_id());
    lastStart_ = StartArgs{nodes.size(), policy ? policy->name : "", policy ? policy->id : 0, groups.size(),
                           {},           nodeGroups.size()};
    for (const auto& [id, p] : policies) lastStart_.policyKeys.push_back(id);
    inStart_ = true;
    cv_.notify_all();
    // A held start ends on release(), or on the caller's signal when it is
    // told to honour it, as a real engine start does.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (hold_ && std::chrono::steady_clock::now() < limit) {
      if (honourCancel_ && ctx.cancel && ctx.cancel->stopped()) {
        inStart_ = false;
        return fail(kStartCancelled);
      }
      cv_.wait_for(lk, std::chrono::milliseconds(5));
    }
    inStart_ = false;
    if (!startError_.empty()) return fail(startError_);
    running_ = true;
    return {};
  }
  void Stop() override {
    record("Stop");
    running_ = false;
  }
  bool SupportsUpgrade() override { return false; }
  NodeTestResult TestNode(const ProxyNode&, const std::vector<ProxyNode>&, const StopSignal* = nullptr) override {
    return {"fail", "", 0};
  }
  bool UpdateGeoData() override {
    record("UpdateGeoData");
    return geoReplaced_.load();
  }
  Status Upgrade(const StopSignal*) override { return fail("no"); }
  std::string Version() override { return "1.0"; }
  std::string LastExitReason() override { return ""; }
  std::string LastStartNotice() override {
    std::lock_guard lk(mu_);
    return notice_;
  }

 private:
  void record(const std::string& call) {
    std::string entry = call;
    if (app_) {
      auto st = app_->engineStatus();
      entry += " [" + st.status + (st.reason.empty() ? "" : " " + st.reason) + "]";
    }
    log_->add(entry);
  }

  std::shared_ptr<CallLog> log_;
  App* app_ = nullptr;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool honourCancel_ = false;
  bool inStart_ = false;
  std::string startError_;
  std::string notice_;
  StartArgs lastStart_;
  std::set<std::thread::id> startThreads_;
  std::atomic<bool> running_{false};
  std::atomic<bool> geoReplaced_{false};
  std::atomic<int> starts_{0};
  std::atomic<int> trafficCalls_{0};
  TrafficAnswer traffic_;
};

class ScriptedProxy : public ProxyController {
 public:
  explicit ScriptedProxy(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void failEnableWith(std::string text) {
    std::lock_guard lk(mu_);
    enableError_ = std::move(text);
  }
  void Disable() override {
    log_->add("Disable");
    enabled_ = false;
  }
  Status Enable(const std::vector<DeviceGroup>& groups) override {
    log_->add("Enable(" + std::to_string(groups.size()) + ")");
    std::lock_guard lk(mu_);
    if (!enableError_.empty()) return fail(enableError_);
    enabled_ = true;
    return {};
  }
  bool IsEnabled() override {
    ++probes_;
    std::function<void()> during;
    {
      std::lock_guard lk(mu_);
      during = duringProbe_;
    }
    // A firewall tool takes its time: the hook stands for it.
    if (during) during();
    return enabled_.load();
  }
  void duringProbe(std::function<void()> f) {
    std::lock_guard lk(mu_);
    duringProbe_ = std::move(f);
  }
  // The rules vanish behind the service's back (someone flushed them).
  void dropRules() { enabled_ = false; }
  // How often the rules were looked at, as the firewall tool would be run.
  int probes() const { return probes_.load(); }

 private:
  std::shared_ptr<CallLog> log_;
  std::mutex mu_;
  std::string enableError_;
  std::function<void()> duringProbe_;
  std::atomic<bool> enabled_{false};
  std::atomic<int> probes_{0};
};

// A sandbox root with a store, a scripted engine and firewall, a captured
// log and a settable clock; the App is made on demand so a test can fill the
// store first.
struct AppSandbox {
  TempRoot root;
  std::shared_ptr<CallLog> calls = std::make_shared<CallLog>();
  std::shared_ptr<ScriptedKernel> kernel = std::make_shared<ScriptedKernel>(calls);
  std::shared_ptr<ScriptedProxy> proxy = std::make_shared<ScriptedProxy>(calls);
  std::shared_ptr<FakeClock> clockOwner = std::make_shared<FakeClock>();
  FakeClock& clock = *clockOwner;
  // The programs the App runs; null: the system's.
  std::shared_ptr<CommandRunner> commands;
  // The network-sharing manager handed to the App; null: none.
  std::shared_ptr<SharingService> sharing;
  // The geodata files of the monthly check; null: the kernel's UpdateGeoData.
  std::shared_ptr<GeoDataService> geoData;
  // The center client handed to the App; null: none.
  std::shared_ptr<CenterClient> center;
  // How long an owner's change waits for an apply under way.
  std::chrono::milliseconds ownerApplyWait = std::chrono::seconds(10);
  // The settings the App gets; a test changes them with update().
  SharedConfig cfg;
  SystemInfo sysInfo;
  std::shared_ptr<Store> store;
  std::unique_ptr<Logger> logger;
  std::unique_ptr<App> app;

  AppSandbox() {
    store = NewStore(root.at("/etc/tandu-proxy/data.json"), clock);
    logger = std::make_unique<Logger>(root.at("/var/log/tandu-proxy.log"), 1000);
    logger->setEcho(nullptr);
    setProcessLogger(logger.get());
  }
  ~AppSandbox() {
    app.reset();
    setProcessLogger(nullptr);
  }

  // The sandbox machine: its root, commands and clock.
  EnvPtr env() const { return root.envWith(commands, clockOwner); }

  // Makes the active engine's binary present under the root.
  void installEngineBinary() { root.write("/usr/bin/xray", "#!/bin/sh\n", 0755); }

  int32_t addNode(const std::string& name, bool isDefault = false) {
    ProxyNode n;
    n.name = name;
    n.protocol = "vless";
    n.link = "vless://id@example.com:443#" + name;
    n.enabled = true;
    int32_t id = testing::edit(*store, &StoreEdit::AddNode, n);
    if (isDefault) testing::edit(*store, &StoreEdit::SetDefaultNode, id);
    return id;
  }
  int32_t addGroup(const std::string& name, int32_t policyId = 0, int32_t subSourceId = 0) {
    DeviceGroup g;
    g.name = name;
    g.enabled = true;
    g.allDevices = true;
    g.policyId = policyId;
    g.subSourceId = subSourceId;
    return testing::edit(*store, &StoreEdit::AddGroup, g);
  }

  App& make(std::chrono::nanoseconds loopPoll = std::chrono::nanoseconds(0),
            std::function<bool(Store&)> refreshMemberIPs = {}) {
    AppDeps deps;
    deps.env = env();
    deps.engines = realEngines(deps.env);
    deps.subscriptions = newSubscriptions(nullptr);
    deps.cfg = &cfg;
    deps.configPath = root.at("/etc/tandu-proxy/config.json");
    deps.sysInfo = sysInfo;
    deps.store = store;
    deps.kernel = kernel;
    deps.proxy = proxy;
    deps.sharing = sharing;
    deps.center = center;
    deps.logger = logger.get();
    deps.loopPoll = loopPoll;
    deps.refreshMemberIPs = std::move(refreshMemberIPs);
    deps.geoData = geoData;
    deps.ownerApplyWait = ownerApplyWait;
    app = NewApp(std::move(deps));
    kernel->attach(app.get());
    // What the test arranged is in memory; the file shows what the App
    // writes.
    ::unlink(root.at("/etc/tandu-proxy/data.json").c_str());
    return *app;
  }

  bool logged(const std::string& text) const {
    for (const auto& e : logger->GetAll()) {
      if (e.message.find(text) != std::string::npos) return true;
    }
    return false;
  }
  int loggedCount(const std::string& text) const {
    int n = 0;
    for (const auto& e : logger->GetAll()) n += e.message.find(text) != std::string::npos;
    return n;
  }
  bool dataFileExists() const { return fileExists(root.at("/etc/tandu-proxy/data.json")); }
};

}  // namespace korb::testing
