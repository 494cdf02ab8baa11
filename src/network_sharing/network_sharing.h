// Lends the router's internet exit to the owner's self-hosted servers: one
// korb-share node worker per server that has a sharing channel, kept up by a
// loop that starts, restarts and probes them every 8 s or when woken, and the
// SSH route that reaches a server through a short-lived control worker while
// sharing is on.
//
// Workers start and get probed without any lock held: the settings
// operations, an SSH dial and Close never wait behind a pass. A pass works on
// the state as it was when it began and keeps its results only while that
// state still holds (an epoch counts every change); a worker it started for a
// state that has gone is stopped again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/env.h"
#include "core/app/collaborators.h"
#include "core/store/store.h"
#include "core/system/system.h"
#include "network_sharing/network_sharing_service.h"
#include "network_sharing/sharing_state.h"
#include "network_sharing/sharing_worker.h"

namespace korb {

struct NetworkSharingOptions {
  EnvPtr env;  // commands, fixed paths ("/usr/bin/korb-share", "/etc/machine-id")
  SystemInfo info;
  std::shared_ptr<Store> store;  // the servers and, by its path, where the settings live
  // The router's interfaces; the system's when empty.
  std::function<std::vector<SystemInterface>()> interfaces;
  std::chrono::milliseconds period{8000};
};

class NetworkSharingManager : public NetworkSharing {
 public:
  explicit NetworkSharingManager(NetworkSharingOptions options);
  ~NetworkSharingManager() override;

  // The loop: a pass at once, then every period or when woken.
  void Start() override;
  // For good: stops the loop and every worker; later calls return at once.
  void Close() override;
  bool closed() const;

  NetworkSharingStatus status() const;
  const std::string& deviceId() const { return deviceId_; }
  State sharingStatus() const override;
  nlohmann::ordered_json statusJSON() const override;
  bool canUse(int32_t serverId, std::string_view deviceId) const override;

  Status update(bool enabled, bool allowLan, const std::string& lanNetworks) override;
  Status setNode(int32_t serverId, bool enabled) override;

  // One pass of the loop (also for tests).
  void refresh();

  // SelfHostedSSHRoute: with sharing on, the dial through a control worker
  // that forwards a loopback port to the server's SSH port out of the
  // physical egress; the worker ends when the client is dropped.
  std::optional<SelfHostedSSHDial> dial(const SelfHostedServer& server, const StopSignal* cancel) override;

  // Running korb-share processes (node and control workers), for tests.
  size_t workerCount() const;

 private:
  struct ControlSet;
  using WorkerPtr = std::shared_ptr<SharingWorker>;

  Result<std::string> checkCore(const StopSignal* cancel);
  Result<SharingEgress> egress(const StopSignal* cancel);
  // Saves the settings as they are now; the file is written outside mu_, in
  // the order operation_ gives the changes.
  Status saveSettings();
  // Takes every worker out and forgets every channel state; the caller
  // stops what it gets once mu_ is released.
  std::vector<WorkerPtr> takeWorkersLocked();
  void failPass(uint64_t epoch, const Error& err);
  void setStateIf(uint64_t epoch, int32_t id, SharingNodeState st);
  void notify();
  void loop();

  NetworkSharingOptions opts_;
  StopSignal stop_;

  std::mutex operation_;  // update, setNode, Close: one at a time, before mu_
  mutable std::mutex mu_;
  SharingState state_;
  std::string deviceId_;
  std::string core_;  // the korb-share path once its version passed
  std::map<int32_t, WorkerPtr> workers_;
  std::shared_ptr<ControlSet> controls_;
  uint64_t epoch_ = 0;       // every change of settings or workers
  uint64_t allStopped_ = 0;  // every stop of all workers, control workers included

  std::mutex wakeMu_;
  std::condition_variable wakeCv_;
  bool wake_ = false;
  std::thread loop_;
  std::once_flag closeOnce_;
};

}  // namespace korb
