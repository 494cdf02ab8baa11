// The self-hosted servers behind their face: every operation that talks to
// a server holds that server's lock for its whole run, dials through network
// sharing when it is on, and pins the host key at the first connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/env.h"
#include "base/error.h"
#include "core/store/store.h"
#include "self_hosted/self_hosted_locks.h"
#include "self_hosted/self_hosted_service.h"
#include "self_hosted/self_hosted_work.h"

namespace korb {

// The nodes made from links of before that no link of after (the same
// server reconciled again) refers to.
std::vector<int32_t> selfHostedOrphanedNodes(const SelfHostedServer& before, const SelfHostedServer& after);

// A server's lock as a request holds it, with the record read under it.
// The lock goes with the hold.
struct SelfHostedHold {
  std::shared_ptr<std::mutex> mu;
  std::unique_lock<std::mutex> lock;
  std::optional<SelfHostedServer> record;  // none only where the caller allowed a missing record
};

class SelfHostedServers : public SelfHostedService {
 public:
  explicit SelfHostedServers(SelfHostedServiceOptions options);
  // Ends every deploy (see shutdown).
  ~SelfHostedServers() override;

  SelfHostedAnswer list() const override;
  SelfHostedAnswer add(const nlohmann::json* body) override;
  SelfHostedAnswer update(const nlohmann::json* body) override;
  SelfHostedAnswer remove(std::optional<int32_t> id, std::string_view deleteLinks,
                          const StopSignal* cancel = nullptr) override;
  SelfHostedAnswer log(std::optional<int32_t> id) const override;
  SelfHostedAnswer test(std::optional<int32_t> id, const StopSignal* cancel = nullptr) override;
  SelfHostedAnswer deploy(std::optional<int32_t> id) override;
  SelfHostedAnswer generate(const nlohmann::json* body, const StopSignal* cancel = nullptr) override;
  SelfHostedAnswer links(std::string_view method, const nlohmann::json* body,
                         const StopSignal* cancel = nullptr) override;
  SelfHostedAnswer checkCertificate(const nlohmann::json& body) const override;
  SelfHostedAnswer setSharingChannel(int32_t serverId, bool enabled, const StopSignal* cancel = nullptr) override;
  NodeDelete removeLinkByNodeID(int32_t nodeId, const StopSignal* cancel = nullptr) override;
  void shutdown() override;

  // Uploads config to the server (applySelfHostedSnapshot). An apply cut off
  // before the script's end is settled on a new connection: a request that
  // reports failure must not leave its change live, and one that retries
  // must not make it twice. Past the point of no return, only shut-down
  // ends its waits (and never the apply itself). The connection the settle
  // ran on goes to settledOn when one is given: client is dead by then, and
  // the steps after the apply need a live one. When Xray is left stopped
  // with the previous file, the stored record says so ("unverified").
  Status applyRemote(const SelfHostedServer& server, RemoteRunner& client, const nlohmann::json& config,
                     std::string_view expectedHash, bool metadataOnly,
                     std::unique_ptr<RemoteRunner>* settledOn = nullptr);
  // A new connection to the server with the host key stored now (the
  // record in hand may predate its pin).
  SelfHostedSSHDial reconnect(const SelfHostedServer& server);

  // Removes the links' accounts from the server's configuration, deletes
  // their nodes and saves the reconciled record into server. The caller
  // holds the server's lock. Before the apply, work's cancel ends it with
  // work's cancelledError (detail SelfHostedCancelled).
  Status deleteRemoteAccounts(SelfHostedServer& server, const std::vector<SelfHostedLink>& links,
                              const SelfHostedWork& work);
  // Stores a record reconciled with its server (keeping the stored host
  // key), and renames and relinks the nodes made from its links, in one
  // change that a failed write takes back whole. first runs at the start of
  // that change on the record about to be stored (to add or drop its
  // nodes).
  using RemoteSaveStep = std::function<void(StoreEdit&, SelfHostedServer&)>;
  Status saveRemote(const SelfHostedServer& server, const RemoteSaveStep& first = {});

  // The server's lock for a request, taken without waiting: the lock is
  // held across SSH work that may take minutes (a deploy, a host that never
  // answers), and a handler thread that waited for it would be lost to
  // every other request. Answers 409 with busyText when another operation
  // holds the lock or the record is deploying, 404 with missingText when
  // there is no record (an empty missingText lets the caller go on without
  // one).
  std::expected<SelfHostedHold, SelfHostedAnswer> hold(int32_t id, std::string_view busyText,
                                                       std::string_view missingText = "自建服务器不存在");

  SelfHostedLocks& locks() { return locks_; }
  Store& store() { return *opts_.store; }
  SelfHostedSharing* sharing() { return opts_.sharing; }
  const Clock& clock() const { return opts_.env->clock(); }
  const StopSignal& stopping() const { return stop_; }
  // The dial every operation uses: through sharing when it is on. cancel
  // ends it; shut-down does where none is given.
  SelfHostedSSHDial connect(const SelfHostedServer& server, const StopSignal* cancel = nullptr);

  // Deploys run right now (tests).
  size_t runningDeploys() const;

 private:
  // One deploy's state, handed from step to step.
  struct DeployRun;
  void runDeploy(int32_t id);
  // The steps, in order; each ends the run with its error.
  Status deployConnect(DeployRun& run);
  Status deployPackages(DeployRun& run);
  Status deployXray(DeployRun& run);
  Status deployKeys(DeployRun& run);
  Status deployConfiguration(DeployRun& run);
  Status deployPorts(DeployRun& run);
  void appendDeployLog(int32_t id, std::string_view entry);
  // The stored record of a server whose Xray an apply left stopped.
  void markEngineStopped(int32_t id, const Error& err);
  // The status a run ends with, stored; kept in memory when the disk
  // refuses it, as a run that ended must not look as if it still ran.
  void endDeploy(int32_t id, const std::function<void(SelfHostedServer&)>& change);
  void failDeploy(int32_t id, const Error& err);

  SelfHostedServiceOptions opts_;
  SelfHostedLocks locks_;
  StopSignal stop_;
  struct DeployTask {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  mutable std::mutex tasksMu_;
  std::list<DeployTask> tasks_;
  size_t running_ = 0;  // guarded by tasksMu_
  std::mutex logMu_;
  std::chrono::steady_clock::time_point lastLogSave_{};
};

}  // namespace korb
