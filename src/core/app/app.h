// The service object: owns the configuration, the router's identity, the
// data store, the engine adapter, the firewall controller and the traffic
// history for the life of the process; runs the first apply and the
// background loops, and stops everything once.
//
// Lock order, never reversed: subRefreshMu, then the reloading flag (waited
// for within a bound, and only by callers that hold nothing after it),
// then lifecycleMu, then the leaf locks (statusMu, policyMu, the kernel
// pointer, the store's lock). No leaf lock is held across a call to the
// Kernel or the ProxyController.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/env.h"
#include "base/error.h"
#include "core/app/apply_thread.h"
#include "core/app/collaborators.h"
#include "core/app/config.h"
#include "core/app/recorded_firewall.h"
#include "core/app/relay_refusal_watch.h"
#include "core/app/reload_gate.h"
#include "core/app/shared_config.h"
#include "core/engine/kernel.h"
#include "core/policy/policy_map.h"
#include "core/store/records.h"
#include "core/supervision/core_recovery.h"
#include "core/supervision/runtime_health.h"
#include "core/system/logger.h"
#include "core/system/system.h"
#include "core/system/traffic.h"

namespace korb {

class CenterClient;
class EngineRegistry;
class Store;
struct ApplySnapshot;

// What the service is built from. The composition root fills every field;
// tests leave out the collaborators they do not need.
struct AppDeps {
  EnvPtr env;  // outside programs, the clock and the fixed-path root
  SharedConfig* cfg = nullptr;
  std::string configPath;
  SystemInfo sysInfo;
  std::shared_ptr<Store> store;
  std::shared_ptr<const EngineRegistry> engines;
  std::shared_ptr<Kernel> kernel;          // the active engine's adapter
  std::shared_ptr<ProxyController> proxy;  // the firewall controller
  Logger* logger = nullptr;

  // Without it the stored lists reach the engine unexpanded and the two
  // subscription loops only wait for the stop.
  std::shared_ptr<SubscriptionService> subscriptions;
  // Carried for the web API; the core does not call it.
  std::shared_ptr<CenterClient> center;
  std::shared_ptr<SharingService> sharing;
  // Moves device-group members to their devices' current addresses and
  // answers whether any moved; start-up hands in the LAN discovery's. None:
  // members keep their addresses.
  std::function<bool(Store&)> refreshMemberIPs;
  // The monthly geodata refresh; none: the engine adapter's UpdateGeoData.
  std::shared_ptr<GeoDataService> geoData;

  // Longest single wait of a loop; zero waits until the tick is due. A test
  // clock that does not follow real time needs a bound to be noticed.
  std::chrono::nanoseconds loopPoll{0};
  // How long an owner's change waits for an apply under way (the address
  // watch's, a refresh's, a recovery restart, another change's) before it
  // is turned away unchanged: what an owner waits for an answer, not what
  // an apply takes (a start that leaves refused nodes out may search for
  // 90 s and then fall back; an install may take longer).
  std::chrono::milliseconds ownerApplyWait{std::chrono::seconds(30)};
};

// The detail of an apply or a change turned away because another apply held
// the engine; errors carry it through any wrapping.
struct ApplyTurnedAway {};

// The detail of an apply of the service's own (a refresh, the address
// watch, an upgrade, a pending re-apply) that found the proxy stopped by
// the owner and left it so.
struct ApplySkipped {};

class App {
 public:
  static constexpr auto kTrafficInterval = std::chrono::seconds(30);
  static constexpr auto kLowEndTrafficInterval = std::chrono::seconds(120);
  static constexpr int kSamplesPerSave = 10;
  static constexpr auto kIPRefreshInterval = std::chrono::seconds(120);
  static constexpr auto kIPReapplyHoldOff = std::chrono::seconds(300);
  static constexpr auto kProxyWatchInterval = std::chrono::seconds(10);
  static constexpr auto kGeoDataInterval = std::chrono::hours(1);
  // Two files, three mirrors each, two minutes per download at most.
  static constexpr auto kGeoDataUpdateLimit = std::chrono::minutes(15);
  static constexpr auto kSubscriptionRefreshInterval = std::chrono::seconds(60);
  // One engine start: an install of the engine, then up to five attempts of
  // 90 s each.
  static constexpr auto kEngineStartLimit = std::chrono::minutes(15);

  explicit App(AppDeps deps);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- the objects it owns ----
  // The settings; readers keep one snapshot for what must agree.
  SharedConfig& cfg() const { return *deps_.cfg; }
  const std::string& configPath() const { return deps_.configPath; }
  const SystemInfo& sysInfo() const { return deps_.sysInfo; }
  const Env& env() const { return *deps_.env; }
  Store& store() const { return *deps_.store; }
  const EngineRegistry& engines() const { return *deps_.engines; }
  CenterClient* center() const { return deps_.center.get(); }
  Logger* logger() const { return deps_.logger; }
  TrafficHistory& traffic() { return traffic_; }
  const Clock& clock() const { return *clock_; }
  bool lowEndDevice() const { return lowEndDevice_; }
  // The longest single wait of a loop (zero: until its time is due).
  std::chrono::nanoseconds loopPoll() const { return deps_.loopPoll; }
  // The current engine adapter; a copy, so an engine switch never frees the
  // adapter under a caller.
  std::shared_ptr<Kernel> kernel() const;
  // Replaces the adapter whole; only an engine switch does, under
  // lifecycleMu.
  void setKernel(std::shared_ptr<Kernel> k);
  // The firewall controller, through the record of what it was told and
  // what the proxy watch last saw.
  ProxyController& proxy() const { return *firewall_; }

  SharingService* sharing() const { return deps_.sharing.get(); }
  // The subscription subsystem; null when the App was made without one.
  SubscriptionService* subscriptionService() const { return deps_.subscriptions.get(); }
  // Fires once at shut-down: work that the loops or requests started ends
  // with it.
  const StopSignal& stopSignal() const { return stop_; }

  // ---- flags and locks shared with the other operations of the service ----
  bool running() const { return running_.load(); }
  bool proxyWanted() const { return proxyWanted_.load(); }
  bool shuttingDown() const { return shuttingDown_.load(); }
  // Whether a reload holds the reloading flag (the proxy watch's check does
  // not count). Only looked at; taking it goes through ReloadingFlag.
  bool reloading() const { return reloadGate_.reloading(); }
  std::mutex& lifecycleMu() { return lifecycleMu_; }
  std::mutex& subRefreshMu() { return subRefreshMu_; }
  std::mutex& freeReportMu() { return freeReportMu_; }
  // How long an owner's change waits for its turn, from its arrival.
  std::chrono::milliseconds ownerApplyWait() const { return deps_.ownerApplyWait; }
  // When an owner's request arrived: its wait for its turn counts from
  // then, however much of it went by before the call (queued for a
  // thread); none: from the call.
  using Arrival = std::optional<std::chrono::steady_clock::time_point>;

  // How long an apply or an engine switch waits for the proxy watch's check
  // to let go of the reloading flag before it gives up as busy.
  static constexpr auto kReloadWaitForCheck = std::chrono::seconds(5);
  // The errors of a turn that did not come: an owner's change, made only
  // once the apply is its own, was not made; an apply turned away runs once
  // the one under way ends.
  static constexpr const char* kBusyUnchanged = "当前正在重载配置，本次更改未保存，请稍后再试";
  static constexpr const char* kApplyQueued = "当前正在重载配置，已保存的配置将在其完成后自动应用";
  static constexpr const char* kServiceStoppingText = "服务正在停止";
  // An apply of the service's own that found the proxy stopped by the owner.
  static constexpr const char* kProxyStoppedText = "代理已停止，未重新应用配置";
  // An owner's change whose turn came after a stop that arrived later than
  // it: the stop is the owner's latest word.
  static constexpr const char* kStoppedSinceText = "代理已于本次请求之后停止，本次更改未应用";
  // How long a change that cancelled the start in its way waits for the
  // engine to be handed over: a cancelled start ends between two engine
  // runs, within seconds.
  static constexpr auto kHandOverWait = std::chrono::seconds(60);
  // Why a LAN HTTP proxy open to other hosts was left shut.
  static constexpr const char* kLanProxyUnguarded = "内网 HTTP 代理未开启: 无法加载禁止其连接路由器本机的防火墙规则";

  // The reloading flag, held for the object's life when taken.
  class ReloadingFlag {
   public:
    enum class Use {
      Reload,            // tried once: any holder makes it busy
      ReloadAfterCheck,  // waits for the watch's check (kReloadWaitForCheck)
      Check,             // the proxy watch's look at the engine and rules
      // The owner's turn: waits for whoever holds it until ownerApplyWait
      // after the request's arrival, cut short by cancel and at shut-down;
      // a request whose time ran out before is turned away at once. A
      // change that arrived before the owner's latest stop is turned away
      // when its turn comes (stoppedSince).
      Owner,
      // An owner's change sure to replace what a start in progress works on
      // (another engine, the LAN proxy switched off): it reserves the next
      // turn, cancels that start and takes the turn once the start has
      // ended, whatever its own wait or client; where a stop or another
      // reservation is ahead, it waits as Owner.
      OwnerFirst,
      // The service's apply that waits as Owner does (a subscription
      // refresh); the owner's stops do not turn it away, its apply looks
      // whether the proxy is wanted.
      Queued,
    };
    explicit ReloadingFlag(App& app, Use use = Use::Reload, const StopSignal* cancel = nullptr,
                           Arrival arrived = std::nullopt);
    ~ReloadingFlag();
    ReloadingFlag(const ReloadingFlag&) = delete;
    ReloadingFlag& operator=(const ReloadingFlag&) = delete;
    bool taken() const { return taken_; }
    // An owner's change that arrived before the owner's latest stop: its
    // turn came, and was given back at once.
    bool stoppedSince() const { return stoppedSince_; }
    // When the owner's change arrived (for Owner and OwnerFirst).
    std::chrono::steady_clock::time_point arrival() const { return arrival_; }
    // The check goes on as a reload (a recovery restart); false while a stop
    // or a reserved change waits for the flag.
    [[nodiscard]] bool promote();

   private:
    void ownersTurn(Use use, const StopSignal* cancel);

    App& app_;
    bool taken_ = false;
    bool stoppedSince_ = false;
    std::chrono::steady_clock::time_point arrival_;
  };

  // ---- engine status ----
  void setEngineStatus(std::string status, std::string reason);
  EngineStatus engineStatus() const;

  // ---- policies ----
  std::optional<Policy> activePolicy() const;
  void setActivePolicy(std::optional<Policy> p);

  // ---- engine and policy switching, status answers (app_switch.cpp) ----
  // Both are the owner's changes: they wait for an apply under way (cut
  // short by cancel) and fail with kBusyUnchanged when their turn does not
  // come; startNotice as for applyConfig.
  // Makes engine (an identifier or alias; unknown means xray) the pinned
  // engine, installing it first when asked, and restarts proxying with it.
  Status SwitchEngine(const std::string& engine, bool install, const StopSignal* cancel = nullptr,
                      std::string* startNotice = nullptr, Arrival arrived = std::nullopt);
  // Makes the built-in policy id the active one, saves the choice and
  // applies; a choice that could not be saved is not made (NotSaved).
  Status SwitchPolicy(int32_t id, const StopSignal* cancel = nullptr, std::string* startNotice = nullptr,
                      Arrival arrived = std::nullopt);
  // The answers of "/api/engine/status" and "/api/status"; callable from any
  // task, they take no application lock but the status and policy locks.
  nlohmann::ordered_json GetEngineStatus() const;
  nlohmann::ordered_json GetStatus();

  // ---- life cycle ----
  // The application task: logs the device information, then starts the
  // services.
  void Run();
  // The first run; does its work on the first call only.
  void startServices();
  // Shuts the services down, at most once; closes the log last.
  void stopServices();
  // Stops proxying: firewall rules removed, engine stopped, status
  // "stopped". A start in progress ends at once (its engine runs stop
  // between two runs), the stop takes the next turn ahead of the changes
  // that wait, and neither those that arrived before it (arrived: the
  // request's arrival, else now) nor anything the service does on its own
  // starts the proxy again until the owner asks. True when no engine runs
  // afterwards.
  bool StopProxy(Arrival arrived = std::nullopt);
  // Ends the start in progress, and any apply that began before this call,
  // as cancelled; an OwnerFirst turn calls it once the next turn is its own.
  void cancelStartInProgress();

  // ---- the apply pipeline ----
  // All of them run the apply on the App's apply thread and wait for its
  // result. After a start, startNotice (when given) gets what the running
  // engine could not give as asked (exits replaced, nodes it refused), as
  // its status says it; empty when nothing.
  //
  // The service's own applies (the first at start-up, a changed member
  // address, new geodata, an upgrade): tries once (behind the watch's
  // check, a few seconds); when another apply holds the engine, this one is
  // left pending and runs as soon as that one ends (kApplyQueued). Under
  // the lifecycle lock it looks whether the owner still wants the proxy: a
  // proxy stopped by the owner stays stopped (ApplySkipped).
  Status applyConfig(std::string* startNotice = nullptr);
  // The owner's reload: waits for the one under way (from arrived, when
  // given), and is left pending when its turn does not come; runs the proxy
  // whatever stopped it.
  Status applyConfigWhenFree(const StopSignal* cancel, std::string* startNotice = nullptr,
                             Arrival arrived = std::nullopt);
  // The service's own apply that waits as the owner's reload does (a
  // subscription refresh), but, as applyConfig, leaves a stopped proxy so.
  Status applyServiceConfigWhenFree(const StopSignal* cancel);
  // For the holder of the flag (an owner's turn, after its change).
  Status applyConfig(const ReloadingFlag& held, std::string* startNotice = nullptr);
  // Why an owner's turn did not come: kBusyUnchanged, kStoppedSinceText,
  // or the shut-down.
  Error noTurn(const ReloadingFlag& turn) const;
  // The caller holds the reloading flag and lifecycleMu. owner: the
  // arrival of the owner's change this apply is for, which wants the proxy
  // unless a stop arrived after it (kStoppedSinceText); none: the service's
  // own, which starts only a proxy the owner wants (ApplySkipped).
  Status applyConfigLocked(std::string* startNotice = nullptr, Arrival owner = std::nullopt);
  struct GlobalPolicy {
    Policy policy;
    bool custom = false;
  };
  // Both read the store only through the apply's snapshot.
  GlobalPolicy chooseGlobalPolicy(const ApplySnapshot& snap) const;
  PolicyMap buildPoliciesMap(const GlobalPolicy& global, const std::vector<DeviceGroup>& groups,
                             const ApplySnapshot& snap) const;
  void loadLocalPolicy();
  void bindDefaultNodeToGroups();

  // ---- one tick of each loop; the loops call these ----
  void trafficCollectTick();
  void ipRefreshTick(MonoTime now);
  void proxyWatchTick(MonoTime now);
  void geoDataTick(WallTime now);
  void tryUpdateGeoData();
  // The address watch's restart: an apply, only while the proxy is wanted
  // and the engine runs (a stopped proxy stays stopped).
  RelayRefusalWatch::Reapplied reapplyForOwnAddresses();

  // Supervision steps of the proxy watch, both on the tick's time: crash
  // recovery (core_recovery.cpp) and runtime health (runtime_health.cpp).
  void maintainProxy(MonoTime now, int64_t freeMemoryMB);
  void maintainRuntimeHealth(MonoTime now);
  // Hands out the health probe that is due, or nothing; never waits for
  // lifecycleMu.
  std::shared_ptr<RuntimeHealthCheck> beginRuntimeHealthCheck(MonoTime now);
  // Why a dead engine is dead: its exit text, else the status reason, else
  // "代理内核已退出".
  std::string coreExitReason();

 private:
  // Run and startServices: the banner only for Run.
  void firstRun(bool banner);
  void startLoops();
  void startLoop(void (App::*loop)());
  void tickLoop(std::chrono::nanoseconds interval, const std::function<void(MonoTime)>& work,
                std::optional<MonoTime> start = std::nullopt);
  void heartbeatLoop();
  void trafficCollectLoop();
  void ipRefreshLoop();
  void transparentProxyWatchLoop();
  void geoDataUpdateLoop();
  void subscriptionLoop();
  void relayRefusalWatchLoop();
  // The body of applyConfigLocked, on the apply thread; began is the start
  // epoch its claim saw.
  Status applyLocked(std::string* startNotice, uint64_t began);
  // Whether a start for owner (as applyConfigLocked takes it) may begin, as
  // one step with the stop's: the start epoch it begins at, or why not.
  Result<uint64_t> claimStart(Arrival owner);
  // Whether a change that arrived then came before the owner's latest stop.
  bool stoppedSince(std::chrono::steady_clock::time_point arrival);
  // An apply was turned away: it is left pending, and started now when the
  // flag was let go meanwhile. byOwner (the arrival of the owner's request):
  // it runs the proxy even if it was stopped before that arrival.
  Error leavePending(Arrival byOwner);
  // The service's own apply, for the holder of the flag: skipped when the
  // owner does not want the proxy.
  Status applyIfWanted(const ReloadingFlag& held);
  // Runs the pending apply on the apply thread, without waiting for it.
  void startPendingApply();
  void applyPending();

  AppDeps deps_;
  std::shared_ptr<RecordedFirewall> firewall_;
  const Clock* clock_;
  TrafficHistory traffic_;
  bool lowEndDevice_ = false;

  KernelSlot kernel_;

  mutable std::shared_mutex policyMu_;
  std::optional<Policy> activePolicy_;

  std::atomic<bool> running_{false};
  std::atomic<bool> servicesStarted_{false};
  // The owner's wish: the proxy runs from the start until the owner stops
  // it, and again once the owner asks.
  std::atomic<bool> proxyWanted_{true};
  // The start in progress, to be cancelled by the owner's stop or change;
  // startEpoch_ moves on with every such cancel, so an apply that began
  // before it is cancelled however far it had come. The owner's word is
  // ordered by arrival: ownerStoppedAt_ is when the latest stop arrived,
  // ownerPendingArrival_ the latest arrival of the owner's applies left
  // pending. A start is claimed, and a stop recorded, under startMu_.
  std::mutex startMu_;
  StopSignal* startCancel_ = nullptr;
  uint64_t startEpoch_ = 0;
  std::optional<std::chrono::steady_clock::time_point> ownerStoppedAt_;
  std::optional<std::chrono::steady_clock::time_point> ownerPendingArrival_;
  std::atomic<bool> shuttingDown_{false};
  ReloadGate reloadGate_;
  std::mutex lifecycleMu_;
  CoreRecovery recovery_;        // under lifecycleMu_
  RuntimeHealth runtimeHealth_;  // under lifecycleMu_
  std::once_flag stopOnce_;

  mutable std::shared_mutex statusMu_;
  EngineStatus status_;

  std::mutex subRefreshMu_;
  std::mutex freeReportMu_;

  StopSignal stop_;
  // Loops start only while shut-down has not begun; shut-down joins what
  // was started.
  std::mutex loopsMu_;
  std::vector<std::thread> loops_;
  std::mutex firstRunMu_;  // held by startServices while it runs

  // Owned by their loops' threads.
  int trafficSamples_ = 0;
  std::optional<MonoTime> lastIPReapply_;

  // Last: it goes first, after the job in progress, while everything a job
  // uses is still there.
  ApplyThread applyThread_;
};

std::unique_ptr<App> NewApp(AppDeps deps);

}  // namespace korb
