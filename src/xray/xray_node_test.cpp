#include "xray/xray_node_test.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/command.h"
#include "base/files.h"
#include "base/json_text.h"
#include "core/engine/node_test_run.h"
#include "core/policy/chain_proxy.h"
#include "core/system/logger.h"
#include "core/system/node_test_utils.h"
#include "xray/xray_exits.h"
#include "xray/xray_manager.h"
#include "xray/xray_outbound_check.h"

namespace korb {

namespace {

using nlohmann::json;

// The test engine's own traffic must pass the transparent-proxy rules
// unproxied, hence the bypass mark on every outbound.
void prepareTestOutbound(json& outbound) {
  auto stream = outbound.find("streamSettings");
  if (stream == outbound.end() || !stream->is_object()) outbound["streamSettings"] = json::object();
  json& ss = outbound["streamSettings"];
  auto sockopt = ss.find("sockopt");
  if (sockopt == ss.end() || !sockopt->is_object()) ss["sockopt"] = json::object();
  json& so = ss["sockopt"];
  so["mark"] = 255;
  so["domainStrategy"] = "UseIPv4";
  so["tcpFastOpen"] = true;
}

json viaHop(const std::string& tag) { return {{"tag", tag}, {"transportLayer", true}}; }

// A configuration file only this test knows the name of, readable by the
// service alone: it holds the node's credentials.
Result<std::string> writeTestConfig(const Env& env, const std::string& text) {
  std::string path = env.fixed("/tmp") + strf("/tandu-proxy-test-%d-XXXXXX.json", static_cast<int64_t>(::getpid()));
  return writePrivateTempFile(std::move(path), 5, text);
}

}  // namespace

std::optional<json> buildNodeTestConfig(const ProxyNode& node, const std::vector<ProxyNode>& nodes, int port) {
  auto tested = usableOutbound(node);
  if (!tested) return std::nullopt;
  prepareTestOutbound(*tested);
  (*tested)["tag"] = "test-proxy";

  // Hops carry the names the engine file gives them, which "test-proxy"
  // cannot be.
  json outbounds = json::array();
  std::string previousTag;
  for (const ProxyNode& hop : chainProxyPath(node, nodes)) {
    auto out = usableOutbound(hop);
    if (!out) return std::nullopt;
    prepareTestOutbound(*out);
    if (!previousTag.empty()) (*out)["proxySettings"] = viaHop(previousTag);
    previousTag = xrayEngineTag(hop.outboundTag);
    (*out)["tag"] = previousTag;
    outbounds.push_back(std::move(*out));
  }
  if (!previousTag.empty()) (*tested)["proxySettings"] = viaHop(previousTag);
  outbounds.push_back(std::move(*tested));

  json inbound = {{"tag", "socks-in"},
                  {"listen", "127.0.0.1"},
                  {"port", port},
                  {"protocol", "socks"},
                  {"settings", {{"udp", true}}}};
  json rule = {{"type", "field"}, {"inboundTag", json::array({"socks-in"})}, {"outboundTag", "test-proxy"}};
  return json{{"inbounds", json::array({std::move(inbound)})},
              {"outbounds", std::move(outbounds)},
              {"routing", {{"rules", json::array({std::move(rule)})}}}};
}

NodeTestResult XrayManager::TestNode(const ProxyNode& node, const std::vector<ProxyNode>& nodes,
                                     const StopSignal* cancel) {
  const NodeTestResult failed{"fail", "", 0};
  // Built once, before any engine: a link no reader takes fails here. The
  // port is set for each start.
  auto doc = buildNodeTestConfig(node, nodes, 0);
  if (!doc) return failed;

  const TestEngineLaunch launch{
      .name = "Xray-test",
      .nodeName = node.name,
      .writeConfig =
          [&](int port) {
            (*doc)["inbounds"][0]["port"] = port;
            return writeTestConfig(*deps_.env, jsonf::dump(*doc, 2));  // link texts may carry invalid UTF-8
          },
      // The throw-away engine's end is this test's to report (its failure
      // line below), not the watcher's: "内核意外退出" would read as a crash
      // of the running engine.
      .command =
          [&](const std::string& file) {
            return EngineCommand{.path = binary(),
                                 .args = {"run", "-config", file},
                                 .env = currentEnvironment(),
                                 .reportUnexpectedExit = false};
          },
      .secrets = nodeTestSecrets((*doc)["outbounds"]),
  };
  auto run = startTestEngine(*deps_.env, launch, deps_.testReadyTimeout, cancel);
  if (!run) {
    // An engine that ends at once (a file it refuses) or never listens fails
    // the test as a lookup through it would; a test ended by shut-down is
    // not the node's failure and logs nothing.
    const auto* stage = run.error().find<TestEngineFailure>();
    if (stage && stage->stage == TestEngineStage::Listen && !(cancel && cancel->stopped())) {
      KLOG("[测试] 节点 %s 代理连接失败: %v", node.name, run.error());
    }
    return failed;
  }

  auto [ip, latency] = probeExitThrough(strf("socks5://127.0.0.1:%d", static_cast<int64_t>((*run)->port())),
                                        kNodeTestRequestTimeout, deps_.exitIPEndpoints, cancel);
  if (!ip) {
    KLOG("[测试] 节点 %s 代理连接失败: %v", node.name, ip.error());
    return failed;
  }
  if (ip->empty()) return failed;
  KLOG("[测试] 节点 %s 出口IP: %s, 延迟: %dms", node.name, *ip, latency);
  return {"ok", *ip, latency};
}

}  // namespace korb
