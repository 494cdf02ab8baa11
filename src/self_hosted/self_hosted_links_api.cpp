// One link of a server changed in place: renamed, switched, imported again
// as a node, or deleted with its account, each on the server as it is now.
#include "base/json_fields.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "core/store/node_service.h"
#include "self_hosted/self_hosted_links.h"
#include "self_hosted/self_hosted_metadata.h"
#include "self_hosted/self_hosted_protocols.h"
#include "self_hosted/self_hosted_record.h"
#include "self_hosted/self_hosted_remote.h"
#include "self_hosted/self_hosted_servers.h"
#include "self_hosted/self_hosted_sharing_routes.h"
#include "self_hosted/self_hosted_status.h"
#include "self_hosted/self_hosted_view.h"

namespace korb {

// Serves three actions on one link: DELETE removes its account, PUT renames or switches it, and
// any other method imports it as a node. All of them check the input, take hold of the server and
// find the link in the stored record. DELETE then hands over to deleteRemoteAccounts, while the
// others read the server's present state, change or check the link there and save the record last.
SelfHostedAnswer SelfHostedServers::links(std::string_view method, const nlohmann::json* body,
                                          const StopSignal* cancel) {
  int32_t id = 0, linkId = 0;
  std::string name;
  std::optional<bool> enabled;
  if (!body || !(body->is_object() || body->is_null()) || !jsonf::read(*body, "id", id, "id") ||
      !jsonf::read(*body, "link_id", linkId, "link_id") || !jsonf::read(*body, "name", name, "name")) {
    return selfHostedError(400, "参数错误");
  }
  // The optional keeps "absent" apart from false: a PUT with the member is a switch, one without
  // it is a rename.
  if (const nlohmann::json* e = jsonf::member(*body, "enabled"); e && !e->is_null()) {
    bool v = false;
    if (!jsonf::asBool(*e, v, "enabled")) return selfHostedError(400, "参数错误");
    enabled = v;
  }
  if (id < 1 || linkId < 1 || !isCleanOutsideText(name, OutsideText::Name)) return selfHostedError(400, "参数错误");
  name = std::string(trimSpace(name));
  // A name is demanded only for a rename. Its length is counted in code points, so a Chinese
  // character counts as one and not as its three UTF-8 bytes.
  if (method == "PUT" && !enabled && (name.empty() || utf8CodePoints(name) > 200)) {
    return selfHostedError(400, "链接名称须为 1–200 个字符");
  }

  auto held = hold(id, "服务器正在部署中", "服务器不存在");
  if (!held) return held.error();
  Store& store = *opts_.store;
  const std::optional<SelfHostedServer>& stored = held->record;
  const SelfHostedLink* found = nullptr;
  for (const SelfHostedLink& l : stored->links) {
    if (l.id == linkId) found = &l;
  }
  if (!found) return selfHostedError(404, "链接不存在，请检测连接刷新");
  const SelfHostedLink target = *found;
  SelfHostedWork work(stop_, cancel);
  if (method == "DELETE") {
    SelfHostedServer rec = *stored;
    // The kind of error picks the answer: a cancellation has its own, NotSaved means the server
    // was changed but the local record was not and gives 500, and other failures give 409.
    if (auto st = deleteRemoteAccounts(rec, {target}, work); !st) {
      if (st.error().find<SelfHostedCancelled>()) return work.cancelledAnswer();
      if (st.error().find<NotSaved>()) {
        return selfHostedError(500, "远端操作已完成，本地保存失败，请检测连接: " + st.error().message());
      }
      return selfHostedError(409, st.error().message());
    }
    return {200, nlohmann::ordered_json{{"message", "远端链接已删除"}}};
  }

  SelfHostedServer rec = *stored;
  SelfHostedSSHDial d = connect(rec, work.signal());
  if (!d.client) return work.refused(400, "SSH 连接失败: " + d.error.value_or(Error()).message());
  auto snap = readSelfHostedSnapshot(*d.client, rec, work.signal());
  if (!snap) return work.refused(400, snap.error().message());
  // The link is looked up again after the snapshot, by remote id, because the pointer found
  // earlier belongs to the stored record and not to rec.
  SelfHostedLink* link = nullptr;
  for (SelfHostedLink& l : rec.links) {
    if (shRemoteID(l) == shRemoteID(target)) link = &l;
  }
  // The record is saved even though the request fails, and the result of saving is ignored because
  // the answer is 404 either way.
  if (!link) {
    (void)saveRemote(rec);
    return selfHostedError(404, "远端链接已删除，请刷新列表");
  }
  if (method == "PUT") {
    nlohmann::json config = snap->config;
    if (enabled) {
      // Switching works through the sharing routes, so a link without an egress device has nothing
      // to switch.
      if (link->egressDeviceId.empty()) return selfHostedError(409, "此链接未使用共享出口");
      // The flag is set before the routes are synchronised, since that call takes its state from
      // rec.
      link->disabled = !*enabled;
      if (auto st = synchronizeSelfHostedSharingRoutes(config, rec); !st) {
        return selfHostedError(409, st.error().message());
      }
    } else {
      link->name = name;
    }
    // This has to follow the change to the link: it copies names and enabled flags from rec into
    // the configuration.
    shWriteMetadata(config, rec);
    // Last look at the cancellation before the server is changed. The final argument of
    // applyRemote tests whether the optional is absent, so switching a link off still counts as a
    // switch and not as a rename.
    if (work.cancelled()) return work.cancelledAnswer();
    // A rename touches the management record only: Xray is not restarted.
    if (auto st = applyRemote(rec, *d.client, config, snap->hash, !enabled); !st) {
      return selfHostedError(409, st.error().message());
    }
  } else {
    // The text is only tested for being empty; the node's own link is built again in the save step
    // from the record being stored.
    const std::string share = buildSelfHostedLink(rec, *link);
    if (share.empty()) return selfHostedError(409, "该远端配置缺少导出信息或使用了暂不支持的传输方式");
  }
  SelfHostedServers::RemoteSaveStep addNode;
  if (method != "PUT") {
    const std::string remoteId = shRemoteID(*link);
    // remoteId is captured by value because its block ends before saveRemote runs the step; a
    // reference would dangle.
    addNode = [&, remoteId](StoreEdit& e, SelfHostedServer& stored) {
      for (SelfHostedLink& l : stored.links) {
        if (shRemoteID(l) != remoteId) continue;
        // Importing twice keeps the existing node. A new one is made only when the link has no
        // node id or its node is gone from the store.
        if (l.nodeId > 0 && findByID<ProxyNode>(e.data().nodes, l.nodeId)) continue;
        l.nodeId = addProxyNode(e, selfHostedLinkNode(stored, l, buildSelfHostedLink(stored, l)), false).id;
      }
    };
  }
  // For a PUT addNode is still empty and the record is saved without a further step.
  if (auto st = saveRemote(rec, addNode); !st) {
    return selfHostedError(500, "远端操作已完成，本地保存失败，请检测连接: " + st.error().message());
  }
  // The answer is built from the store because a new node id is written to the stored record and
  // not to rec.
  auto saved = store.GetSelfHostedServer(id);
  return {200, nlohmann::ordered_json{{"message", "链接已更新"},
                                      {"server", newSelfHostedServerResponse(saved ? *saved : rec)}}};
}

// Deletes the account behind a proxy node. An empty result means that no server's link carries the
// node; a result starting with true means one did, with the error and status added when the
// deletion failed.
SelfHostedServers::NodeDelete SelfHostedServers::removeLinkByNodeID(int32_t nodeId, const StopSignal* cancel) {
  if (nodeId < 1) return {};
  Store& store = *opts_.store;
  std::optional<int32_t> serverId;
  for (const SelfHostedServer& s : store.GetSelfHostedServers()) {
    for (const SelfHostedLink& l : s.links) {
      if (l.nodeId == nodeId && !serverId) serverId = s.id;
    }
  }
  if (!serverId) return {};
  // The search above ran without holding the server, so the link is looked for again in the held
  // record. If it has vanished meanwhile, the loop finds nothing and the last return reports it.
  auto held = hold(*serverId, "服务器正在部署中", "自建服务器记录不存在");
  if (!held) {
    const SelfHostedAnswer& refused = held.error();
    // A 409 from hold is passed on as it is, and any other refusal becomes 500.
    return {true, Error(refused.body["error"].get<std::string>()), refused.status == 409 ? 409 : 500};
  }
  std::optional<SelfHostedServer>& server = held->record;
  SelfHostedWork work(stop_, cancel);
  for (const SelfHostedLink& l : server->links) {
    if (l.nodeId != nodeId) continue;
    const SelfHostedLink link = l;
    if (auto st = deleteRemoteAccounts(*server, {link}, work); !st) {
      return {true, st.error(), st.error().find<SelfHostedCancelled>() ? 503 : 500};
    }
    return {true, std::nullopt};
  }
  return {true, Error("自建节点记录不存在")};
}

}  // namespace korb
