// Probing the nodes of a subscription source: the ping of a whole node list
// with a bounded number in flight (after an add or a refresh), and the
// engine test of one node (the node tests of a source).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>

#include "core/engine/kernel.h"
#include "core/store/records.h"

namespace korb {

// Pings in flight at once, and the time-out of each probe.
inline constexpr size_t kSubscriptionPingsInFlight = 16;
inline constexpr auto kSubscriptionProbeTimeout = std::chrono::seconds(3);

// Pings every node's server, at most 16 at once, and returns once all are
// done. Each node gets the country its name and server suggest (empty when
// none), its ping figures, and is marked untested: its engine figures are
// cleared. Each node is written by one worker only; the caller must not
// touch the list meanwhile.
void pingSubscriptionNodes(std::span<SubNode> nodes, const NodePingTester& pinger);

// Tests the node through the active engine (null: ping only, "untested")
// while its server is pinged. index is the node's position in its source;
// it keeps the temporary engine tag unique. A protocol only mihomo speaks
// is only pinged while Xray runs. cancel cuts the engine test short.
void testSubscriptionNodeWithKernel(const std::shared_ptr<Kernel>& kernel, SubNode& node, int index,
                                    const NodePingTester& pinger, const StopSignal* cancel = nullptr);

}  // namespace korb
