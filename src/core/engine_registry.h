// The engines the service can drive, as one constant table. The order is the
// order of preference when both are installed.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korb {

struct EngineDescriptor {
  std::string ID;
  std::string Name;
  std::vector<std::string> Aliases;
  std::vector<std::string> BinPaths;  // fixed candidates, before rebasing under the root
};

std::span<const EngineDescriptor> engineDescriptors();

// Trims blanks, ignores letter case; null for an unregistered name.
const EngineDescriptor* lookupEngineDescriptor(std::string_view name);

// The identifier a name stands for; "xray" for anything unregistered.
std::string normalizeEngineID(std::string_view name);
// Display name of a name or identifier; "Xray" for anything unregistered.
std::string engineDisplayName(std::string_view name);

}  // namespace korb
