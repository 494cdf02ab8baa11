#include "tproxy_test_env.h"

#include <sstream>

#include "tproxy/lan_network.h"

namespace korb::testing {

TransparentProxy::LANInterfaces lanInterfacesOf(const NetNamespace& ns) {
  return [&ns] {
    auto text = ns.inside([] {
      std::string out;
      for (const auto& i : detectLANInterfaces()) out += i + "\n";
      return out;
    });
    std::vector<std::string> out;
    if (!text) {
      ADD_FAILURE() << text.error().message();
      return out;
    }
    std::istringstream in(*text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  };
}

FirewallRouter::FirewallRouter(const std::string& toolDir) {
  if (!ns.ok()) return;
  if (!ns.ip({"link", "add", "br-lan", "type", "bridge"}) || !ns.ip({"link", "set", "br-lan", "up"})) return;
  runner = std::make_shared<NetnsRunner>(ns.name(), toolDir);
  proxy =
      std::make_unique<TransparentProxy>(cfg, std::make_shared<Env>(runner, nullptr, root.path()), lanInterfacesOf(ns));
  root.write("/tmp/.keep", "");
}

int FirewallRouter::markRules(bool ipv6) const {
  std::string out = ipv6 ? run({"ip", "-6", "rule", "list"}) : run({"ip", "rule", "list"});
  int n = 0;
  for (size_t at = out.find("fwmark 0x1"); at != std::string::npos; at = out.find("fwmark 0x1", at + 1)) ++n;
  return n;
}

std::string FirewallRouter::localRoutes(bool ipv6) const {
  return ipv6 ? run({"ip", "-6", "route", "show", "table", "106"}) : run({"ip", "route", "show", "table", "100"});
}

DeviceGroup deviceGroup(const std::string& name, std::vector<DeviceGroupMember> members, bool enabled,
                        bool allDevices) {
  DeviceGroup g;
  g.name = name;
  g.enabled = enabled;
  g.allDevices = allDevices;
  g.members = std::move(members);
  return g;
}

}  // namespace korb::testing
