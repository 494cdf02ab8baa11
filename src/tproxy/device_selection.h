// Which LAN sources the firewall sends into the engine: the enabled device
// groups become one selector per group (its MACs, else its addresses), or
// the global selection of every source.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/store/member_values.h"
#include "core/store/records.h"

namespace korb {

// The sources of one device group. When macs is not empty the group is
// selected by them alone; ips (IPv4 and IPv6 mixed, in member order) count
// only for a group without MACs.
struct GroupItem {
  std::vector<std::string> macs;
  std::vector<std::string> ips;
  bool operator==(const GroupItem&) const = default;
};

struct GroupSelection {
  bool allDevices = false;
  bool hasItems = false;
  std::vector<GroupItem> items;

  // Every source address is selected.
  bool global() const { return allDevices || items.empty(); }
};

// The selection of the enabled groups, in the given order. A group with an
// "all devices" flag selects every source; a group whose members carry MACs
// or addresses gives one item, even when every value was ill-formed and left
// out (logged), so such a group selects nothing instead of everything.
GroupSelection parseGroups(const std::vector<DeviceGroup>& groups);

}  // namespace korb
