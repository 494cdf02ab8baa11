/*
 * Copies the enabled nodes, groups and node groups out of the store, then uses the copied groups
 * to pick the subscription sources and custom policies that go with them. The groups must
 * therefore be filled before either of those two loops runs.
 */
#include "core/app/apply_snapshot.h"

#include <algorithm>

#include "core/store/record_list.h"
#include "core/store/store.h"

namespace korb {

namespace {

template <class T>
std::vector<T> enabledOf(const std::vector<T>& list) {
  std::vector<T> out;
  out.reserve(static_cast<size_t>(std::count_if(list.begin(), list.end(), [](const T& r) { return r.enabled; })));
  for (const T& r : list) {
    if (r.enabled) out.push_back(r);
  }
  return out;
}

bool named(const std::vector<DeviceGroup>& groups, int32_t DeviceGroup::*field, int32_t id) {
  return std::any_of(groups.begin(), groups.end(), [&](const DeviceGroup& g) { return g.*field == id; });
}

}  // namespace

const CustomPolicy* ApplySnapshot::customPolicy(int32_t id) const { return findByID(customPolicies, id); }

ApplySnapshot takeApplySnapshot(const Store& store) {
  return store.Read([](const StoreData& d) {
    ApplySnapshot s;
    s.nodes = enabledOf<ProxyNode>(d.nodes);
    s.groups = enabledOf<DeviceGroup>(d.groups);
    s.nodeGroups = enabledOf<NodeGroup>(d.nodeGroups);
    for (const SubSource& src : d.subSources) {
      // A group's subSourceId of 0 means no source, so a source with ID 0 would match every such
      // group.
      if (src.id > 0 && named(s.groups, &DeviceGroup::subSourceId, src.id)) s.sources.push_back(src);
    }
    // Disabled records count too: with node 3 enabled and node 9 disabled, the floor is at least
    // 9.
    for (const ProxyNode& n : d.nodes) s.idFloor.nodeId = std::max(s.idFloor.nodeId, n.id);
    for (const NodeGroup& g : d.nodeGroups) s.idFloor.nodeGroupId = std::max(s.idFloor.nodeGroupId, g.id);
    s.useCustomPolicy = d.useCustomPolicy;
    s.activeCustomPolicyId = d.activeCustomPolicyId;
    for (const CustomPolicy& p : d.customPolicies) {
      // The active ID counts only while useCustomPolicy is on; policy 4 is still copied when an
      // enabled group has policyId -4.
      const bool active = d.useCustomPolicy && p.id == d.activeCustomPolicyId;
      // Groups name a custom policy by its ID negated.
      if (active || named(s.groups, &DeviceGroup::policyId, -p.id)) s.customPolicies.push_back(p);
    }
    s.httpProxy = d.httpProxy;
    return s;
  });
}

}  // namespace korb
