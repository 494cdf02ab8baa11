// The engine has one DNS section for the whole LAN while every device group
// may follow its own policy. These functions reduce the groups' policies to
// what the DNS side needs; both engine adapters call dnsPolicyScope once per
// configuration build.
#pragma once

#include <vector>

#include "core/policy/policy_map.h"
#include "core/store/records.h"

namespace korb {

struct DnsPolicyScope {
  // The policies whose DNS rules count, in group order, the global policy
  // last when no all-devices group claims everything. Entries point into the
  // arguments of dnsPolicyScope and may repeat; an absent global policy is a
  // null entry.
  std::vector<const Policy*> policies;
  // The groups whose exits may carry proxied DNS queries, in stored order.
  std::vector<const DeviceGroup*> groups;
  bool allPublic = false;  // every public destination goes through the proxy
  bool unmatched = false;  // traffic no rule matches goes through the proxy
};

// global may be null. The result points into groups, policies and *global,
// which must outlive it.
DnsPolicyScope dnsPolicyScope(const Policy* global, const std::vector<DeviceGroup>& groups, const PolicyMap& policies);

bool policyProxiesAllPublicTraffic(const Policy* policy);
bool policyProxiesUnmatchedTraffic(const Policy* policy);

// A geosite/geoip rule about "private" and nothing else.
bool privateDNSRule(const PolicyRule& rule);

// A "match" rule over all of TCP and UDP and every port.
bool catchAllRule(const PolicyRule& rule);

// Enabled, and either for all devices or with at least one member.
bool activeDeviceGroup(const DeviceGroup& group);

}  // namespace korb
