// The test of one stored node: the active engine tests it in a throw-away
// process of its own while its server is pinged; the figures are stored on
// the node. The running engine is left alone.
#include "api/api_server.h"
#include "api/handler_support.h"
#include "api/json_response.h"
#include "api/request_body.h"
#include "base/strings.h"
#include "core/app/app.h"
#include "core/links/link_helpers.h"
#include "core/links/link_inspect.h"
#include "core/store/store.h"
#include "subscriptions/icmp_ping.h"
#include "subscriptions/node_probe.h"

namespace korb {

namespace {

constexpr std::chrono::seconds kNodeTestPingTimeout{3};

void storeResults(Store& store, int32_t id, const NodeLatencies& m) {
  // A node deleted during the test is simply not there to take them.
  store.UpdateNode(id, [&](ProxyNode& n) {
    n.testResult = m.result;
    n.testIp = m.exitIP;
    n.pingLatency = static_cast<int32_t>(m.pingMs);
    n.testLatency = static_cast<int32_t>(m.connectMs);
  });
  saveStore(store);
}

nlohmann::json answer(const NodeLatencies& m) {
  return {{"result", m.result},
          {"ip", m.exitIP},
          {"exit_ip", m.exitIP},
          {"ping_latency", m.pingMs},
          {"connect_latency", m.connectMs},
          {"latency", m.connectMs}};
}

}  // namespace

NodePingTester APIServer::pinger() const {
  return [this](const std::string& host, std::chrono::milliseconds timeout) {
    return pingSubNodeHost(host, timeout, &stop_);
  };
}

void APIServer::handleNodeTest(const httplib::Request& req, httplib::Response& res) {
  if (app_.reloading()) return jsonError(res, 409, "正在重载配置，请稍后再测试");
  auto id = queryID(req);
  if (!id) return jsonError(res, 400, "无效的ID");
  Store& store = app_.store();
  auto node = store.GetNode(*id);
  if (!node) return jsonError(res, 404, "节点不存在");

  std::string protocol = asciiLower(node->protocol);
  if (protocol.empty()) protocol = detectProtocolFromLink(node->link);
  std::shared_ptr<Kernel> engine = app_.kernel();

  if (engine && isMihomoOnlyProtocolName(protocol) && engine->Name() == "xray") {
    // Xray cannot carry the protocol: no engine is started, only the server
    // is pinged.
    NodeLatencies m;
    m.result = "fail";
    m.pingMs = measureNodePing(*node, kNodeTestPingTimeout, pinger());
    storeResults(store, *id, m);
    nlohmann::json out = answer(m);
    out["message"] = protocol + " 协议仅支持 mihomo 内核";
    return jsonResponse(res, 200, out);
  }

  NodeLatencies m = measureNodeLatencies(kernelAbility<NodeConnectionTester>(engine), *node, store.GetNodes(),
                                         kNodeTestPingTimeout, pinger());
  storeResults(store, *id, m);
  jsonResponse(res, 200, answer(m));
}

}  // namespace korb
