#include "tproxy/member_ips.h"

#include "base/strings.h"
#include "core/store/store.h"
#include "core/system/logger.h"
#include "tproxy/openwrt_lan_devices.h"

namespace korb {

MACToIP ResolveMAC2IP(const Env& env) {
  MACToIP out;
  for (auto& d : getOpenWrtLANDevices(env)) {
    if (!d.mac.empty()) out.emplace(std::move(d.mac), std::move(d.ip));
  }
  return out;
}

std::vector<MemberIPChange> memberIPChanges(const DeviceGroup& group, const MACToIP& devices) {
  std::vector<MemberIPChange> out;
  for (const auto& m : group.members) {
    if (m.mac.empty()) continue;
    // Only the letter case of a stored MAC is forgiven; the member picker
    // stores the normalised form.
    auto it = devices.find(asciiLower(m.mac));
    if (it == devices.end() || it->second == m.ip) continue;
    out.push_back({m.deviceName, m.mac, m.ip, it->second});
  }
  return out;
}

void applyMemberIPChanges(DeviceGroup& stored, const std::vector<MemberIPChange>& changes) {
  for (const auto& c : changes) {
    for (auto& m : stored.members) {
      if (m.mac == c.mac && m.ip == c.oldIP) m.ip = c.newIP;
    }
  }
}

bool refreshGroupMemberIPs(Store& store, const MACToIP& devices) {
  if (devices.empty()) return false;
  bool changed = false;
  for (const auto& group : store.GetGroups()) {
    auto changes = memberIPChanges(group, devices);
    if (changes.empty()) continue;
    for (const auto& c : changes) KLOG("[IP刷新] %s (%s): %s → %s", c.deviceName, c.mac, c.oldIP, c.newIP);
    // An edit made through the API since GetGroups stays: the write-back
    // touches only members that still look as they did.
    store.editUnsaved(Store::Unsaved::keptOnFailure, [&](StoreEdit& e) {
      e.UpdateGroup(group.id, [&](DeviceGroup& g) { applyMemberIPChanges(g, changes); });
    });
    changed = true;
  }
  if (changed) {
    if (auto saved = store.Save(); !saved) KLOG("[IP刷新] 保存失败: %v", saved.error());
  }
  return changed;
}

bool UpdateGroupMemberIPs(const Env& env, Store& store) { return refreshGroupMemberIPs(store, ResolveMAC2IP(env)); }

}  // namespace korb
