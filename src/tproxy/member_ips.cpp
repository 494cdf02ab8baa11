#include "tproxy/member_ips.h"

#include <algorithm>
#include <cctype>

#include "core/store/store.h"
#include "core/system/logger.h"

namespace korb {

namespace {

std::string lowerMAC(std::string mac) {
  std::transform(mac.begin(), mac.end(), mac.begin(), [](unsigned char c) { return std::tolower(c); });
  return mac;
}

const std::string* currentIP(const LANDevices& devices, const DeviceGroupMember& m) {
  if (m.mac.empty()) return nullptr;
  auto it = devices.find(lowerMAC(m.mac));
  if (it == devices.end() || it->second.empty() || it->second == m.ip) return nullptr;
  return &it->second;
}

}  // namespace

LANDevices readLANDevices() { return {}; }

bool applyLANDeviceIPs(Store& store, const LANDevices& devices) {
  bool changed = false;
  for (const auto& group : store.GetGroups()) {
    bool moved = false;
    for (const auto& m : group.members) {
      if (const std::string* ip = currentIP(devices, m)) {
        KLOG("[IP刷新] %s (%s): %s → %s", m.deviceName, m.mac, m.ip, *ip);
        moved = true;
      }
    }
    if (!moved) continue;
    store.UpdateGroup(group.id, [&](DeviceGroup& g) {
      for (auto& m : g.members) {
        if (const std::string* ip = currentIP(devices, m)) m.ip = *ip;
      }
    });
    changed = true;
  }
  if (changed) {
    if (auto saved = store.Save(); !saved) KLOG("[IP刷新] 保存失败: %v", saved.error());
  }
  return changed;
}

bool UpdateGroupMemberIPs(Store& store) { return applyLANDeviceIPs(store, readLANDevices()); }

}  // namespace korb
