// Add, edit and delete of server records and the deploy log. Adding and
// editing never contact the server; deleting a record with links removes
// their accounts on the server first.
#include "base/strings.h"
#include "core/system/logger.h"
#include "self_hosted/self_hosted_links.h"
#include "self_hosted/self_hosted_record.h"
#include "self_hosted/self_hosted_request.h"
#include "self_hosted/self_hosted_servers.h"
#include "self_hosted/self_hosted_status.h"
#include "self_hosted/self_hosted_tls.h"
#include "self_hosted/self_hosted_xray_config.h"
#include "self_hosted/ssh_auth.h"

namespace korb {

namespace {

constexpr const char* kNotFound = "自建服务器不存在";

// Handed to normalizeSelfHostedRequest as its check. The login methods are built and dropped: only
// their error matters, so a login that cannot be built is refused before the record is stored.
Status checkCredentials(const SelfHostedServer& s) {
  auto methods = selfHostedSSHAuth(s);
  if (!methods) return fail(methods.error());
  return {};
}

}  // namespace

SelfHostedAnswer SelfHostedServers::add(const nlohmann::json* body) {
  auto req = body ? decodeSelfHostedServerRequest(*body) : Result<SelfHostedServerRequest>(fail("参数错误"));
  if (!req) return selfHostedError(400, "参数错误");
  auto norm = normalizeSelfHostedRequest(std::move(*req), checkCredentials);
  if (!norm) return selfHostedError(400, norm.error().message());
  Store& store = *opts_.store;
  // A new record has no id yet, so 0 goes where update passes the record's own id.
  if (hasDuplicateSelfHostedServer(store.GetSelfHostedServers(), norm->host, norm->sshPort, 0)) {
    return selfHostedError(409, "该 SSH 服务器已存在");
  }
  int32_t id = 0;
  // The id exists only once the change runs, so it is carried out by reference and answered only
  // after the save succeeded.
  auto saved = store.update([&](StoreEdit& e) -> Status {
    id = e.AddSelfHostedServer(newSelfHostedServer(*norm));
    return {};
  });
  if (!saved) return selfHostedError(500, "保存服务器失败: " + saved.error().message());
  return {200, nlohmann::ordered_json{{"id", id}, {"message", "自建服务器已添加"}}};
}

// Completes the request from the stored record, checks it, and then changes the record and the
// nodes of its links in one store change. A refusal on the way leaves the store as it was.
SelfHostedAnswer SelfHostedServers::update(const nlohmann::json* body) {
  auto req = body ? decodeSelfHostedServerRequest(*body) : Result<SelfHostedServerRequest>(fail("参数错误"));
  if (!req || req->id <= 0) return selfHostedError(400, "参数错误");
  Store& store = *opts_.store;
  // Held until the return, so the record compared below cannot be changed meanwhile by another
  // operation that takes this lock.
  auto held = hold(req->id, "部署进行中，暂时不能修改", kNotFound);
  if (!held) return held.error();
  const std::optional<SelfHostedServer>& stored = held->record;

  // The merges come before the normalizing, so the credential check judges the completed request
  // and not just the fields that were sent.
  mergeSelfHostedSSHCredentials(*req, *stored);
  mergeSelfHostedCertificate(*req, *stored);
  // A blank mode means no change; an edit of the country alone must not count as a change of TLS
  // mode.
  if (trimSpace(req->tlsMode).empty()) req->tlsMode = selfHostedTLSMode(*stored);
  if (hasSelfHostedTLS(*stored)) {
    // The sent settings go through a scratch record so that both sides are read by the same
    // functions. Only mode and name are fixed here; a new certificate for the same name passes.
    const SelfHostedServer sent = selfHostedTLSScratch(*req);
    if (selfHostedTLSMode(sent) != selfHostedTLSMode(*stored) ||
        selfHostedTLSName(sent) != selfHostedTLSName(*stored)) {
      return selfHostedError(400, "已有 TLS 链接时，证书方式和名称不可修改");
    }
  }
  auto norm = normalizeSelfHostedRequest(std::move(*req), checkCredentials);
  if (!norm) return selfHostedError(400, norm.error().message());
  const SelfHostedServerRequest& r = *norm;
  // The record's own id is passed so that it does not count as its own duplicate when host and
  // port stay the same.
  if (hasDuplicateSelfHostedServer(store.GetSelfHostedServers(), r.host, r.sshPort, r.id)) {
    return selfHostedError(409, "该 SSH 服务器已存在");
  }

  const bool endpointChanged = r.host != stored->host || r.sshPort != stored->sshPort;
  // Decides on the trial build, the return to pending and the refresh of the nodes. A new SNI on a
  // record not yet deployed causes all three if it has a private key; a new country alone only
  // refreshes the nodes.
  const bool configChanged = endpointChanged || r.xrayPort != stored->xrayPort || r.sni != stored->sni ||
                             r.tlsSource != stored->tlsSource || r.tlsCertPem != stored->tlsCertPem ||
                             r.tlsKeyPem != stored->tlsKeyPem || r.tlsName != stored->tlsName ||
                             r.tlsCertFile != stored->tlsCertFile || r.tlsKeyFile != stored->tlsKeyFile ||
                             r.tlsEmail != stored->tlsEmail || selfHostedTLSMode(*stored) != r.tlsMode;
  const bool countryChanged = r.country != stored->country;
  // Country and TLS fields still pass here. With 443 stored, a request for port 8443 is refused.
  if (stored->remoteDetected && (endpointChanged || r.xrayPort != stored->xrayPort || r.sni != stored->sni)) {
    return selfHostedError(400, "已部署服务器的地址、端口和 SNI 不可修改，请添加另一条服务器记录");
  }
  // Builds the configuration from a copy with the new values, so that settings that cannot make
  // one are answered with 400 while the stored record is still untouched. The result itself is
  // dropped.
  if (configChanged && !stored->remoteDetected && !stored->realityPrivateKey.empty()) {
    SelfHostedServer trial = *stored;
    trial.host = r.host;
    trial.sshPort = r.sshPort;
    trial.xrayPort = r.xrayPort;
    trial.sni = r.sni;
    copySelfHostedTLS(r, trial);
    if (auto built = buildSelfHostedXrayConfig(trial, opts_.env->clock()); !built) {
      return selfHostedError(400, built.error().message());
    }
  }

  auto saved = store.update([&](StoreEdit& e) -> Status {
    e.UpdateSelfHostedServer(r.id, [&](SelfHostedServer& s) {
      copySelfHostedAccess(r, s);
      // The stored TLS settings, read with the new host, against the sent
      // ones: a changed mode or name makes the pinned certificate stale.
      const SelfHostedServer sent = selfHostedTLSScratch(r);
      // Must run before copySelfHostedTLS: after it the record holds the sent settings, the two
      // sides would agree and the stale fingerprint would stay.
      if (selfHostedTLSMode(s) != r.tlsMode || selfHostedTLSName(s) != selfHostedTLSName(sent)) {
        s.tlsFingerprint.clear();
      }
      copySelfHostedTLS(r, s);
      // Another host or port may present another key. An empty fingerprint lets the next
      // connection accept and pin it, where the old one would make the dial fail.
      if (endpointChanged) s.hostKeyFingerprint.clear();
      if (configChanged) {
        s.status = std::string(kSelfHostedPending);
        s.lastError.clear();
      }
    });
    if (configChanged || countryChanged) {
      // Read from the change in progress, not from stored, which still has the old host and would
      // give the old links.
      if (const SelfHostedServer* now = findByID<SelfHostedServer>(e.data().selfHostedServers, r.id)) {
        for (const SelfHostedLink& l : now->links) {
          if (l.nodeId <= 0) continue;
          const std::string link = buildSelfHostedLink(*now, l);
          e.UpdateNode(l.nodeId, [&](ProxyNode& n) {
            n.name = l.name;
            // A link that cannot be shown any more keeps the node's last one,
            // as a node must always carry a link.
            if (!link.empty()) n.link = link;
            // Earlier results were measured with the previous link and say nothing about the new
            // one.
            n.testResult = "untested";
            n.testIp.clear();
            n.pingLatency = 0;
            n.testLatency = 0;
          });
        }
      }
    }
    return {};
  });
  if (!saved) return selfHostedError(500, "保存服务器失败: " + saved.error().message());
  return {200, nlohmann::ordered_json{{"message", "自建服务器已更新"}}};
}

// Works from the outside in: remote accounts, sharing channel, then the record. A failure at any
// step returns with the record still stored, so the delete can be asked for again.
SelfHostedAnswer SelfHostedServers::remove(std::optional<int32_t> id, std::string_view deleteLinks,
                                           const StopSignal* cancel) {
  if (!id || *id <= 0) return selfHostedError(400, "无效的服务器 ID");
  Store& store = *opts_.store;
  auto held = hold(*id, "部署进行中，暂时不能删除", kNotFound);
  if (!held) return held.error();
  std::optional<SelfHostedServer>& server = held->record;
  const int count = static_cast<int>(server->links.size());
  // Only the exact text "true" confirms. With 3 links and any other value the answer is 409 with
  // link_count 3; without links the value is not looked at.
  if (count > 0 && deleteLinks != "true") {
    return {409, nlohmann::ordered_json{{"error", strf("服务器还有 %d 个远端账号，请确认同时删除", count)},
                                        {"link_count", count}}};
  }
  if (count > 0) {
    // A copy, because deleteRemoteAccounts overwrites the record with the reconciled one and still
    // needs the list of deleted links afterwards.
    const std::vector<SelfHostedLink> links(server->links.begin(), server->links.end());
    SelfHostedWork work(stop_, cancel);
    if (auto st = deleteRemoteAccounts(*server, links, work); !st) {
      // A cancelled delete is answered as cancelled and not as a failed cleanup.
      if (st.error().find<SelfHostedCancelled>()) return work.cancelledAnswer();
      return selfHostedError(500, "远端账号清理失败，服务器记录未删除: " + st.error().message());
    }
  }
  if (opts_.sharing) {
    if (auto st = opts_.sharing->setNode(*id, false); !st) {
      return selfHostedError(500, "共享通道已停止，但设置保存失败: " + st.error().message());
    }
  }
  auto saved = store.update([&](StoreEdit& e) -> Status {
    // This error carries no NotSaved, which is how the lines below tell a record that is gone
    // (404) from a write that failed (500).
    if (!e.DeleteSelfHostedServer(*id)) return fail(kNotFound);
    return {};
  });
  if (!saved && !saved.error().find<NotSaved>()) return selfHostedError(404, kNotFound);
  if (!saved) return selfHostedError(500, "保存失败: " + saved.error().message());
  // The record is already gone, so a request that takes the lock from here on finds none when hold
  // reads it again. The hold's shared pointer keeps the mutex alive until the return.
  held->lock.unlock();
  locks_.remove(*id);
  return {200, nlohmann::ordered_json{{"message", "服务器及其远端账号已删除"}}};
}

// Takes no server lock, so the log can be read while a deploy is running.
SelfHostedAnswer SelfHostedServers::log(std::optional<int32_t> id) const {
  if (!id || *id <= 0) return selfHostedError(400, "无效的服务器 ID");
  auto s = opts_.store->GetSelfHostedServer(*id);
  if (!s) return selfHostedError(404, kNotFound);
  return {200,
          nlohmann::ordered_json{{"status", s->status}, {"deploy_log", s->deployLog}, {"last_error", s->lastError}}};
}

}  // namespace korb
