// The four routing policies that need no configuration: smart split, global
// proxy, proxy for blocked sites only, global direct.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/store/records.h"

namespace korb {

inline constexpr int32_t kBuiltInPolicyCount = 4;

// The four policies in ID order, built afresh at every call so callers may
// change what they get.
std::vector<Policy> BuiltInPolicies();

// A new copy of the built-in policy with this ID; nothing for any other ID.
std::optional<Policy> BuiltInPolicy(int32_t id);

}  // namespace korb
