// A node's test figures: the engine test through the active engine and the
// ping of its server, run side by side.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/engine/kernel.h"
#include "core/store/records.h"

namespace korb {

struct NodeLatencies {
  std::string result = "untested";  // "ok", "fail", or "untested" without a tester
  std::string exitIP;
  int64_t pingMs = 0;
  int64_t connectMs = 0;  // the engine's latency, counted only with "ok"
};

// Pings the node on a task of its own while the tester (may be null) tests
// it with the list of all nodes (for its chain hops); returns once both
// ended. cancel (may be null) cuts the engine test short at shut-down.
NodeLatencies measureNodeLatencies(NodeConnectionTester* tester, const ProxyNode& node,
                                   const std::vector<ProxyNode>& nodes, std::chrono::milliseconds pingTimeout,
                                   const NodePingTester& pinger, const StopSignal* cancel = nullptr);

}  // namespace korb
