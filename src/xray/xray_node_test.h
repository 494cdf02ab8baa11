// The configuration of a throw-away xray that tests one node: a SOCKS inbound
// on a loopback port, the node's chain hops, then the node as "test-proxy".
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "core/store/records.h"

namespace korb {

// Nothing when the node's link or a hop's link cannot be used. Hops are
// named as in the engine file.
std::optional<nlohmann::json> buildNodeTestConfig(const ProxyNode& node, const std::vector<ProxyNode>& nodes, int port);

}  // namespace korb
