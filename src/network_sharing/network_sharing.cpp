/*
 * Runs the workers behind a shared network exit and keeps them in step with the settings. A
 * background loop calls refresh, which looks up the physical egress and then starts, replaces or
 * probes one worker per chosen server; dial makes a separate worker for one SSH connection. update
 * and setNode change the settings, stop the workers concerned, save, then wake the loop. Locks are
 * taken in the order operation_, mu_, then the control set's own mutex. Slow work runs without
 * mu_, so its results are checked against epoch_ or allStopped_ before they are kept.
 */
#include "network_sharing/network_sharing.h"

#include <filesystem>

#include "base/strings.h"
#include "core/system/logger.h"
#include "network_sharing/sharing_configs.h"
#include "network_sharing/sharing_egress.h"
#include "network_sharing/sharing_networks.h"

namespace korb {

// The control workers that carry open SSH connections. Shared with the
// clients that own them, so a client dropped after the manager still finds
// its set.
struct NetworkSharingManager::ControlSet {
  // Innermost lock: it is taken alone or while mu_ is held, so code holding it must not go on to
  // take mu_.
  std::mutex mu;
  std::set<WorkerPtr> workers;

  // Erasing a worker that is no longer in the set does nothing, so a client may release its worker
  // after takeWorkersLocked has already emptied the set.
  void remove(const WorkerPtr& w) {
    std::lock_guard lk(mu);
    workers.erase(w);
  }
};

namespace {

// A client through a control worker: the worker lives exactly as long as the
// client, whichever way the connection ends.
class ForwardedClient : public RemoteRunner {
 public:
  ForwardedClient(std::unique_ptr<RemoteRunner> inner, std::shared_ptr<SharingWorker> worker,
                  std::function<void()> release)
      : inner_(std::move(inner)), worker_(std::move(worker)), release_(std::move(release)) {}
  // The order matters: the SSH client goes first, while its forwarded port still has a worker
  // behind it. The worker then leaves the control set and is stopped last.
  ~ForwardedClient() override {
    inner_.reset();
    release_();
    worker_->stop();
  }
  Result<RemoteResult> run(const RemoteCommand& cmd) override { return inner_->run(cmd); }

 private:
  std::unique_ptr<RemoteRunner> inner_;
  std::shared_ptr<SharingWorker> worker_;
  std::function<void()> release_;
};

// Joins with commas and no trailing one: {"a", "b"} gives "a,b", and an empty list gives an empty
// text.
std::string lanJoined(const std::vector<std::string>& nets) {
  std::string out;
  for (size_t i = 0; i < nets.size(); ++i) out += (i ? "," : "") + nets[i];
  return out;
}

// Everything a node worker is started with: a change restarts it.
std::string workerSignature(const SharingEgress& egress, const SelfHostedNetworkShare& share,
                            const std::vector<std::string>& lan) {
  // The result is only compared for equality, never parsed. A share whose port goes from 8443 to
  // 9443 gives another text, so the next pass replaces the worker. A new start parameter has to be
  // added here, or a running worker would keep the old value.
  nlohmann::ordered_json s;
  s["deviceId"] = share.deviceId;
  s["deviceName"] = share.deviceName;
  s["uuid"] = share.uuid;
  s["probePort"] = share.probePort;
  s["port"] = share.port;
  s["publicKey"] = share.publicKey;
  s["shortId"] = share.shortId;
  s["sni"] = share.sni;
  std::string own;
  for (const std::string& a : egress.ownAddresses) own += "|" + a;
  return egress.signature + s.dump() + lanJoined(lan) + own;
}

// The pointer leads into server.networkShares, so it is valid only while that server object lives
// and its list is unchanged. Null means the server has no channel for this device.
const SelfHostedNetworkShare* shareOf(const SelfHostedServer& server, const std::string& deviceId) {
  for (const SelfHostedNetworkShare& s : server.networkShares) {
    if (s.deviceId == deviceId) return &s;
  }
  return nullptr;
}

void stopAll(const std::vector<std::shared_ptr<SharingWorker>>& workers) {
  for (const auto& w : workers) w->stop();
}

}  // namespace

// The body reads opts_ and not options, which has been moved from by then. With a store, the
// settings live in the directory that holds it: a store at "/data/x/main.db" gives "/data/x".
// deviceId_ is copied out of the state once, which lets deviceId() and refresh read it without
// mu_.
NetworkSharingManager::NetworkSharingManager(NetworkSharingOptions options)
    : opts_(std::move(options)), controls_(std::make_shared<ControlSet>()) {
  if (!opts_.env) opts_.env = Env::process();
  if (!opts_.interfaces) opts_.interfaces = listNetInterfaces;
  SharingStartInputs in;
  in.routerName = opts_.info.name;
  in.mac = opts_.info.mac;
  in.machineIdPath = opts_.env->fixed("/etc/machine-id");
  in.dataDir = opts_.store ? std::filesystem::path(opts_.store->path()).parent_path().string()
                           : opts_.env->fixed("/etc/tandu-proxy");
  state_ = SharingState::load(in);
  deviceId_ = state_.deviceId();
  if (!state_.lastError().empty()) KLOG("[网络共享] %s", state_.lastError());
}

// The loop thread uses this object, so it has to be joined before the members are destroyed.
NetworkSharingManager::~NetworkSharingManager() { Close(); }

bool NetworkSharingManager::closed() const {
  std::lock_guard lk(mu_);
  return state_.closed();
}

NetworkSharingStatus NetworkSharingManager::status() const {
  std::lock_guard lk(mu_);
  return state_.status();
}

SelfHostedSharing::State NetworkSharingManager::sharingStatus() const {
  std::lock_guard lk(mu_);
  const NetworkSharingSettings& settings = state_.settings();
  return {settings.enabled, settings.servers, deviceId_, state_.deviceName()};
}

nlohmann::ordered_json NetworkSharingManager::statusJSON() const { return networkSharingStatusJSON(status()); }

// A server without a worker counts as not running; the state combines that with its own settings
// to decide.
bool NetworkSharingManager::canUse(int32_t serverId, std::string_view deviceId) const {
  std::lock_guard lk(mu_);
  auto it = workers_.find(serverId);
  return state_.canUse(serverId, deviceId, it != workers_.end() && it->second->running());
}

// Workers that have exited but still sit in a container add 0. The two locks are taken one after
// the other, not nested.
size_t NetworkSharingManager::workerCount() const {
  size_t n = 0;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, w] : workers_) n += w->running();
  }
  std::lock_guard lk(controls_->mu);
  for (const auto& w : controls_->workers) n += w->running();
  return n;
}

// Only a success is remembered, so a failed check is repeated on the next call. The check runs
// unlocked; a pass and a dial may both do it at once, and then they store the same path.
Result<std::string> NetworkSharingManager::checkCore(const StopSignal* cancel) {
  {
    std::lock_guard lk(mu_);
    if (!core_.empty()) return core_;
  }
  const std::string path = opts_.env->fixed(kKorbSharePath);
  if (auto st = checkSharingCore(*opts_.env, path, cancel); !st) return fail(st.error());
  std::lock_guard lk(mu_);
  core_ = path;
  return core_;
}

Result<SharingEgress> NetworkSharingManager::egress(const StopSignal* cancel) {
  // The route lookups end with shut-down through a runner of their own.
  struct Cancelling : CommandRunner {
    CommandRunner& inner;
    const StopSignal* cancel;
    Cancelling(CommandRunner& i, const StopSignal* c) : inner(i), cancel(c) {}
    Result<CommandResult> run(const Command& cmd) override {
      Command c = cmd;
      // A command that brings its own cancel signal keeps it; the caller's signal fills in only
      // where there is none.
      if (!c.cancel) c.cancel = cancel;
      return inner.run(c);
    }
    std::optional<std::string> lookPath(const std::string& name) override { return inner.lookPath(name); }
  } runner(opts_.env->commands(), cancel);
  return physicalSharingNetwork(runner, opts_.interfaces());
}

// The caller must hold mu_. Raising epoch_ makes a pass under way discard its results, and raising
// allStopped_ makes a dial that is still starting its worker give up. Clearing the node states
// alone would let such a pass write old ones back.
std::vector<NetworkSharingManager::WorkerPtr> NetworkSharingManager::takeWorkersLocked() {
  std::vector<WorkerPtr> out;
  for (auto& [id, w] : workers_) out.push_back(std::move(w));
  workers_.clear();
  {
    std::lock_guard lk(controls_->mu);
    out.insert(out.end(), controls_->workers.begin(), controls_->workers.end());
    controls_->workers.clear();
  }
  state_.nodes().clear();
  ++epoch_;
  ++allStopped_;
  return out;
}

// Callers hold operation_, so two saves cannot overtake each other and leave the older settings in
// the file. The copy is taken under mu_, the write happens after its release.
Status NetworkSharingManager::saveSettings() {
  NetworkSharingSettings settings;
  std::string path;
  {
    std::lock_guard lk(mu_);
    settings = state_.settings();
    path = state_.path();
  }
  return saveSharingSettings(path, settings);
}

// The flag is set under wakeMu_, so a wake that arrives during a pass is not lost: the loop finds
// it before it starts to wait.
void NetworkSharingManager::notify() {
  {
    std::lock_guard lk(wakeMu_);
    wake_ = true;
  }
  wakeCv_.notify_all();
}

// Everything that can be refused is checked before the state is touched, so a bad network list,
// core or egress leaves the running setup as it was. The list is checked only with allowLan on,
// but is stored either way. The chosen servers stay as they are, and their workers come back with
// the next pass.
Status NetworkSharingManager::update(bool enabled, bool allowLan, const std::string& lanNetworks) {
  if (allowLan) {
    if (auto nets = parseSharingNetworks(lanNetworks); !nets) return fail(nets.error());
  }
  std::lock_guard op(operation_);
  if (enabled) {
    if (auto core = checkCore(&stop_); !core) return fail(core.error());
    if (auto e = egress(&stop_); !e) return fail(e.error());
  }
  std::vector<WorkerPtr> stopped;
  {
    std::lock_guard lk(mu_);
    if (state_.closed()) return fail("网络服务已停止");
    stopped = takeWorkersLocked();
    NetworkSharingSettings& s = state_.settings();
    s.enabled = enabled;
    s.allowLan = allowLan;
    s.lanNetworks = std::string(trimSpace(lanNetworks));
    state_.setLastError("");
  }
  stopAll(stopped);
  if (auto st = saveSettings(); !st) {
    std::lock_guard lk(mu_);
    state_.settings().enabled = false;
    state_.setLastError("共享设置保存失败，已停止共享");
    ++epoch_;
    return st;
  }
  notify();
  return {};
}

// Switching a server on needs sharing to be on; switching one off works at any time. Only this
// server's worker is stopped, and allStopped_ stays put, so open SSH connections through control
// workers survive.
Status NetworkSharingManager::setNode(int32_t serverId, bool enabled) {
  std::lock_guard op(operation_);
  WorkerPtr old;
  {
    std::lock_guard lk(mu_);
    NetworkSharingSettings& s = state_.settings();
    if (enabled && (!s.enabled || state_.closed())) return fail("请先开启共享本机网络");
    // Erasing first keeps each id in the list once: with {3, 7, 9}, enabling 7 again gives {3, 9,
    // 7}.
    std::erase(s.servers, serverId);
    if (enabled) s.servers.push_back(serverId);
    if (auto it = workers_.find(serverId); it != workers_.end()) {
      old = std::move(it->second);
      workers_.erase(it);
    }
    state_.nodes().erase(serverId);
    ++epoch_;
  }
  if (old) old->stop();
  // With the choice not saved, sharing is switched off as a whole and every worker is stopped,
  // control workers included.
  if (auto st = saveSettings(); !st) {
    std::vector<WorkerPtr> stopped;
    {
      std::lock_guard lk(mu_);
      state_.settings().enabled = false;
      stopped = takeWorkersLocked();
    }
    stopAll(stopped);
    return st;
  }
  notify();
  return {};
}

// For faults that concern the whole pass, such as no egress. It stops every worker, control
// workers too, and marks each chosen server offline with the same reason.
void NetworkSharingManager::failPass(uint64_t epoch, const Error& err) {
  std::vector<WorkerPtr> stopped;
  bool fresh = false;
  {
    std::lock_guard lk(mu_);
    if (epoch != epoch_) return;  // the settings changed meanwhile: the next pass decides
    stopped = takeWorkersLocked();
    // Compared before setLastError overwrites the old message, otherwise it would always look
    // known.
    fresh = state_.lastError() != err.message();
    state_.setLastError(err.message());
    for (int32_t id : state_.settings().servers) state_.nodes()[id] = {true, "offline", err.message()};
  }
  stopAll(stopped);
  // Every pass meets the same fault again; the log gets it once.
  if (fresh) KLOG("[网络共享] %v", err);
}

// A result from a pass whose epoch has gone is dropped, so it cannot bring back a node state that
// a settings change has just erased.
void NetworkSharingManager::setStateIf(uint64_t epoch, int32_t id, SharingNodeState st) {
  std::lock_guard lk(mu_);
  if (epoch == epoch_) state_.nodes()[id] = std::move(st);
}

void NetworkSharingManager::refresh() {
  NetworkSharingStatus snap;
  uint64_t epoch;
  {
    std::lock_guard lk(mu_);
    if (state_.closed() || !state_.settings().enabled) return;
    // Settings and epoch are read under one lock, so the epoch belongs to exactly this snapshot.
    snap = state_.status();
    epoch = epoch_;
  }
  auto eg = egress(&stop_);
  if (!eg) return failPass(epoch, eg.error());
  std::vector<std::string> lan;
  if (snap.settings.allowLan) {
    auto nets = parseSharingNetworks(snap.settings.lanNetworks);
    if (!nets) return failPass(epoch, nets.error());
    lan = std::move(*nets);
  }
  {
    std::lock_guard lk(mu_);
    if (epoch != epoch_) return;
    state_.setInterface(eg->interface);
    state_.setLastError("");
  }
  // Asked before each server, so a pass whose settings have changed ends early instead of starting
  // workers that would be stopped again.
  auto current = [&] {
    std::lock_guard lk(mu_);
    return epoch == epoch_ && !state_.closed();
  };
  for (int32_t id : snap.settings.servers) {
    if (stop_.stopped() || !current()) return;
    // Without a store, or with the server deleted, there is no share, and the server is handled
    // like one whose channel is gone.
    const std::optional<SelfHostedServer> server = opts_.store ? opts_.store->GetSelfHostedServer(id) : std::nullopt;
    const SelfHostedNetworkShare* share = server ? shareOf(*server, deviceId_) : nullptr;
    WorkerPtr worker;
    {
      std::lock_guard lk(mu_);
      if (auto it = workers_.find(id); it != workers_.end()) worker = it->second;
    }
    // False means the epoch has moved on. The worker is then no longer this pass's to stop: either
    // the change took it out, or it is still in workers_ for the next pass. The entry is erased
    // only if it still holds the same worker.
    auto dropWorker = [&] {
      std::lock_guard lk(mu_);
      if (epoch != epoch_) return false;
      if (auto it = workers_.find(id); it != workers_.end() && it->second == worker) workers_.erase(it);
      return true;
    };
    if (!share) {
      if (worker && dropWorker()) worker->stop();
      setStateIf(epoch, id, {true, "offline", "通道配置已变化，请重新开启节点通道"});
      continue;
    }
    const std::string signature = workerSignature(*eg, *share, lan);
    // A failed probe alone does not lead here; a worker is replaced when it is missing, has exited
    // or was started with other parameters.
    if (!worker || !worker->running() || worker->signature() != signature) {
      if (worker) {
        if (!dropWorker()) return;
        if (!worker->running()) KLOG("[网络共享] 节点 #%d 共享组件已退出: %s", id, worker->outputTail());
        worker->stop();
      }
      std::string lastFailure;
      {
        std::lock_guard lk(mu_);
        // Read before the "connecting" state below clears the error, since it decides whether the
        // same failure is logged again.
        if (auto it = state_.nodes().find(id); it != state_.nodes().end()) lastFailure = it->second.error;
      }
      setStateIf(epoch, id, {true, "connecting", ""});
      auto core = checkCore(&stop_);
      auto started = core ? startSharingNodeWorker(*opts_.env, *core, *server, *share, *eg, lan, &stop_)
                          : Result<WorkerPtr>(fail(core.error()));
      if (!started) {
        const Error& e = started.error();
        // A worker that cannot start fails again every pass; the log gets
        // it when its reason changes.
        if (lastFailure != e.message())
          KLOG("[网络共享] 节点 #%d: %s %s", id, e.message(), e.cause() ? e.cause()->message() : "");
        setStateIf(epoch, id, {true, "offline", e.message()});
        continue;
      }
      worker = *started;
      // Set before the worker enters workers_, so whoever finds it there can compare its
      // signature.
      worker->setSignature(signature);
      bool kept = false;
      {
        std::lock_guard lk(mu_);
        // Starting took time without a lock, so the state is checked again in the same locked
        // section that stores the worker. A worker that comes too late was never in workers_, and
        // nobody else would stop it.
        if (epoch == epoch_ && !state_.closed()) {
          workers_[id] = worker;
          kept = true;
        }
      }
      if (!kept) {
        worker->stop();
        return;
      }
    }
    // A worker just started is probed in the same pass. When the probe fails it keeps running and
    // is probed again next time.
    const bool ok = worker->probe(&stop_);
    setStateIf(epoch, id,
               ok ? SharingNodeState{true, "online", ""} : SharingNodeState{true, "offline", "通道离线 · 自动重试"});
  }
}

void NetworkSharingManager::loop() {
  using Steady = std::chrono::steady_clock;
  auto next = Steady::now();
  while (!stop_.stopped()) {
    refresh();
    // Ticks follow the schedule and not the end of a pass. With 8 s, a pass from 0 to 3 s is
    // followed by one at 8 s; one that lasts until 20 s is followed at once, and the next is due
    // at 28 s. A wake at 10 s restarts the count, so the tick after it is due at 18 s.
    next += opts_.period;
    // Ticks that fell due during a long pass collapse into one.
    if (next < Steady::now()) next = Steady::now();
    std::unique_lock lk(wakeMu_);
    wakeCv_.wait_until(lk, next, [&] { return wake_ || stop_.stopped(); });
    if (wake_) next = Steady::now();
    wake_ = false;
  }
}

// A second call does nothing, and neither does a call after Close. Holding operation_ means Close,
// which takes it too, either finds the thread to join or has already set the stop signal seen
// here.
void NetworkSharingManager::Start() {
  std::lock_guard op(operation_);
  if (loop_.joinable() || stop_.stopped()) return;
  loop_ = std::thread([this] { loop(); });
}

void NetworkSharingManager::Close() {
  std::call_once(closeOnce_, [this] {
    // The signal comes before operation_ is requested: an update busy with its checks holds that
    // lock, and the signal lets those checks end early.
    stop_.stop();
    wakeCv_.notify_all();
    std::vector<WorkerPtr> stopped;
    {
      std::lock_guard op(operation_);
      std::lock_guard lk(mu_);
      state_.markClosed();
      stopped = takeWorkersLocked();
    }
    stopAll(stopped);
    // Joined with no lock held, because the pass under way may still need mu_ to finish. A worker
    // it starts now finds the state closed and is stopped by the pass itself.
    if (loop_.joinable()) loop_.join();
  });
}

// No value means sharing is off or closed, so there is no route here; a failure with sharing on
// comes back as a dial with a null client and an error.
std::optional<SelfHostedSSHDial> NetworkSharingManager::dial(const SelfHostedServer& server, const StopSignal* cancel) {
  uint64_t generation;
  {
    std::lock_guard lk(mu_);
    if (!state_.settings().enabled || state_.closed()) return std::nullopt;
    // allStopped_ and not epoch_ is remembered. If setNode runs meanwhile, epoch_ may go from 5 to
    // 6 while allStopped_ stays 2, and the dial carries on; an update raises both and ends it.
    generation = allStopped_;
  }
  auto failed = [](const Error& e) { return SelfHostedSSHDial{nullptr, "", e}; };
  auto eg = egress(cancel);
  if (!eg) return failed(eg.error());
  auto port = sharingFreePort();
  if (!port) return failed(port.error());
  auto core = checkCore(cancel);
  if (!core) return failed(core.error());
  auto started = spawnSharingWorker(*opts_.env, *core, buildSharingControlConfig(server, *eg, *port), *port, cancel);
  if (!started) {
    const Error& e = started.error();
    KLOG("[网络共享] SSH 转发未能启动: %s %s", e.message(), e.cause() ? e.cause()->message() : "");
    return failed(e);
  }
  WorkerPtr worker = *started;
  {
    std::lock_guard lk(mu_);
    // Only a change that stopped every worker ends this one; a server
    // switched on or off elsewhere does not.
    if (state_.closed() || !state_.settings().enabled || generation != allStopped_) {
      worker = nullptr;
    } else {
      std::lock_guard cl(controls_->mu);
      // Registered before the SSH dial and in the same locked section as the check, so a later
      // stop of all workers reaches this one even while the dial is under way.
      controls_->workers.insert(worker);
    }
  }
  if (!worker) {
    (*started)->stop();
    return failed(Error("共享已关闭"));
  }
  SelfHostedSSHDial d = dialSelfHostedSSHAt(server, strf("127.0.0.1:%d", *port), cancel);
  // No client exists to end the worker, so it is taken out and stopped here.
  if (!d.client) {
    controls_->remove(worker);
    worker->stop();
    return d;
  }
  // From here the client owns the ending. The release function holds the set itself and not the
  // manager, so it still works once the manager is gone.
  d.client = std::make_unique<ForwardedClient>(std::move(d.client), worker,
                                               [set = controls_, worker] { set->remove(worker); });
  return d;
}

}  // namespace korb
