// Node groups as Xray balancers, and where traffic meant for a node group
// goes when the group cannot have a balancer.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json_text.h"
#include "core/policy/node_places.h"
#include "core/store/records.h"
#include "xray/xray_exits.h"

namespace korb {

// A balancer for every enabled node group with at least two usable members:
// nodes (by ID, among nodes; the later node wins where IDs repeat) whose
// outbound the file holds. Selectors and the observatory name the outbounds
// by their engine tags. Written into the file as they are found: a group of
// thousands of nodes is never held as a list of names.
class XrayBalancerSet {
 public:
  // The references must outlive the object.
  XrayBalancerSet(const std::vector<NodeGroup>& nodeGroups, const std::vector<ProxyNode>& nodes,
                  const XrayNodeOutbounds& outbounds);

  bool empty() const { return !any_; }
  // Some balancer's strategy probes its members: the file needs an
  // observatory.
  bool observed() const { return observed_; }
  // The balancer list, in node-group order.
  void writeBalancers(jsonf::TextWriter& w) const;
  // The observatory: every probed member once, in order of appearance.
  void writeObservatory(jsonf::TextWriter& w) const;

 private:
  // The usable members' places in node_ids order; a repeated ID repeats.
  template <class F>
  void forEachMember(const NodeGroup& group, F&& f) const;
  size_t memberCount(const NodeGroup& group) const;

  const std::vector<NodeGroup>& nodeGroups_;
  const std::vector<ProxyNode>& nodes_;
  const XrayNodeOutbounds& outbounds_;
  IdIndex ids_;
  std::vector<size_t> counts_;  // usable members per node group
  bool any_ = false;
  bool observed_ = false;
};

// The same as values, for a look at a small set.
struct XrayBalancers {
  std::vector<nlohmann::json> balancers;      // in node-group order
  std::optional<nlohmann::json> observatory;  // when a strategy needs probing
};
XrayBalancers buildBalancers(const std::vector<NodeGroup>& nodeGroups, const std::vector<ProxyNode>& nodes,
                             const XrayNodeOutbounds& outbounds);

// What a rule naming a node group routes to. A group whose members were
// deleted, disabled or refused down to one has no balancer, so a rule naming
// "group-N" would point at nothing: its one usable member takes the traffic
// instead, and a group without any counts as not there at all.
class NodeGroupExits {
 public:
  NodeGroupExits(const std::vector<NodeGroup>& nodeGroups, const std::vector<ProxyNode>& nodes,
                 const XrayNodeOutbounds& outbounds);

  // The balancer of the first node group with this ID, the outbound of its
  // only usable member, or nothing when the ID is not positive or the group
  // is missing, disabled or without a usable member.
  std::optional<RuleTarget> exitFor(int32_t nodeGroupId) const;
  // An enabled group that has members, none of them usable.
  bool lostAllMembers(int32_t nodeGroupId) const;

 private:
  struct Entry {
    std::optional<RuleTarget> exit;
    bool lostAll = false;
  };
  std::unordered_map<int32_t, Entry> exits_;
};

}  // namespace korb
