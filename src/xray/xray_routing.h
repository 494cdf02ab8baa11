// The ordered routing rules of the Xray configuration: the service's own
// plumbing first, then the LAN HTTP proxy, the device groups in priority
// order, the global policy and the domestic rules.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.h"
#include "core/policy/dns_policy.h"
#include "core/policy/policy_map.h"
#include "core/policy/server_domains.h"
#include "core/store/records.h"
#include "xray/xray_balancers.h"
#include "xray/xray_exits.h"

namespace korb {

// The exits rules may name in one build: node groups' balancers, the
// outbounds the file holds, and the default exit for whatever asked for a
// node the file lacks. Replacements are noted in lost, when given.
struct XrayExitResolver {
  const NodeGroupExits& nodeGroups;
  const XrayNodeOutbounds& outbounds;
  const DefaultExit& defaultExit;
  LostExits* lost = nullptr;

  // A device group's exit: its node group's, else its own node's, else the
  // default exit.
  RuleTarget forGroup(const DeviceGroup& group) const;
  // What the group itself names and the file holds (its node group's exit,
  // else its own node's, with blanks trimmed), without the default exit.
  std::optional<RuleTarget> ownExit(const DeviceGroup& group) const;
  // The LAN HTTP proxy's exit: its node group's (none when that is not
  // there), else its own node's, else the default exit.
  std::optional<RuleTarget> forLanProxy(const HttpProxy& proxy) const;
};

struct XrayRoutingInputs {
  const std::vector<DeviceGroup>& groups;
  const PolicyMap& policies;
  const Policy* globalPolicy;  // null when there is none
  const XrayExitResolver& exits;
  const ServerDomains& serverDomains;
  const DnsPolicyScope& scope;
  const std::vector<std::string>& systemDNS;
  // The rule of the LAN HTTP proxy, when it has one.
  const std::optional<nlohmann::json>& httpProxyRule;
  // Inbounds other hosts reach and name their destinations through, and
  // the ranges that lead to the router itself; both empty when there are
  // none. Such an inbound never relays a client to the router.
  std::vector<std::string> relayGuardedInbounds = {};
  std::vector<std::string> relayRefusedRanges = {};
  // Whether what no rule matches leaves through "direct" (the file's first
  // outbound); a guarded inbound's share of it then takes its own exit.
  bool unmatchedLeavesDirect = false;
};

// The marked direct exit of the inbounds other hosts reach: wherever a rule
// sends such an inbound's client direct, it leaves through this outbound,
// whose mark the firewall refuses toward the router itself.
inline constexpr const char* kLanDirectTag = "lan-direct";

// The rule that takes the guarded inbounds' share of a rule whose target is
// "direct" to kLanDirectTag, to stand just before it; none for any other
// rule, and for one limited to inbounds none of which is guarded.
std::optional<nlohmann::json> guardedDirectTwin(const nlohmann::json& rule, const std::vector<std::string>& guarded);

// A server's name as Xray matches it exactly ("full:" and the name): a
// plain entry would match any domain that holds the text.
std::string exactDomain(std::string_view name);

// {"inboundTag": tags, target}: the LAN HTTP proxy's exit, its node group's
// balancer (or only usable member), or nothing when the proxy is off, shares
// the global exit ("auto" or empty) or names a node group that is not there.
std::optional<nlohmann::json> httpProxyRule(const HttpProxy* proxy, const std::vector<std::string>& inboundTags,
                                            const XrayExitResolver& exits);

// The rules of one device group; none for a disabled group or one whose
// members have no IP.
std::vector<nlohmann::json> deviceGroupRules(const DeviceGroup& group, const Policy* policy,
                                             const XrayExitResolver& exits);

// Writes {"domainStrategy", "rules"}, and "balancers" through
// writeBalancers when it is given (there are some).
void writeRoutingSection(jsonf::TextWriter& w, const XrayRoutingInputs& in,
                         const std::function<void(jsonf::TextWriter&)>& writeBalancers);
// The same object as a value.
nlohmann::json buildRoutingSection(const XrayRoutingInputs& in, std::vector<nlohmann::json> balancers);

}  // namespace korb
