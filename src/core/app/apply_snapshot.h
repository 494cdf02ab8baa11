// What an apply reads of the store, copied under one hold of the store's
// read lock: the engine never gets the nodes from before an edit beside the
// groups from after it, nor a group whose policy or source was deleted in
// between.
#pragma once

#include <cstdint>
#include <vector>

#include "core/app/collaborators.h"
#include "core/store/records.h"

namespace korb {

class Store;

struct ApplySnapshot {
  std::vector<ProxyNode> nodes;       // the enabled ones
  std::vector<DeviceGroup> groups;    // the enabled ones
  std::vector<NodeGroup> nodeGroups;  // the enabled ones
  // The sources the enabled groups name as their exit.
  std::vector<SubSource> sources;
  StoredIdFloor idFloor;
  bool useCustomPolicy = false;
  int32_t activeCustomPolicyId = 0;
  // The active custom policy and those the enabled groups name.
  std::vector<CustomPolicy> customPolicies;
  HttpProxy httpProxy;

  // The custom policy with the ID among those copied, or null.
  const CustomPolicy* customPolicy(int32_t id) const;
};

ApplySnapshot takeApplySnapshot(const Store& store);

}  // namespace korb
