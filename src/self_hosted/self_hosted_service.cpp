#include "self_hosted/self_hosted_service.h"

#include "core/system/logger.h"
#include "network_sharing/network_sharing_service.h"
#include "self_hosted/self_hosted_account_edits.h"
#include "self_hosted/self_hosted_links.h"
#include "self_hosted/self_hosted_remote.h"
#include "self_hosted/self_hosted_view.h"

namespace korb {

SelfHostedAnswer selfHostedError(int status, std::string_view text) {
  return {status, nlohmann::ordered_json{{"error", text}}};
}

SelfHostedInstaller defaultSelfHostedInstaller() {
  // The upstream installer at a fixed commit; its digest is checked on the
  // server before it runs.
  return {
      "https://raw.githubusercontent.com/XTLS/Xray-install/e741a4f56d368afbb9e5be3361b40c4552d3710d/"
      "install-release.sh",
      "7f70c95f6b418da8b4f4883343d602964915e28748993870fd554383afdbe555"};
}

SelfHostedServers::SelfHostedServers(SelfHostedServiceOptions options) : opts_(std::move(options)) {
  if (!opts_.env) opts_.env = Env::process();
}

SelfHostedServers::~SelfHostedServers() { shutdown(); }

void SelfHostedServers::shutdown() {
  stop_.stop();
  std::list<DeployTask> tasks;
  {
    std::lock_guard lk(tasksMu_);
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

SelfHostedSSHDial SelfHostedServers::connect(const SelfHostedServer& server) {
  SelfHostedSSHRoute* route = opts_.sharing;
  return connectSelfHosted(*opts_.store, server, route, &stop_);
}

Status SelfHostedServers::saveRemote(const SelfHostedServer& server, const RemoteSaveStep& first) {
  SelfHostedServer copy = server;
  copy.lastCheckAt = Time::now(opts_.env->clock());
  copy.lastError.clear();
  return opts_.store->update([&](StoreEdit& e) -> Status {
    if (first) first(e, copy);
    e.UpdateSelfHostedServer(copy.id, [&](SelfHostedServer& s) {
      std::string pinned = std::move(s.hostKeyFingerprint);
      s = copy;
      s.hostKeyFingerprint = std::move(pinned);
    });
    for (const SelfHostedLink& l : copy.links) {
      if (l.nodeId <= 0) continue;
      const std::string link = buildSelfHostedLink(copy, l);
      e.UpdateNode(l.nodeId, [&](ProxyNode& n) {
        n.name = l.name;
        if (!link.empty()) n.link = link;
      });
    }
    return {};
  });
}

Status SelfHostedServers::deleteRemoteAccounts(SelfHostedServer& server, const std::vector<SelfHostedLink>& links) {
  SelfHostedSSHDial d = connect(server);
  if (!d.client) return fail(errorf("SSH 连接失败: %w", d.error.value_or(Error("SSH 连接失败"))));
  auto snap = readSelfHostedSnapshot(*d.client, server, &stop_);
  if (!snap) return fail(snap.error());
  if (snap->state != "missing") {
    nlohmann::json next = deleteSelfHostedRemoteLinks(snap->config, server, links);
    // A begun apply is never cut short: the server keeps a whole file.
    if (auto st = applySelfHostedSnapshot(*d.client, next, snap->hash, false); !st) return st;
    SelfHostedSnapshot applied = *snap;
    applied.config = std::move(next);
    auto reconciled = applied.restore(server);
    if (!reconciled) return fail(reconciled.error());
    server = std::move(*reconciled);
  }
  return saveRemote(server, [&](StoreEdit& e, SelfHostedServer&) {
    for (const SelfHostedLink& l : links) {
      if (l.nodeId > 0) e.DeleteNode(l.nodeId);
    }
  });
}

}  // namespace korb
