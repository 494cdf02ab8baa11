// Exits of the mihomo file: the proxy groups built from node groups, and
// where a device group, the LAN HTTP proxy and the proxied DNS servers send
// their traffic. mihomo refuses a whole file that names a proxy it does not
// define, so every exit named here is a proxy the file holds, a group
// built from such proxies, or one of the engine's own targets; an exit that
// is not there is replaced and the replacement noted.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/policy/exit_names.h"
#include "core/policy/node_places.h"
#include "core/store/records.h"

namespace korb::mihomo {

// The page the groups' health checks fetch; it answers 204 with no body.
inline constexpr const char* kHealthCheckURL = "http://www.gstatic.com/generate_204";

// The node tags whose proxy entry the file holds.
class ProxyNames : public NodeExitNames {
 public:
  using NodeExitNames::NodeExitNames;
  // The target a stored exit tag names in the file: a written node's tag,
  // the engine's own "DIRECT" and "REJECT" (also under the names "direct"
  // and "block" that the Xray side stores for them); none for a tag the file
  // lacks.
  std::optional<std::string> target(const std::string& exitTag) const;
};

// Node ID to engine tag for the nodes in use whose entry the file holds
// (the first such node where IDs repeat), found through an index of their
// places. nodes must outlive it.
class NodeEntryTags {
 public:
  NodeEntryTags(const std::vector<ProxyNode>& nodes, const NodePlaces& used, const ProxyNames& names);
  const std::string* find(int32_t id) const;

 private:
  static NodePlaces withEntry(const std::vector<ProxyNode>& nodes, const NodePlaces& used, const ProxyNames& names);

  const std::vector<ProxyNode>& nodes_;
  IdIndex index_;
};
// The same for a list of the nodes in use.
NodeEntryTags nodeTagMap(const std::vector<ProxyNode>& used, const ProxyNames& names);

// The members of a node group: the tags of its node IDs, in order, skipping
// IDs without an entry; an ID listed twice gives its tag twice.
std::vector<std::string> nodeGroupMembers(const NodeGroup& group, const NodeEntryTags& tags);

// The "proxy-groups" entry of an enabled node group with two or more
// members; none for any other.
std::optional<nlohmann::json> proxyGroupEntry(const NodeGroup& group, const NodeEntryTags& tags);
// Every such entry, in node-group order.
nlohmann::json buildProxyGroups(const std::vector<NodeGroup>& nodeGroups, const NodeEntryTags& tags);

// Node-group ID to its target: "group-<id>" with two or more members, the
// one member's tag with one; enabled groups with a target only.
std::map<int32_t, std::string> clashNodeGroupTargets(const std::vector<NodeGroup>& nodeGroups,
                                                     const NodeEntryTags& tags);

// Where traffic meant for the proxy goes when nothing more specific is named.
struct DefaultTarget {
  std::string target;  // a written node's tag, or "REJECT"
  bool node = false;   // target is a node
};

// The default node when its entry is written, else the first enabled node
// in use whose entry is written, else "REJECT": with no node left, traffic
// meant for a proxy is refused, never sent direct.
DefaultTarget chooseDefaultTarget(const std::vector<ProxyNode>& used, const ProxyNames& names, LostExits& lost);
// The same for the nodes in use at places of nodes.
DefaultTarget chooseDefaultTarget(const std::vector<ProxyNode>& nodes, const NodePlaces& used, const ProxyNames& names,
                                  LostExits& lost);

// Exit resolution over one file's names and groups. References must outlive
// it; notes about replaced exits go to lost.
class ExitTargets {
 public:
  ExitTargets(const std::vector<NodeGroup>& nodeGroups, const std::vector<ProxyNode>& used, const ProxyNames& names,
              LostExits& lost);
  // The nodes in use at places of nodes.
  ExitTargets(const std::vector<NodeGroup>& nodeGroups, const std::vector<ProxyNode>& nodes, const NodePlaces& used,
              const ProxyNames& names, LostExits& lost);

  const DefaultTarget& defaultTarget() const { return default_; }
  // The target of a node group; none when it has none.
  std::optional<std::string> nodeGroupTarget(int32_t nodeGroupId) const;
  // The rules' target of a device group: its node group's target, else its
  // own exit, else the default target.
  std::string forGroup(const DeviceGroup& group) const;
  // The target of the LAN HTTP proxy's listeners; its notes go to notes
  // when given.
  std::string forLanProxy(const HttpProxy* proxy, LostExits* notes = nullptr) const;
  // The target of the proxied DNS servers, from the groups whose DNS goes
  // through the proxy: an all-devices group's exit first, then the first
  // group's that has one, else the default target ("DIRECT" when no node
  // is usable: the DNS section decides itself whether that may stand).
  std::string forDNS(const std::vector<const DeviceGroup*>& scopeGroups) const;

 private:
  std::optional<std::string> groupOwnTarget(const DeviceGroup& group) const;
  std::string whyNodeGroupMissing(int32_t nodeGroupId) const;

  const std::vector<NodeGroup>& nodeGroups_;
  const ProxyNames& names_;
  LostExits& lost_;
  std::map<int32_t, std::string> nodeGroupTargets_;
  DefaultTarget default_;
};

}  // namespace korb::mihomo
