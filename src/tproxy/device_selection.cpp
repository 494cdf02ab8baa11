#include "tproxy/device_selection.h"

#include "base/net_addr.h"
#include "base/strings.h"
#include "core/system/logger.h"

namespace korb {

namespace {

bool hasSpace(std::string_view text) {
  for (char c : text) {
    if (isASCIISpace(c)) return true;
  }
  return false;
}

}  // namespace

bool isMemberMAC(std::string_view text) {
  if (text.size() != 17) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i % 3 == 2 ? text[i] != ':' : !isHexDigit(text[i])) return false;
  }
  return true;
}

bool isMemberIP(std::string_view text) {
  // The value goes into rules exactly as stored, so surrounding blanks make
  // it ill-formed rather than being trimmed away.
  return !text.empty() && !hasSpace(text) && isIPOrCIDR(text);
}

GroupSelection parseGroups(const std::vector<DeviceGroup>& groups) {
  GroupSelection sel;
  for (const auto& g : groups) {
    if (!g.enabled) continue;
    if (g.allDevices) {
      sel.allDevices = true;
      continue;
    }
    GroupItem item;
    bool selecting = false;
    for (const auto& m : g.members) {
      if (!m.mac.empty()) {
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
