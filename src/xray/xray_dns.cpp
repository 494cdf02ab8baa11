#include "xray/xray_dns.h"

#include <algorithm>
#include <string_view>

#include "base/strings.h"
#include "core/links/link_helpers.h"
#include "core/policy/rule_values.h"

namespace korb {

namespace {

void appendOnce(std::vector<std::string>& list, const std::string& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

}  // namespace

DnsDomains collectDnsDomains(const std::vector<const Policy*>& policies) {
  DnsDomains out;
  for (const Policy* policy : policies) {
    if (!policy) continue;
    for (const auto& rule : policy->rules) {
      if (rule.dnsMode.empty()) continue;
      bool geosite = rule.ruleType == "geosite";
      if (!geosite && rule.ruleType != "domain") continue;
      std::vector<std::string>* list = rule.dnsMode == "cn"        ? &out.cn
                                       : rule.dnsMode == "foreign" ? &out.foreign
                                                                   : nullptr;
      if (!list) continue;
      for (std::string_view entry : splitCSV(rule.matchValue)) {
        // A value no engine can take stays out of the file.
        if (!isValidRuleValue(rule.ruleType, entry)) continue;
        list->push_back(geosite ? "geosite:" + std::string(entry) : std::string(entry));
      }
    }
  }
  return out;
}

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
  auto domains = collectDnsDomains(scope.policies);

  std::vector<std::string> direct = {"geosite:cn", "geosite:private"};
  for (const auto& d : domains.cn) appendOnce(direct, d);
  // Every public name goes through the proxy then; only private names stay
  // with the local resolvers.
  if (scope.allPublic) direct = {"geosite:private"};
  for (const auto& d : serverDomains) appendOnce(direct, d);

  nlohmann::json proxied = nullptr;
  if (!scope.allPublic) {
    std::vector<std::string> list = {"geosite:geolocation-!cn"};
    for (const auto& d : domains.foreign) appendOnce(list, d);
    proxied = std::move(list);
  }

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
