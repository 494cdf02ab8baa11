// The per-group policy map: the policy each device group follows, looked up
// by the group's policy_id (positive: a built-in policy, negative: the custom
// policy with the opposite ID, 0: the global policy).
#pragma once

#include <cstdint>
#include <map>

#include "core/store/records.h"

namespace korb {

using PolicyMap = std::map<int32_t, Policy>;

// The key the global policy is entered under. A custom policy carries its own
// positive ID, the very numbers that name the built-in policies, so a custom
// global policy goes under the key a group uses for that custom policy (the
// negated ID): a group that names built-in policy 2 must never be handed
// custom policy 2 instead.
int32_t globalPolicyKey(const Policy& global, bool isCustom);

// The policy a group follows: the map's entry for a non-zero policy_id, else
// the global policy (which may be absent, giving null). The result points into
// the arguments.
const Policy* policyForGroup(const DeviceGroup& group, const Policy* global, const PolicyMap& policies);

}  // namespace korb
