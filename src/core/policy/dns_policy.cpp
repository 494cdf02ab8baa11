/*
 * Condenses the policies of all active device groups and the global one into a single DNS scope.
 * Small predicates classify one rule, two policy checks scan the rules in order up to the first
 * catch-all, and dnsPolicyScope combines their answers over the groups. One group that proxies
 * everything is enough to set the flag for the whole scope.
 */
#include "core/policy/dns_policy.h"

#include <string>
#include <string_view>

#include "base/strings.h"
#include "core/links/link_helpers.h"

namespace korb {

bool catchAllRule(const PolicyRule& rule) {
  if (rule.ruleType != "match") return false;
  std::string network;
  // Dropping inner spaces lets "tcp, udp" compare equal to "tcp,udp". An empty network counts as
  // both protocols, while "tcp" alone is no catch-all.
  for (char c : trimSpace(rule.network)) {
    if (c != ' ') network += c;
  }
  if (!network.empty() && network != "tcp,udp" && network != "udp,tcp") return false;
  return trimSpace(rule.port).empty();
}

bool privateDNSRule(const PolicyRule& rule) {
  if (rule.ruleType != "geosite" && rule.ruleType != "geoip") return false;
  // Every piece counts, an empty one too: "private," is not private only.
  for (std::string_view entry : splitOn(rule.matchValue, ',')) {
    if (trimSpace(entry) != "private") return false;
  }
  return true;
}

bool policyProxiesAllPublicTraffic(const Policy* policy) {
  if (!policy) return false;
  for (const auto& rule : policy->rules) {
    // Tested before the catch-all, so a direct rule for anything but private names settles the
    // answer. Private direct followed by a proxy match gives true; a direct "cn" rule between them
    // gives false.
    if (rule.action == "direct" && !privateDNSRule(rule)) return false;
    if (catchAllRule(rule)) return rule.action == "proxy";
  }
  return false;
}

bool policyProxiesUnmatchedTraffic(const Policy* policy) {
  if (!policy) return true;
  for (const auto& rule : policy->rules) {
    if (catchAllRule(rule)) return rule.action == "proxy";
  }
  // Without a catch-all, leftover traffic counts as proxied here, whereas
  // policyProxiesAllPublicTraffic answers false in that case and for a null policy.
  return true;
}

bool activeDeviceGroup(const DeviceGroup& group) {
  return group.enabled && (group.allDevices || !group.members.empty());
}

DnsPolicyScope dnsPolicyScope(const Policy* global, const std::vector<DeviceGroup>& groups, const PolicyMap& policies) {
  DnsPolicyScope scope;
  std::vector<const DeviceGroup*> active, allPublicGroups, unmatchedGroups;
  bool claimedByAllDevices = false;
  for (const auto& group : groups) {
    if (!activeDeviceGroup(group)) continue;
    const Policy* policy = policyForGroup(group, global, policies);
    scope.policies.push_back(policy);
    active.push_back(&group);
    if (policyProxiesAllPublicTraffic(policy)) {
      allPublicGroups.push_back(&group);
      scope.allPublic = true;
    }
    if (policyProxiesUnmatchedTraffic(policy)) {
      unmatchedGroups.push_back(&group);
      scope.unmatched = true;
    }
    // An all-devices group takes every device that reaches it: nothing after
    // it, the global policy included, decides anything.
    if (group.allDevices) {
      claimedByAllDevices = true;
      break;
    }
  }
  if (!claimedByAllDevices) {
    scope.policies.push_back(global);
    if (!scope.allPublic) scope.allPublic = policyProxiesAllPublicTraffic(global);
    if (!scope.unmatched) scope.unmatched = policyProxiesUnmatchedTraffic(global);
  }
  // The strongest flag picks the list, so groups with a weaker policy are left out. When the
  // global policy alone set the flag, the chosen list is empty.
  if (scope.allPublic) {
    scope.groups = std::move(allPublicGroups);
  } else if (scope.unmatched) {
    scope.groups = std::move(unmatchedGroups);
  } else {
    scope.groups = std::move(active);
  }
  return scope;
}

}  // namespace korb
