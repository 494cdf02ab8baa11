// A new account on a deployed server: added to the server's live
// configuration with the compare-and-swap (other routers and accounts on the
// server are left as they are), recorded as a link, and made a node of this
// router.
#include "base/json_fields.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "core/store/node_service.h"
#include "core/system/logger.h"
#include "self_hosted/self_hosted_account_edits.h"
#include "self_hosted/self_hosted_firewall.h"
#include "self_hosted/self_hosted_inbounds.h"
#include "self_hosted/self_hosted_keys.h"
#include "self_hosted/self_hosted_link_request.h"
#include "self_hosted/self_hosted_links.h"
#include "self_hosted/self_hosted_protocols.h"
#include "self_hosted/self_hosted_record.h"
#include "self_hosted/self_hosted_remote.h"
#include "self_hosted/self_hosted_servers.h"
#include "self_hosted/self_hosted_status.h"
#include "self_hosted/self_hosted_tls_remote.h"

namespace korb {

namespace {

// The first WireGuard client address on that port that no link uses.
std::optional<std::string> freeWireGuardAddress(const SelfHostedServer& s, int32_t port) {
  for (int n = 2; n <= 65534; ++n) {
    const std::string candidate = strf("10.66.%d.%d", n / 256, n % 256);
    bool taken = false;
    for (const SelfHostedLink& l : s.links) {
      // An address counts as taken only on the same port: links on two WireGuard ports may both
      // have 10.66.0.2.
      taken = taken || (normalizeSelfHostedProtocol(l.protocol) == "wireguard" && selfHostedLinkPort(s, l) == port &&
                        shAddress(l) == candidate);
    }
    if (!taken) return candidate;
  }
  return std::nullopt;
}

// Looks at the live configuration, not the record's links, so an inbound the record doesn't know
// counts too.
bool portTaken(const nlohmann::json& config, int32_t port) {
  for (const nlohmann::json& in : jsonf::list(jsonf::at(config, "inbounds"))) {
    if (jsonf::integer(jsonf::at(in, "port")) == port) return true;
  }
  return false;
}

}  // namespace

// Everything up to applyRemote can be refused without a new account on the server; after it the
// account is live, and what is left is to record the link and its node.
SelfHostedAnswer SelfHostedServers::generate(const nlohmann::json* body, const StopSignal* cancel) {
  int32_t id = 0, port = 0;
  std::string name, protocol, egress;
  // id is tested last, after the reads have had their chance to fill it, so one left at its
  // initial 0 is refused.
  if (!body || !(body->is_object() || body->is_null()) || !jsonf::read(*body, "id", id, "id") ||
      !jsonf::read(*body, "port", port, "port") || !jsonf::read(*body, "name", name, "name") ||
      !jsonf::read(*body, "protocol", protocol, "protocol") ||
      !jsonf::read(*body, "egress_device_id", egress, "egress_device_id") || id <= 0) {
    return selfHostedError(400, "参数错误");
  }
  name = std::string(trimSpace(name));
  egress = std::string(trimSpace(egress));
  if (!isCleanOutsideText(name, OutsideText::Name)) return selfHostedError(400, "参数错误");
  if (name.empty()) return selfHostedError(400, "节点名称不能为空");
  // Counts code points, not bytes: 200 Chinese characters pass although they take 600 bytes.
  if (utf8CodePoints(name) > 200) return selfHostedError(400, "节点名称不能超过 200 个字符");

  // held stays in scope until the return, so the record copy, the snapshot and the final save all
  // fall under one hold.
  auto held = hold(id, "服务器正在部署中");
  if (!held) return held.error();
  Store& store = *opts_.store;
  SelfHostedServer rec = *held->record;
  SelfHostedWork work(stop_, cancel);
  SelfHostedSSHDial d = connect(rec, work.signal());
  if (!d.client) return work.refused(400, "SSH 连接失败: " + d.error.value_or(Error()).message());
  RemoteRunner& client = *d.client;
  auto snap = readSelfHostedSnapshot(client, rec, work.signal());
  if (!snap) return work.refused(400, snap.error().message());
  // Saved before the state is tested, so what the read brought into rec is kept even when the
  // request is refused below.
  if (auto st = saveRemote(rec); !st) return selfHostedError(500, "保存失败: " + st.error().message());
  if (snap->state != "active") return selfHostedError(409, "请先检测连接，确认部署正在运行");
  // Asked twice, here and right before the apply, because the shared channel can drop while the
  // TLS and port steps run.
  auto canUse = [&] { return opts_.sharing && opts_.sharing->canUse(id, egress); };
  if (!egress.empty() && !canUse()) return selfHostedError(409, "请先开启本机网络共享，并等待该节点通道在线");

  protocol = normalizeSelfHostedProtocol(protocol);
  auto chosen = validateSelfHostedLinkRequest(rec, protocol, port, clock());
  if (!chosen) return selfHostedError(400, chosen.error().message());
  // Tests the port that validation settled on, which need not be the one requested. A vless
  // account, or one without an egress device, may go on to a port already in use as far as this
  // check is concerned.
  if (!egress.empty() && protocol != "vless" && portTaken(snap->config, *chosen)) {
    return selfHostedError(409, "共享链接须使用独立端口，请选择空闲端口");
  }
  auto uuid = randomSelfHostedUUID();
  if (!uuid) return selfHostedError(500, "生成节点凭据失败: " + uuid.error().message());

  SelfHostedLink link;
  link.id = rec.nextLinkId > 0 ? rec.nextLinkId : 1;
  link.name = name;
  link.protocol = protocol;
  link.port = *chosen;
  link.uuid = *uuid;
  // The same UUID serves as credential and remote ID; the link is found by it again after the
  // apply.
  link.remoteId = *uuid;
  link.createdAt = Time::now(clock());
  link.egressDeviceId = egress;
  if (!egress.empty()) link.egressDeviceName = opts_.sharing->sharingStatus().deviceName;
  std::string hex;
  for (char c : *uuid) {
    if (c != '-') hex += c;
  }
  // The first 12 hex digits are the UUID's first two groups: 1b4e28ba-2fa1-… gives
  // "korb-1b4e28ba2fa1".
  link.username = "korb-" + hex.substr(0, 12);
  // Only WireGuard replaces this address. Other links keep it without blocking it, as
  // freeWireGuardAddress skips them by protocol.
  link.clientAddress = "10.66.0.2";
  if (protocol == "wireguard") {
    auto address = freeWireGuardAddress(rec, link.port);
    if (!address) return selfHostedError(400, "WireGuard 地址已用完");
    link.clientAddress = *address;
    auto keys = generateSelfHostedWireGuardKeys();
    if (!keys) return selfHostedError(500, keys.error().message());
    link.clientPrivateKey = keys->privateKey;
    link.clientPublicKey = keys->publicKey;
  }

  // The TLS and port steps must see the new link, so it goes into a copy; an early return drops
  // the link with it.
  SelfHostedServer copy = rec;
  copy.links.push_back(link);
  copy.nextLinkId = link.id + 1;
  if (auto st = prepareSelfHostedLinkTLS(client, copy, protocol, work.signal(), clock()); !st) {
    return work.refused(400, st.error().message());
  }
  auto pinned = store.update([&](StoreEdit& e) -> Status {
    // Only the fingerprint is stored at this point. The link stays out of the stored record until
    // the server has accepted the account.
    e.UpdateSelfHostedServer(id, [&](SelfHostedServer& s) { s.tlsFingerprint = copy.tlsFingerprint; });
    return {};
  });
  if (!pinned) return selfHostedError(500, "保存失败: " + pinned.error().message());
  // The ports open before the account goes live: from then on the request
  // must succeed, so a retry cannot add the account twice. A port opened
  // for an apply that then fails stays open, and serves nothing.
  if (auto st = openSelfHostedPorts(client, copy, work.signal()); !st) return work.refused(500, st.error().message());

  auto next = addSelfHostedRemoteLink(snap->config, copy, link, clock());
  if (!next) return selfHostedError(400, next.error().message());
  if (!egress.empty() && !canUse()) return selfHostedError(409, "共享通道已离线，请重新连接后生成");
  // The last moment a caller that has gone saves the server a change.
  if (work.cancelled()) return work.cancelledAnswer();
  // Takes no cancel signal, unlike the remote steps before it. The hash is that of the file next
  // was built from, so the two must come from the same snapshot.
  if (auto st = applyRemote(copy, client, *next, snap->hash, false); !st) {
    return selfHostedError(409, st.error().message());
  }
  // The record is rebuilt from the configuration just sent, without a second read from the server.
  SelfHostedSnapshot applied = *snap;
  applied.config = std::move(*next);
  auto reconciled = applied.restore(copy);
  if (!reconciled) return selfHostedError(500, reconciled.error().message());
  SelfHostedServer final = std::move(*reconciled);
  for (const SelfHostedLink& l : final.links) {
    // Takes the reconciled form of the link, so the share link and the node agree with the record
    // being saved.
    if (shRemoteID(l) == link.uuid) link = l;
  }
  const std::string share = buildSelfHostedLink(final, link);
  ProxyNode node = selfHostedLinkNode(final, link, share);
  int32_t nodeId = 0;
  // The node is added and its ID written into the stored link within one edit, so neither is saved
  // without the other.
  auto saved = saveRemote(final, [&](StoreEdit& e, SelfHostedServer& stored) {
    nodeId = addProxyNode(e, std::move(node), false).id;
    for (SelfHostedLink& l : stored.links) {
      if (shRemoteID(l) == shRemoteID(link)) l.nodeId = nodeId;
    }
  });
  if (!saved) {
    // The account is not taken back from the server here. Another request would add a second one
    // under a fresh UUID, so the message points to a connection check instead.
    return selfHostedError(500, "节点已写入远端，请检测连接恢复: " + saved.error().message());
  }
  KLOG("[自建节点] 服务器=%s 生成节点=%s ID=%d", final.name, link.name, nodeId);
  return {200, nlohmann::ordered_json{{"message", "节点链接已生成并加入节点列表"},
                                      {"node_id", nodeId},
                                      {"protocol", selfHostedNodeProtocol(link.protocol)},
                                      {"link", share}}};
}

}  // namespace korb
