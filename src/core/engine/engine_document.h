// What one start hands an engine's configuration builder, and the document
// the builder gives back. Both engines build from the same records; only the
// document's layout is their own.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/kernel.h"
#include "core/store/records.h"

namespace korb {

// The references must outlive the call.
struct EngineConfigInputs {
  const std::vector<ProxyNode>& nodes;     // enabled nodes and subscriptions' runtime nodes
  const Policy* globalPolicy;              // null when there is none
  const std::vector<DeviceGroup>& groups;  // in priority order
  const PolicyMap& policies;               // looked up with a group's policy_id
  const std::vector<NodeGroup>& nodeGroups;
  const std::optional<HttpProxy>& httpProxy;  // the LAN HTTP proxy, none when off
};

struct EngineDocument {
  nlohmann::json tree;
  int usedNodes = 0;                   // nodes the document was built for
  std::vector<std::string> lostExits;  // exits that had to be replaced, as logged
};

}  // namespace korb
