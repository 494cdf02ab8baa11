/*
 * Sorts the members of each enabled group into MACs and addresses, dropping and logging the
 * ill-formed ones.
 */
#include "tproxy/device_selection.h"

#include "core/system/logger.h"

namespace korb {

GroupSelection parseGroups(const std::vector<DeviceGroup>& groups) {
  GroupSelection sel;
  for (const auto& g : groups) {
    if (!g.enabled) continue;
    if (g.allDevices) {
      // Adds no item, but the loop goes on, so other groups still give theirs.
      sel.allDevices = true;
      continue;
    }
    GroupItem item;
    bool selecting = false;
    for (const auto& m : g.members) {
      if (!m.mac.empty()) {
        // Set before the value is checked: a group with only bad values then adds an empty item,
        // which keeps items non-empty and global() false.
        selecting = true;
        if (isMemberMAC(m.mac)) {
          item.macs.push_back(m.mac);
        } else {
          KLOG("[Proxy] 设备组「%s」的成员 MAC 无效，已忽略: %q", g.name, m.mac);
        }
      }
      if (!m.ip.empty()) {
        selecting = true;
        if (isMemberIP(m.ip)) {
          item.ips.push_back(m.ip);
        } else {
          KLOG("[Proxy] 设备组「%s」的成员 IP 无效，已忽略: %q", g.name, m.ip);
        }
      }
    }
    if (!selecting) continue;
    sel.items.push_back(std::move(item));
    sel.hasItems = true;
  }
  return sel;
}

}  // namespace korb
