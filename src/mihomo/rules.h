// The "rules" list of the mihomo file: the engine takes the first rule that
// matches, so the order here is the routing priority. First the private
// networks and the nodes' own servers go direct, then each enabled device
// group's policy limited to the group's addresses and a catch-all to its
// exit, then the global policy, then a final catch-all.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/policy/policy_map.h"
#include "core/policy/server_domains.h"
#include "core/store/records.h"
#include "mihomo/mihomo_rule_values.h"
#include "mihomo/proxy_groups.h"

namespace korb::mihomo {

struct RuleInputs {
  const Policy* globalPolicy;  // null when there is none
  const std::vector<DeviceGroup>& groups;
  const PolicyMap& policies;
  const ExitTargets& targets;
  const ServerDomains& serverDomains;
  // The listeners other hosts reach and name their destinations through,
  // the ranges that lead to the router itself, and where such a listener's
  // traffic goes (empty: the rules decide). A listener named here carries
  // no exit of its own; its rules come first.
  std::vector<std::string> relayGuardedListeners = {};
  std::vector<std::string> relayRefusedRanges = {};
  std::string guardedListenerTarget = {};
};

// Hands each rule to emit, in order, as it is made: one per server name
// and per device-group member run into the thousands.
void writeRules(const RuleInputs& in, SkippedValues& skipped, const std::function<void(const std::string&)>& emit);
// The same rules as a list.
std::vector<std::string> buildRules(const RuleInputs& in, SkippedValues& skipped);

// The group's source networks: none for an all-devices group, else each
// member's address (trimmed) as a network: "/32" or "/128" added to a bare
// address. A member without an address is skipped; an ill-formed one too,
// with a note naming the group.
std::vector<std::string> clashSourceCIDRs(const DeviceGroup& group, SkippedValues& skipped);

// The rule texts of one policy rule for the target and sources. owner names
// the policy in notes about left-out values.
std::vector<std::string> buildClashRulesForPolicy(const PolicyRule& rule, const std::string& target,
                                                  const std::vector<std::string>& sources, std::string_view owner,
                                                  SkippedValues& skipped);

// One condition per usable item of the match value; none for a rule type
// mihomo rules do not express.
std::vector<std::string> clashMatchExpressions(std::string_view ruleType, std::string_view matchValue,
                                               std::string_view owner, SkippedValues& skipped);

// "domain:", "full:", "keyword:", "regexp:" and "*." select the kind of
// domain match; anything else is a suffix match. None for a payload that
// cannot stand in a rule.
std::optional<std::string> clashDomainExpr(std::string_view value);
std::string clashIPExpr(std::string_view value);

// The conditions joined with AND (empty ones dropped); one condition stands
// alone, none gives "MATCH".
std::string buildClashLogicalRule(const std::vector<std::string>& conditions, const std::string& target);

// Chinese domains and addresses direct: for every source, or for everyone.
void appendMihomoDomesticFallbackRules(std::vector<std::string>& rules, const std::vector<std::string>& sources);

}  // namespace korb::mihomo
