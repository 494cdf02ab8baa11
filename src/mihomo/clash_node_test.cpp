// A single node tested through a throw-away mihomo whose only proxy is the
// node (after its chain hops): an exit-IP lookup through its mixed port.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/files.h"
#include "base/strf.h"
#include "core/engine/engine_process.h"
#include "core/engine/engine_registry.h"
#include "core/engine/node_test_run.h"
#include "core/policy/chain_proxy.h"
#include "core/system/logger.h"
#include "core/system/node_test_utils.h"
#include "mihomo/clash_manager.h"
#include "mihomo/node_test_config.h"
#include "mihomo/proxy_check.h"
#include "mihomo/proxy_links.h"
#include "mihomo/yaml_writer.h"

namespace korb {

namespace mihomo {

std::optional<nlohmann::json> buildNodeTestConfig(const ProxyNode& node, const std::vector<ProxyNode>& nodes,
                                                  int port) {
  auto tested = usableProxy(node);
  if (!tested) return std::nullopt;
  nlohmann::json proxies = nlohmann::json::array();
  std::string previous;
  for (const ProxyNode& hop : chainProxyPath(node, nodes)) {
    auto entry = usableProxy(hop);
    if (!entry) return std::nullopt;
    if (!previous.empty()) (*entry)["dialer-proxy"] = previous;
    previous = hop.outboundTag;
    proxies.push_back(std::move(*entry));
  }
  if (!previous.empty()) (*tested)["dialer-proxy"] = previous;
  proxies.push_back(std::move(*tested));
  return nlohmann::json{{"mixed-port", port},
                        {"allow-lan", false},
                        {"mode", "rule"},
                        // Quiet but for errors: a listener the engine could
                        // not open is only ever told as one.
                        {"log-level", "error"},
                        {"ipv6", false},
                        {"rules", nlohmann::json::array({"MATCH," + node.outboundTag})},
                        {"proxies", std::move(proxies)}};
}

Result<std::string> writeNodeTestConfig(const Env& env, const std::string& text) {
  std::string path =
      env.fixed("/tmp") + strf("/tandu-proxy-test-mihomo-%d-XXXXXX.yaml", static_cast<int64_t>(::getpid()));
  // Private to the service: it holds the node's credentials.
  return writePrivateTempFile(std::move(path), 5, text);
}

}  // namespace mihomo

NodeTestResult ClashManager::TestNode(const ProxyNode& node, const std::vector<ProxyNode>& nodes,
                                      const StopSignal* cancel) {
  const NodeTestResult failed{"fail", "", 0};
  // Built before the wait for a slot: a link no reader takes fails at once.
  // The port is chosen once the slot is held, for each start.
  auto doc = mihomo::buildNodeTestConfig(node, nodes, 0);
  if (!doc) return failed;

  // Each test engine costs tens of MB: the tests beyond the allowance wait
  // for a running one to end.
  while (!deps_.testSlots->try_acquire_for(std::chrono::milliseconds(100))) {
    if (cancel && cancel->stopped()) return failed;
  }
  struct SlotRelease {
    NodeTestSlots& slots;
    ~SlotRelease() { slots.release(); }
  } slot{*deps_.testSlots};

  // The installed binary wherever it is; later starts use it too.
  std::string installed = EngineRegistry(deps_.env).resolveInstalledBinary(cfg_->get().get(), "clash");
  if (!installed.empty() && installed != cfg_->get()->clash.binPath) {
    cfg_->update([&](Config& c) { c.clash.binPath = installed; });
  }
  const TestEngineLaunch launch{
      .name = "Mihomo-test",
      .nodeName = node.name,
      .writeConfig =
          [&](int port) {
            (*doc)["mixed-port"] = port;
            return mihomo::writeNodeTestConfig(*deps_.env, mihomo::renderYAML(*doc));
          },
      // The test engine's end is this test's to report, not the crash watch's.
      .command =
          [&](const std::string& file) {
            return EngineCommand{
                .path = binary(), .args = {"-f", file}, .env = engineEnvironment(), .reportUnexpectedExit = false};
          },
      // mihomo keeps running when its mixed listener fails (the UDP half
      // taken closes the TCP half too) and says so only in its log.
      .listenerFailed = "Start Mixed(http+socks) server error",
      .secrets = nodeTestSecrets((*doc)["proxies"]),
  };
  auto run = startTestEngine(*deps_.env, launch, deps_.testReadyTimeout, cancel);
  if (!run) {
    const auto* failure = run.error().find<TestEngineFailure>();
    const TestEngineStage stage = failure ? failure->stage : TestEngineStage::Listen;
    if (stage == TestEngineStage::Write) {
      KLOG("[测试] 节点 %s 写入测试配置失败: %v", node.name, run.error());
    } else if (stage == TestEngineStage::Start) {
      KLOG("[测试] 节点 %s 启动测试内核失败: %v", node.name, run.error());
    } else {
      KLOG("[测试] 节点 %s 测试内核未就绪: %v", node.name, run.error());
    }
    return failed;
  }

  const std::string proxy = strf("http://127.0.0.1:%d", static_cast<int64_t>((*run)->port()));
  auto [ip, latency] = probeExitThrough(proxy, kNodeTestRequestTimeout, deps_.exitIPEndpoints, cancel);
  if (!ip) {
    KLOG("[测试] 节点 %s 代理连接失败: %v", node.name, ip.error());
    return failed;
  }
  return {"ok", *ip, latency};
}

}  // namespace korb
