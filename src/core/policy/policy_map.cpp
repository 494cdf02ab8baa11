/*
 * Picks the policy of a device group; an ID the map lacks falls back to the global policy just as
 * 0 does.
 */
#include "core/policy/policy_map.h"

namespace korb {

int32_t globalPolicyKey(const Policy& global, bool isCustom) { return isCustom ? -global.id : global.id; }

const Policy* policyForGroup(const DeviceGroup& group, const Policy* global, const PolicyMap& policies) {
  if (group.policyId != 0) {
    if (auto it = policies.find(group.policyId); it != policies.end()) return &it->second;
  }
  return global;
}

}  // namespace korb
