/*
 * Holds what the operations on a server share: its lock, its connections, the upload of a
 * configuration and the save of the result. An operation takes the lock through hold, dials, reads
 * a snapshot, applies the changed configuration and stores the reconciled record with its nodes.
 * The server is changed before the store, so a failed apply leaves links and nodes as they were.
 * One stop signal, fired by shutdown, ends the waits.
 */
#include "self_hosted/self_hosted_service.h"

#include <algorithm>

#include "core/system/logger.h"
#include "self_hosted/self_hosted_account_edits.h"
#include "self_hosted/self_hosted_certificate.h"
#include "self_hosted/self_hosted_dial.h"
#include "self_hosted/self_hosted_links.h"
#include "self_hosted/self_hosted_remote.h"
#include "self_hosted/self_hosted_servers.h"
#include "self_hosted/self_hosted_status.h"
#include "self_hosted/self_hosted_view.h"

namespace korb {

// Links are matched by node id. With nodes 5, 7 and 0 before and only 7 after, the result is 5; an
// id of 0 means the link has no node.
std::vector<int32_t> selfHostedOrphanedNodes(const SelfHostedServer& before, const SelfHostedServer& after) {
  // The bound on accounts never drops a stored link whose account is still
  // on the server, so a missing one has left it.
  std::vector<int32_t> out;
  for (const SelfHostedLink& was : before.links) {
    if (was.nodeId <= 0) continue;
    const bool kept = std::any_of(after.links.begin(), after.links.end(),
                                  [&](const SelfHostedLink& l) { return l.nodeId == was.nodeId; });
    if (!kept) out.push_back(was.nodeId);
  }
  return out;
}

SelfHostedAnswer selfHostedError(int status, std::string_view text) {
  return {status, nlohmann::ordered_json{{"error", text}}};
}

// Address and digest belong together: moving to another commit means changing both, or the check
// on the server fails.
SelfHostedInstaller defaultSelfHostedInstaller() {
  // The upstream installer at a fixed commit; its digest is checked on the
  // server before it runs.
  return {
      "https://raw.githubusercontent.com/XTLS/Xray-install/e741a4f56d368afbb9e5be3361b40c4552d3710d/"
      "install-release.sh",
      "7f70c95f6b418da8b4f4883343d602964915e28748993870fd554383afdbe555"};
}

std::unique_ptr<SelfHostedService> newSelfHostedService(SelfHostedServiceOptions options) {
  return std::make_unique<SelfHostedServers>(std::move(options));
}

SelfHostedServers::SelfHostedServers(SelfHostedServiceOptions options) : opts_(std::move(options)) {
  // The clock is read through env without a null check elsewhere, so it must be set from here on.
  if (!opts_.env) opts_.env = Env::process();
}

SelfHostedServers::~SelfHostedServers() { shutdown(); }

// The signal comes first, or the joins would wait for deploys to run their full course. A second
// call, as from the destructor, finds an empty list.
void SelfHostedServers::shutdown() {
  stop_.stop();
  std::list<DeployTask> tasks;
  {
    std::lock_guard lk(tasksMu_);
    // The tasks are moved out so that the joins run without tasksMu_; a deploy that needs the
    // mutex to finish could otherwise never be joined.
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
}

size_t SelfHostedServers::runningDeploys() const {
  std::lock_guard lk(tasksMu_);
  return running_;
}

SelfHostedAnswer SelfHostedServers::list() const {
  SelfHostedAnswer a;
  a.body = selfHostedServersResponse(opts_.store->GetSelfHostedServers());
  return a;
}

SelfHostedAnswer SelfHostedServers::checkCertificate(const nlohmann::json& body) const {
  const Store& store = *opts_.store;
  CertificateCheckAnswer a = checkSelfHostedCertificate(
      body, [&store](int32_t id) { return store.GetSelfHostedServer(id); }, opts_.env->clock());
  return {a.status, std::move(a.body)};
}

std::expected<SelfHostedHold, SelfHostedAnswer> SelfHostedServers::hold(int32_t id, std::string_view busyText,
                                                                        std::string_view missingText) {
  Store& store = *opts_.store;
  // An unknown id is answered before lockFor is asked for a lock.
  if (!missingText.empty() && !store.GetSelfHostedServer(id)) return std::unexpected(selfHostedError(404, missingText));
  SelfHostedHold h;
  h.mu = locks_.lockFor(id);
  h.lock = std::unique_lock(*h.mu, std::try_to_lock);
  if (!h.lock.owns_lock()) return std::unexpected(selfHostedError(409, busyText));
  // Read again under the lock, as the record may have been changed or deleted since the first
  // look.
  h.record = store.GetSelfHostedServer(id);
  if (!h.record) {
    if (!missingText.empty()) return std::unexpected(selfHostedError(404, missingText));
  } else if (selfHostedBusy(h.record->status)) {
    // Returning drops h and with it the lock just taken.
    return std::unexpected(selfHostedError(409, busyText));
  }
  return h;
}

SelfHostedSSHDial SelfHostedServers::connect(const SelfHostedServer& server, const StopSignal* cancel) {
  // A given cancel replaces stop_ and is not added to it, so it has to fire at shut-down as well;
  // SelfHostedWork is built from both for this.
  return connectSelfHosted(*opts_.store, server, opts_.sharing, cancel ? cancel : &stop_);
}

SelfHostedSSHDial SelfHostedServers::reconnect(const SelfHostedServer& server) {
  SelfHostedServer pinned = server;
  // Without this, a record read before the first connection would dial with an empty pin and
  // accept any key. If the record is gone, the pin in hand is used.
  if (auto now = opts_.store->GetSelfHostedServer(server.id)) pinned.hostKeyFingerprint = now->hostKeyFingerprint;
  return connect(pinned);
}

Status SelfHostedServers::applyRemote(const SelfHostedServer& server, RemoteRunner& client,
                                      const nlohmann::json& config, std::string_view expectedHash, bool metadataOnly,
                                      std::unique_ptr<RemoteRunner>* settledOn) {
  // A begun apply is never cut short by shut-down: the server keeps a whole
  // file.
  Status applied = applySelfHostedSnapshot(client, config, expectedHash, metadataOnly);
  if (const SelfHostedApplyCutOff* found = applied ? nullptr : applied.error().find<SelfHostedApplyCutOff>()) {
    // Copied because found points into the error held by applied, which the settle's result
    // replaces.
    const SelfHostedApplyCutOff cut = *found;
    SelfHostedSSHDial again = reconnect(server);
    // The outcome on the server stays unknown here, so the cut-off itself is reported and
    // settledOn is left alone.
    if (!again.client) return applied;
    applied = settleSelfHostedApply(*again.client, cut, expectedHash, &stop_);
    if (settledOn) *settledOn = std::move(again.client);
  }
  // Checked last so that it covers the error of the apply as well as that of the settle.
  if (!applied && applied.error().find<SelfHostedEngineStopped>()) markEngineStopped(server.id, applied.error());
  return applied;
}

void SelfHostedServers::markEngineStopped(int32_t id, const Error& err) {
  // The record must not go on saying the server serves its links.
  auto st = opts_.store->update([&](StoreEdit& e) -> Status {
    e.UpdateSelfHostedServer(id, [&](SelfHostedServer& s) {
      // While a deploy runs, the status is its own to set when it ends.
      if (selfHostedBusy(s.status)) return;
      s.status = std::string(kSelfHostedUnverified);
      s.lastError = err.message();
    });
    return {};
  });
  if (!st) KLOG("[自建节点 #%d] 保存服务器状态失败: %v", id, st.error());
}

Status SelfHostedServers::saveRemote(const SelfHostedServer& server, const RemoteSaveStep& first) {
  SelfHostedServer copy = server;
  copy.lastCheckAt = Time::now(opts_.env->clock());
  copy.lastError.clear();
  return opts_.store->update([&](StoreEdit& e) -> Status {
    // Runs before the comparison below, so the links it adds to or drops from copy are counted.
    if (first) first(e, copy);
    std::vector<int32_t> orphaned;
    e.UpdateSelfHostedServer(copy.id, [&](SelfHostedServer& s) {
      // Must come before the assignment, after which both sides would be the same.
      orphaned = selfHostedOrphanedNodes(s, copy);
      // The caller's record may be older than the pin, so the stored key is set aside and put
      // back.
      std::string pinned = std::move(s.hostKeyFingerprint);
      s = copy;
      s.hostKeyFingerprint = std::move(pinned);
    });
    // An account that left the server (another router deleted it, or a
    // delete here was cut off after its apply) takes its node along, as a
    // delete does: the node's credentials are dead.
    for (int32_t nodeId : orphaned) {
      if (e.DeleteNode(nodeId)) KLOG("[自建节点 #%d] 远端账号已不存在，删除节点 ID=%d", copy.id, nodeId);
    }
    for (const SelfHostedLink& l : copy.links) {
      if (l.nodeId <= 0) continue;
      const std::string link = buildSelfHostedLink(copy, l);
      e.UpdateNode(l.nodeId, [&](ProxyNode& n) {
        n.name = l.name;
        // Test results are kept, unlike in update. A link that cannot be built leaves the node's
        // last one in place.
        if (!link.empty()) n.link = link;
      });
    }
    return {};
  });
}

// Reads the configuration, takes the accounts out, applies it and rebuilds the record from what
// was applied. links must not refer into server, which is overwritten on the way.
Status SelfHostedServers::deleteRemoteAccounts(SelfHostedServer& server, const std::vector<SelfHostedLink>& links,
                                               const SelfHostedWork& work) {
  SelfHostedSSHDial d = connect(server, work.signal());
  // Asked before the client is looked at: a cancelled dial has no client either and would be
  // reported as an SSH failure.
  if (work.cancelled()) return fail(work.cancelledError());
  if (!d.client) return fail(errorf("SSH 连接失败: %w", d.error.value_or(Error("SSH 连接失败"))));
  auto snap = readSelfHostedSnapshot(*d.client, server, work.signal());
  if (work.cancelled()) return fail(work.cancelledError());
  if (!snap) return fail(snap.error());
  // With no configuration on the server there is nothing to edit, and only the save below runs.
  if (snap->state != "missing") {
    nlohmann::json next = deleteSelfHostedRemoteLinks(snap->config, server, links);
    // The hash of the snapshot ties the upload to the configuration that was read. From here on
    // cancel is no longer asked.
    if (auto st = applyRemote(server, *d.client, next, snap->hash, false); !st) return st;
    // The snapshot with the new configuration stands for the server's present state, which saves a
    // second read.
    SelfHostedSnapshot applied = *snap;
    applied.config = std::move(next);
    auto reconciled = applied.restore(server);
    if (!reconciled) return fail(reconciled.error());
    server = std::move(*reconciled);
  }
  // The nodes go in the same change as the record, so a failed write keeps both.
  return saveRemote(server, [&](StoreEdit& e, SelfHostedServer&) {
    for (const SelfHostedLink& l : links) {
      if (l.nodeId > 0) e.DeleteNode(l.nodeId);
    }
  });
}

}  // namespace korb
