#include "xray/xray_dns.h"

namespace korb {

RuleTarget resolveXrayDNSProxyTarget(const std::vector<const DeviceGroup*>& groups, const XrayExitResolver& exits) {
  for (const DeviceGroup* group : groups) {
    if (!activeDeviceGroup(*group) || !group->allDevices) continue;
    if (auto exit = exits.ownExit(*group)) return *exit;
  }
  for (const DeviceGroup* group : groups) {
    if (!activeDeviceGroup(*group)) continue;
    if (auto exit = exits.ownExit(*group)) return *exit;
  }
  return exits.defaultExit.target;
}

nlohmann::json buildDnsSection(const DnsPolicyScope& scope, const std::vector<std::string>& serverDomains,
                               const std::vector<std::string>& systemDNS) {
  DnsNameKeys keys = dnsNameKeys(scope, serverDomains);
  const std::vector<std::string>& direct = keys.direct;
  nlohmann::json proxied = nullptr;
  if (!scope.allPublic) proxied = keys.proxied;

  nlohmann::json servers = nlohmann::json::array();
  if (scope.unmatched || !proxied.is_null()) {
    servers.push_back({{"address", "https://8.8.8.8/dns-query"}, {"domains", proxied}});
    servers.push_back({{"address", "https://1.1.1.1/dns-query"}, {"domains", proxied}, {"finalQuery", true}});
  }
  nlohmann::json local = {{"address", systemDNS.front()}, {"domains", direct}};
  if (scope.unmatched) {
    local["skipFallback"] = true;
    local["finalQuery"] = true;
  }
  servers.push_back(std::move(local));
  if (!scope.unmatched) {
    for (const auto& s : systemDNS) servers.push_back(s);
  }
  return {{"servers", std::move(servers)}, {"queryStrategy", "UseIPv4"}, {"enableParallelQuery", true}};
}

}  // namespace korb
