// Which nodes the engine file can really send traffic through, the names it
// gives them, and where traffic goes when the exit a group asked for is not
// there. A rule naming an outbound the file lacks makes the engine fall back
// to its first outbound, which may be "direct": no rule may do that.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/policy/exit_names.h"
#include "core/store/records.h"

namespace korb {

// The target of a routing rule: key "outboundTag" or "balancerTag".
struct RuleTarget {
  std::string key;
  std::string value;
  bool operator==(const RuleTarget&) const = default;
};

// The engine file's name for a stored node tag. Balancer selectors and the
// observatory match outbound tags by prefix, so "proxy-1" would also pick
// "proxy-10" and "proxy-100": in the file every node tag stands in brackets,
// with "\" and "]" escaped, and no such name is a prefix of another.
std::string xrayEngineTag(std::string_view storedTag);

// The node outbounds of one file, by stored tag, and why the others are
// missing.
class XrayNodeOutbounds : public NodeExitNames {
 public:
  using NodeExitNames::NodeExitNames;
  // The engine name of a written node's outbound; none for any other tag.
  std::optional<std::string> engineTag(const std::string& storedTag) const;
  // What a rule names for an exit a group or the LAN HTTP proxy stores: the
  // fixed outbounds "direct" and "block" as they are (a user may send a
  // group direct), else the node's engine name; none when the file lacks it.
  std::optional<std::string> ruleTag(const std::string& exitTag) const;
};

// Where traffic meant for the proxy goes when nothing more specific is named.
struct DefaultExit {
  RuleTarget target;  // a written node's outbound, or "block"
  std::string shown;  // the stored tag, or the block outbound as the log names it
};

// The text the log uses for the block outbound as a replacement exit.
inline constexpr const char* kBlockShown = "block（阻断）";

// The default node when its outbound is written, else the first enabled used
// node whose outbound is written, else "block": with no node left, traffic
// meant for a proxy is refused, never sent direct. The preference among
// used nodes is the default node, then the first enabled one.
DefaultExit chooseDefaultExit(const std::vector<ProxyNode>& used, const XrayNodeOutbounds& outbounds, LostExits& lost);
// The same for the used nodes at places of nodes.
DefaultExit chooseDefaultExit(const std::vector<ProxyNode>& nodes, const NodePlaces& used,
                              const XrayNodeOutbounds& outbounds, LostExits& lost);

}  // namespace korb
