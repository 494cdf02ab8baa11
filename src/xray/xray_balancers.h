// Node groups as Xray balancers, and where traffic meant for a node group
// goes when the group cannot have a balancer.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/store/records.h"

namespace korb {

// The target of a routing rule: key "outboundTag" or "balancerTag".
struct RuleTarget {
  std::string key;
  std::string value;
  bool operator==(const RuleTarget&) const = default;
};

struct XrayBalancers {
  std::vector<nlohmann::json> balancers;      // in node-group order
  std::optional<nlohmann::json> observatory;  // when a strategy needs probing
};

// A balancer for every enabled node group with at least two members that
// resolve to nodes (by ID, among nodes) with an engine tag.
XrayBalancers buildBalancers(const std::vector<NodeGroup>& nodeGroups, const std::vector<ProxyNode>& nodes);

// What a rule naming a node group routes to. A group whose members were
// deleted or disabled down to one has no balancer, so a rule naming
// "group-N" would point at nothing: its one usable member takes the traffic
// instead, and a group without any counts as not there at all.
class NodeGroupExits {
 public:
  NodeGroupExits(const std::vector<NodeGroup>& nodeGroups, const std::vector<ProxyNode>& nodes);

  // The balancer of the first node group with this ID, the outbound of its
  // only usable member, or nothing when the ID is not positive or the group
  // is missing, disabled or without a usable member.
  std::optional<RuleTarget> exitFor(int32_t nodeGroupId) const;

 private:
  std::unordered_map<int32_t, std::optional<RuleTarget>> exits_;
};

}  // namespace korb
