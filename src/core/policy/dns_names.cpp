#include "core/policy/dns_names.h"

#include <algorithm>
#include <string_view>

#include "base/strings.h"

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
        list->push_back(geosite ? "geosite:" + std::string(entry) : std::string(entry));
      }
    }
  }
  return out;
}

DnsNameKeys dnsNameKeys(const DnsPolicyScope& scope, const std::vector<std::string>& serverDomains) {
  DnsNameKeys keys;
  keys.domains = collectDnsDomains(scope.policies);
  if (scope.allPublic) {
    // Every public name goes through the proxy then; only private names stay
    // with the local resolvers.
    keys.direct = {"geosite:private"};
  } else {
    keys.direct = {"geosite:cn", "geosite:private"};
    for (const auto& d : keys.domains.cn) appendOnce(keys.direct, d);
    keys.proxied = {"geosite:geolocation-!cn"};
    for (const auto& d : keys.domains.foreign) appendOnce(keys.proxied, d);
  }
  for (const auto& d : serverDomains) appendOnce(keys.direct, d);
  return keys;
}

}  // namespace korb
