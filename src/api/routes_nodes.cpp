// The node list: list, add, edit and delete nodes, test one, give a node a
// chain proxy and choose the default node. These routes change the store
// only; the engine sees the change at the next apply.
#include "api/answer_cache.h"
#include "api/handler_support.h"
#include "api/json_response.h"
#include "api/request_body.h"
#include "api/routes.h"
#include "base/strings.h"
#include "core/app/app.h"
#include "core/links/link_helpers.h"
#include "core/links/link_inspect.h"
#include "core/store/node_service.h"
#include "core/store/store.h"
#include "core/system/logger.h"
#include "self_hosted/self_hosted_service.h"
#include "subscriptions/subscription_service.h"

namespace korb {

namespace {

// The longest answer of the API: written as text straight from the store,
// under its read lock, with no copy of the list and no JSON value of it,
// and kept until the node list changes.
void listNodes(Store& store, AnswerCache& cache, WebResponse& res) {
  auto text = cache.get(store.NodesGeneration(), [&] {
    std::string body = store.Read([](const StoreData& d) { return encodeAnswerList(d.nodes, R"({"nodes":)"); });
    body += "}\n";
    return body;
  });
  sharedJSONResponse(res, 200, std::move(text));
}

struct NodeEdit {
  int32_t id = 0;
  std::string name;
  std::string link;
  std::optional<bool> enabled;
};

Result<NodeEdit> decodeNodeEdit(const std::string& text) {
  auto body = decodeRequestObject(text);
  if (!body) return fail(body.error());
  NodeEdit e;
  if (auto st = readIntField(*body, "id", e.id); !st) return fail(st.error());
  if (auto st = readTextField(*body, "name", e.name); !st) return fail(st.error());
  if (auto st = readTextField(*body, "link", e.link); !st) return fail(st.error());
  auto enabled = readOptionalBool(*body, "enabled");
  if (!enabled) return fail(enabled.error());
  e.enabled = *enabled;
  return e;
}

void editNode(Store& store, const WebRequest& req, WebResponse& res) {
  auto edit = decodeNodeEdit(req.body);
  if (!edit) return jsonError(res, 400, "参数错误");
  int cleared = 0;
  Status updated = store.update([&](StoreEdit& e) -> Status {
    bool found = e.UpdateNode(edit->id, [&](ProxyNode& n) {
      if (!edit->name.empty()) n.name = edit->name;
      if (!edit->link.empty()) {
        n.link = edit->link;
        if (std::string protocol = detectProtocolFromLink(edit->link); !protocol.empty()) n.protocol = protocol;
        // Figures measured on the old server say nothing about the new one.
        n.testResult = "untested";
        n.testIp.clear();
        n.pingLatency = 0;
        n.testLatency = 0;
      }
      if (edit->enabled) n.enabled = *edit->enabled;
    });
    if (!found) return fail("节点不存在");
    // A disabled node cannot carry the nodes that reach their servers
    // through it.
    if (edit->enabled == false) cleared = e.ClearChainProxyRefs(edit->id);
    return {};
  });
  if (!updated) return answerFailedUpdate(res, updated.error(), 404);
  if (cleared > 0) KLOG("[API] 节点 ID=%d 已禁用，清理 %d 个前置代理引用", edit->id, cleared);
  jsonResponse(res, 200, nlohmann::json{{"message", "节点已更新"}});
}

void handleNodes(const RouteDeps& d, AnswerCache& listAnswer, const WebRequest& req, WebResponse& res) {
  Store& store = d.app.store();
  if (req.method == "GET") return listNodes(store, listAnswer, res);
  if (req.method == "PUT") return editNode(store, req, res);

  if (req.method == "POST") {
    auto body = decodeRequestObject(req.body);
    ProxyNode node;
    if (!body || !readTextField(*body, "name", node.name) || !readTextField(*body, "protocol", node.protocol) ||
        !readTextField(*body, "link", node.link)) {
      return jsonError(res, 400, "参数错误");
    }
    // White space alone counts as a link: the owner sees it and can fix it.
    if (node.link.empty()) return jsonError(res, 400, "链接不能为空");
    if (node.protocol.empty()) node.protocol = detectProtocolFromLink(node.link);
    node.enabled = true;
    const std::string name = node.name, protocol = node.protocol;
    AddedNode added;
    Status saved = store.update([&](StoreEdit& e) -> Status {
      added = addProxyNode(e, std::move(node), true);
      return {};
    });
    if (!saved) return answerFailedUpdate(res, saved.error(), 500);
    logFirstDefaultNode(added, name);
    KLOG("[API] 添加节点: ID=%d, Name=%s, Protocol=%s", added.id, name, protocol);
    return jsonResponse(res, 200, nlohmann::json{{"id", added.id}, {"message", "节点已添加"}});
  }

  // DELETE
  auto id = queryID(req);
  if (!id) return jsonError(res, 400, "无效的ID");
  // A node made from a self-hosted account goes with the account.
  if (auto hook = d.selfHosted.removeLinkByNodeID(*id, req.gone); hook.handled) {
    if (hook.error) return jsonError(res, hook.status, hook.error->message());
    KLOG("[API] 删除自建节点: ID=%d", *id);
    return jsonResponse(res, 200, nlohmann::json{{"message", "自建节点及远端账号已删除"}});
  }
  Status deleted = store.update([&](StoreEdit& e) -> Status {
    if (!e.DeleteNode(*id)) return fail("节点不存在");
    return {};
  });
  if (!deleted) return answerFailedUpdate(res, deleted.error(), 404);
  KLOG("[API] 删除节点: ID=%d", *id);
  jsonResponse(res, 200, nlohmann::json{{"message", "节点已删除"}});
}

void handleNodeChainProxy(const RouteDeps& d, const WebRequest& req, WebResponse& res) {
  auto body = decodeRequestObject(req.body);
  int32_t id = 0, chainId = 0;
  if (!body || !readIntField(*body, "id", id) || !readIntField(*body, "chain_proxy_id", chainId) || id == 0) {
    return jsonError(res, 400, "参数错误");
  }
  Status set = d.app.store().update([&](StoreEdit& e) { return e.SetNodeChainProxy(id, chainId); });
  if (!set) return answerFailedUpdate(res, set.error(), 400);
  KLOG("[API] 设置节点前置代理: ID=%d, ChainProxyID=%d", id, chainId);
  jsonResponse(res, 200, nlohmann::json{{"message", "前置代理已更新，需要重载后生效"}});
}

void handleNodeSetDefault(const RouteDeps& d, const WebRequest& req, WebResponse& res) {
  auto body = decodeRequestObject(req.body);
  int32_t id = 0;
  if (!body || !readIntField(*body, "id", id) || id == 0) return jsonError(res, 400, "请指定节点 ID");
  Status set = d.app.store().update([&](StoreEdit& e) -> Status {
    if (!e.SetDefaultNode(id)) return fail("节点不存在");
    return {};
  });
  if (!set) return answerFailedUpdate(res, set.error(), 404);
  KLOG("[API] 设置默认节点: ID=%d", id);
  jsonResponse(res, 200, nlohmann::json{{"message", "默认节点已设置"}});
}

constexpr std::chrono::seconds kNodeTestPingTimeout{3};

Status storeResults(Store& store, int32_t id, const NodeLatencies& m) {
  return store.update([&](StoreEdit& e) -> Status {
    // A node deleted during the test is simply not there to take them.
    e.UpdateNode(id, [&](ProxyNode& n) {
      n.testResult = m.result;
      n.testIp = m.exitIP;
      n.pingLatency = static_cast<int32_t>(m.pingMs);
      n.testLatency = static_cast<int32_t>(m.connectMs);
    });
    return {};
  });
}

nlohmann::json answer(const NodeLatencies& m) {
  return {{"result", m.result},
          {"ip", m.exitIP},
          {"exit_ip", m.exitIP},
          {"ping_latency", m.pingMs},
          {"connect_latency", m.connectMs},
          {"latency", m.connectMs}};
}

// The ICMP pinger of node tests; it ends early when the server stops.
NodePingTester pinger(const StopSignal& stop) {
  return [&stop](const std::string& host, std::chrono::milliseconds timeout) {
    return pingSubNodeHost(host, timeout, &stop);
  };
}

void handleNodeTest(const RouteDeps& d, const WebRequest& req, WebResponse& res) {
  if (d.app.reloading()) return jsonError(res, 409, "正在重载配置，请稍后再测试");
  auto id = queryID(req);
  if (!id) return jsonError(res, 400, "无效的ID");
  Store& store = d.app.store();
  auto node = store.GetNode(*id);
  if (!node) return jsonError(res, 404, "节点不存在");

  std::string protocol = asciiLower(node->protocol);
  if (protocol.empty()) protocol = detectProtocolFromLink(node->link);
  std::shared_ptr<Kernel> engine = d.app.kernel();

  if (engine && isMihomoOnlyProtocolName(protocol) && engine->Name() == "xray") {
    // Xray cannot carry the protocol: no engine is started, only the server
    // is pinged.
    NodeLatencies m;
    m.result = "fail";
    m.pingMs = measureNodePing(*node, kNodeTestPingTimeout, pinger(d.stop));
    if (auto saved = storeResults(store, *id, m); !saved) return answerFailedUpdate(res, saved.error(), 500);
    nlohmann::json out = answer(m);
    out["message"] = protocol + " 协议仅支持 mihomo 内核";
    return jsonResponse(res, 200, out);
  }

  NodeLatencies m = measureNodeLatencies(kernelAbility<NodeConnectionTester>(engine), *node, store.GetNodes(),
                                         kNodeTestPingTimeout, pinger(d.stop), &d.stop);
  if (auto saved = storeResults(store, *id, m); !saved) return answerFailedUpdate(res, saved.error(), 500);
  jsonResponse(res, 200, answer(m));
}

}  // namespace

void addNodeRoutes(RouteTable& t, const RouteDeps& d) {
  auto listAnswer = std::make_shared<AnswerCache>();
  // A delete may remove the node's account on its self-hosted server.
  t.add(
      "/api/nodes", crudMethods(MethodRule::Other::Empty200),
      [&d, listAnswer](const WebRequest& req, WebResponse& res) { handleNodes(d, *listAnswer, req, res); },
      longWorkFor({"DELETE"}));
  t.add("/api/nodes/test", anyMethod(), withDeps(d, handleNodeTest), longWork());
  t.add("/api/nodes/set-default", anyMethod(), withDeps(d, handleNodeSetDefault));
  t.add("/api/nodes/chain-proxy", oneMethod("PUT", MethodRule::Other::JSON405, "方法不允许"),
        withDeps(d, handleNodeChainProxy));
}

}  // namespace korb
