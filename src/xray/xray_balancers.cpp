/*
 * Decides which node groups become balancers and what a rule naming a group routes to. Both
 * classes resolve a group's node IDs through usableMember and count the results: two or more make
 * a balancer, a single one is routed to directly. XrayBalancerSet counts once in its constructor,
 * and its writers consult those counts while walking the members again to stream their tags.
 * NodeGroupExits resolves everything up front into a map, so its lookups need none of the
 * constructor's arguments afterwards.
 */
#include "xray/xray_balancers.h"

namespace korb {

namespace {

constexpr const char* kProbeURL = "https://www.gstatic.com/generate_204";

// The balancer list and the rules' exits both take the tag from here, and they have to agree:
// group 3 is "group-3" in both.
std::string balancerTag(int32_t id) { return "group-" + std::to_string(id); }

// Probed strategies need the observatory.
bool probedStrategy(const std::string& strategy) { return strategy == "fallback" || strategy == "leastLoad"; }

// The stored names are not all the engine's: "fallback" becomes leastPing. An unknown name gives
// nothing, and writeBalancers then leaves the strategy key out.
std::optional<nlohmann::json> strategyOf(const std::string& strategy) {
  if (strategy == "random") return nlohmann::json{{"type", "random"}};
  if (strategy == "fallback") return nlohmann::json{{"type", "leastPing"}};
  if (strategy == "leastLoad") return nlohmann::json{{"type", "leastLoad"}, {"settings", {{"expected", 1}}}};
  if (strategy == "roundRobin") return nlohmann::json{{"type", "roundRobin"}};
  return std::nullopt;
}

// The place of the node an ID selects: the last node with it, when that one
// has a tag and its outbound is in the file.
std::optional<uint32_t> usableMember(const IdIndex& ids, const std::vector<ProxyNode>& nodes,
                                     const XrayNodeOutbounds& outbounds, int32_t id) {
  // Only the last node with the ID is judged; if it is unusable, an earlier one with the same ID
  // does not step in.
  auto place = ids.last(id);
  if (!place) return std::nullopt;
  const std::string& tag = nodes[*place].outboundTag;
  if (tag.empty() || !outbounds.has(tag)) return std::nullopt;
  return place;
}

}  // namespace

// memberCount looks IDs up in ids_, so the index must be built before the body runs. Groups below
// two members set neither flag, so a probed strategy on a one-member group does not call for an
// observatory.
XrayBalancerSet::XrayBalancerSet(const std::vector<NodeGroup>& nodeGroups, const std::vector<ProxyNode>& nodes,
                                 const XrayNodeOutbounds& outbounds)
    : nodeGroups_(nodeGroups), nodes_(nodes), outbounds_(outbounds), ids_(nodes, allNodePlaces(nodes)) {
  counts_.reserve(nodeGroups_.size());
  for (const auto& group : nodeGroups_) {
    counts_.push_back(memberCount(group));
    if (counts_.back() < 2) continue;
    any_ = true;
    observed_ = observed_ || probedStrategy(group.strategy);
  }
}

template <class F>
void XrayBalancerSet::forEachMember(const NodeGroup& group, F&& f) const {
  // A disabled group yields no members, so its count is 0 and the checks for two members drop it
  // without looking at the flag again.
  if (!group.enabled) return;
  for (int32_t id : group.nodeIds) {
    if (auto place = usableMember(ids_, nodes_, outbounds_, id)) f(*place);
  }
}

size_t XrayBalancerSet::memberCount(const NodeGroup& group) const {
  size_t n = 0;
  forEachMember(group, [&](uint32_t) { ++n; });
  return n;
}

void XrayBalancerSet::writeBalancers(jsonf::TextWriter& w) const {
  w.beginArray();
  for (size_t g = 0; g < nodeGroups_.size(); ++g) {
    const NodeGroup& group = nodeGroups_[g];
    if (counts_[g] < 2) continue;
    w.beginObject();
    w.key("selector");
    w.beginArray();
    forEachMember(group, [&](uint32_t place) { w.string(xrayEngineTag(nodes_[place].outboundTag)); });
    w.endArray();
    if (auto strategy = strategyOf(group.strategy)) {
      w.key("strategy");
      w.value(*strategy);
    }
    w.key("tag");
    w.string(balancerTag(group.id));
    w.endObject();
  }
  w.endArray();
}

void XrayBalancerSet::writeObservatory(jsonf::TextWriter& w) const {
  // One subject per engine tag: the first of a tag's nodes stands for all.
  const TagIndex tags(nodes_, allNodePlaces(nodes_));
  // Marks are kept by the place of a tag's first node, so members shared by several groups, or
  // listed twice in one, are written once without collecting the names.
  std::vector<bool> seen(tags.size());
  w.beginObject();
  w.key("probeInterval");
  w.string("5m");
  w.key("probeURL");
  w.string(kProbeURL);
  w.key("subjectSelector");
  w.beginArray();
  for (size_t g = 0; g < nodeGroups_.size(); ++g) {
    const NodeGroup& group = nodeGroups_[g];
    if (!probedStrategy(group.strategy) || counts_[g] < 2) continue;
    forEachMember(group, [&](uint32_t place) {
      const std::string& tag = nodes_[place].outboundTag;
      // The tag comes from a node of the same list the index was built on, so the lookup finds a
      // place.
      const size_t first = *tags.first(tag);
      if (seen[first]) return;
      seen[first] = true;
      w.string(xrayEngineTag(tag));
    });
  }
  w.endArray();
  w.endObject();
}

XrayBalancers buildBalancers(const std::vector<NodeGroup>& nodeGroups, const std::vector<ProxyNode>& nodes,
                             const XrayNodeOutbounds& outbounds) {
  const XrayBalancerSet set(nodeGroups, nodes, outbounds);
  XrayBalancers out;
  jsonf::TextWriter list;
  set.writeBalancers(list);
  // The values are parsed back from the written text, so they cannot drift from what the file
  // gets.
  for (auto& b : nlohmann::json::parse(list.take())) out.balancers.push_back(std::move(b));
  if (set.observed()) {
    jsonf::TextWriter observatory;
    set.writeObservatory(observatory);
    out.observatory = nlohmann::json::parse(observatory.take());
  }
  return out;
}

NodeGroupExits::NodeGroupExits(const std::vector<NodeGroup>& nodeGroups, const std::vector<ProxyNode>& nodes,
                               const XrayNodeOutbounds& outbounds) {
  if (nodeGroups.empty()) return;
  const IdIndex ids(nodes, allNodePlaces(nodes));
  for (const auto& group : nodeGroups) {
    if (exits_.contains(group.id)) continue;  // the first group with an ID is the one rules mean
    // Repeated IDs count again here just as in XrayBalancerSet, so a balancer is named only where
    // that class writes one for the group: node IDs 5, 5 with node 5 usable count as two in both.
    Entry entry;
    size_t members = 0;
    std::optional<uint32_t> only;
    if (group.enabled) {
      for (int32_t id : group.nodeIds) {
        if (auto place = usableMember(ids, nodes, outbounds, id)) {
          // Remembers the first usable place only; it is read below just when no second member
          // turned up.
          if (members++ == 0) only = place;
        }
      }
    }
    if (members >= 2) {
      entry.exit = RuleTarget{"balancerTag", balancerTag(group.id)};
    } else if (members == 1) {
      entry.exit = RuleTarget{"outboundTag", xrayEngineTag(nodes[*only].outboundTag)};
    } else {
      // Tells a group whose members all dropped out from one that is disabled or was empty from
      // the start; none of these has an exit.
      entry.lostAll = group.enabled && !group.nodeIds.empty();
    }
    exits_.emplace(group.id, std::move(entry));
  }
}

// An unknown group and a known one without an exit give the same answer; lostAllMembers tells the
// caller when lost members are the reason.
std::optional<RuleTarget> NodeGroupExits::exitFor(int32_t nodeGroupId) const {
  if (nodeGroupId <= 0) return std::nullopt;
  auto it = exits_.find(nodeGroupId);
  return it == exits_.end() ? std::nullopt : it->second.exit;
}

bool NodeGroupExits::lostAllMembers(int32_t nodeGroupId) const {
  if (nodeGroupId <= 0) return false;
  auto it = exits_.find(nodeGroupId);
  return it != exits_.end() && it->second.lostAll;
}

}  // namespace korb
