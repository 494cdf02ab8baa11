/*
 * Fills in the figures of subscription nodes in place. The list variant spreads the nodes over a
 * few threads and records country and ping; the single-node variant records the country, then has
 * the engine test the node while it is pinged. Both work on a temporary ProxyNode built from the
 * stored node, and a node whose protocol rules out the engine test ends up marked as in the list
 * variant.
 */
#include "subscriptions/subscription_probe.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "core/links/country.h"
#include "core/links/link_inspect.h"
#include "subscriptions/icmp_ping.h"
#include "subscriptions/subscription_service.h"

namespace korb {

namespace {

// The stand-in a subscription node is probed through.
ProxyNode probeNode(const SubNode& sub) {
  ProxyNode n;
  n.name = sub.name;
  n.protocol = sub.protocol;
  n.link = sub.link;
  return n;
}

// The host loses its square brackets first, so an IPv6 literal such as [2001:db8::1] is looked up
// as 2001:db8::1.
void inferCountry(SubNode& sub, const ProxyNode& probe) {
  sub.country = inferCountryCode(sub.name, trimChars(extractServerAddr(probe).host, "[]"));
}

// A ping of 0 means no answer, so pingOk turns false. The engine figures are wiped so that none
// from an earlier test stands beside the new ping.
void setPingOnly(SubNode& sub, int64_t pingMs) {
  sub.pingLatency = static_cast<int32_t>(pingMs);
  sub.pingOk = pingMs > 0;
  sub.testOk = false;
  sub.testResult = "untested";
  sub.testIp.clear();
  sub.connectLatency = 0;
  sub.latency = 0;
}

}  // namespace

void pingSubscriptionNodes(std::span<SubNode> nodes, const NodePingTester& pinger) {
  // A fixed crew of workers, not one thread per node: a source of a few
  // thousand nodes must not start thousands of threads on a small router.
  std::atomic<size_t> next{0};
  auto work = [&] {
    // fetch_add gives out each index once, so no two workers share a node and no lock is needed.
    // With 3 nodes, whoever draws 3 or more ends.
    for (size_t i = next.fetch_add(1); i < nodes.size(); i = next.fetch_add(1)) {
      SubNode& sub = nodes[i];
      const ProxyNode probe = probeNode(sub);
      inferCountry(sub, probe);
      setPingOnly(sub, measureNodePing(probe, kSubscriptionProbeTimeout, pinger));
    }
  };
  // 5 nodes start 5 workers, 3000 start 16, an empty list none.
  const size_t crew = std::min(nodes.size(), kSubscriptionPingsInFlight);
  // The jthreads join when this vector is destroyed, which is what makes the call wait. It must
  // stay declared after next, which the threads use by reference until then.
  std::vector<std::jthread> workers;
  workers.reserve(crew);
  for (size_t i = 0; i < crew; ++i) workers.emplace_back(work);
}

void testSubscriptionNodeWithKernel(const std::shared_ptr<Kernel>& kernel, SubNode& node, int index,
                                    const NodePingTester& pinger, const StopSignal* cancel) {
  ProxyNode probe = probeNode(node);
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  probe.outboundTag =
      strf("sub-test-%d-%d-%d", static_cast<int64_t>(::getpid()), static_cast<int64_t>(nanos.count()), index);
  inferCountry(node, probe);

  if (kernel && isMihomoOnlyProtocolName(node.protocol) && kernel->Name() == "xray") {
    setPingOnly(node, measureNodePing(probe, kSubscriptionProbeTimeout, pinger));
    return;
  }
  const NodeLatencies m = measureNodeLatencies(kernelAbility<NodeConnectionTester>(kernel), probe, {},
                                               kSubscriptionProbeTimeout, pinger, cancel);
  node.testResult = m.result;
  node.testOk = m.result == "ok";
  node.testIp = m.exitIP;
  node.pingLatency = static_cast<int32_t>(m.pingMs);
  node.pingOk = m.pingMs > 0;
  node.connectLatency = static_cast<int32_t>(m.connectMs);
  // latency mirrors the engine's figure, not the ping, so a node can have pingOk true and latency
  // 0.
  node.latency = node.connectLatency;
}

}  // namespace korb
