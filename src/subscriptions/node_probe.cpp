// A node's test figures: the engine test through the active engine and the
// ping of its server, run side by side.
#include <future>
#include <thread>

#include "subscriptions/icmp_ping.h"
#include "subscriptions/subscription_service.h"

namespace korb {

NodeLatencies measureNodeLatencies(NodeConnectionTester* tester, const ProxyNode& node,
                                   const std::vector<ProxyNode>& nodes, std::chrono::milliseconds pingTimeout,
                                   const NodePingTester& pinger, const StopSignal* cancel) {
  std::promise<int64_t> pinged;
  std::future<int64_t> ping = pinged.get_future();
  // The ping works on its own copy of the node; the thread is joined below on
  // every way out.
  std::jthread pingTask(
      [copy = node, pingTimeout, &pinger, &pinged] { pinged.set_value(measureNodePing(copy, pingTimeout, pinger)); });

  NodeLatencies out;
  if (tester) {
    NodeTestResult r = tester->TestNode(node, nodes, cancel);
    out.result = r.result;
    out.exitIP = r.exitIP;
    out.connectMs = r.result == "ok" ? r.latencyMs : 0;
  }
  out.pingMs = ping.get();
  return out;
}

}  // namespace korb
