// The configuration of a throw-away mihomo that tests one node: a mixed
// port on loopback, the node's chain hops, the node, and one rule sending
// everything to it.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "core/store/records.h"

namespace korb::mihomo {

// Nothing when the node's link or a hop's link gives no proxy. Each hop
// dials through the one before it, the node through the last.
std::optional<nlohmann::json> buildNodeTestConfig(const ProxyNode& node, const std::vector<ProxyNode>& nodes, int port);

// Writes text to a new file "/tmp/tandu-proxy-test-mihomo-<pid>-<random>.yaml"
// under env's root, created exclusively with mode 0600; its path.
Result<std::string> writeNodeTestConfig(const Env& env, const std::string& text);

}  // namespace korb::mihomo
