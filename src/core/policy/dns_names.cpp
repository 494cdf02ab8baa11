#include "core/policy/dns_names.h"

#include <string_view>
#include <unordered_set>

#include "base/strings.h"
#include "core/policy/rule_values.h"

namespace korb {

namespace {

// Appends what the list does not hold yet. The set keeps each append
// constant-time: the server names alone run into the thousands.
class OnceAppender {
 public:
  explicit OnceAppender(std::vector<std::string>& list) : list_(list), seen_(list.begin(), list.end()) {}
  void add(const std::string& value) {
    if (seen_.insert(value).second) list_.push_back(value);
  }

 private:
  std::vector<std::string>& list_;
  std::unordered_set<std::string> seen_;
};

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

DnsNameKeys dnsNameKeys(const DnsPolicyScope& scope) {
  DnsNameKeys keys;
  keys.domains = collectDnsDomains(scope.policies);
  if (scope.allPublic) {
    // Every public name goes through the proxy then; only private names stay
    // with the local resolvers.
    keys.direct = {"geosite:private"};
  } else {
    keys.direct = {"geosite:cn", "geosite:private"};
    keys.proxied = {"geosite:geolocation-!cn"};
  }
  OnceAppender direct(keys.direct);
  if (!scope.allPublic) {
    for (const auto& d : keys.domains.cn) direct.add(d);
    OnceAppender proxied(keys.proxied);
    for (const auto& d : keys.domains.foreign) proxied.add(d);
  }
  return keys;
}

void forEachDirectName(const DnsNameKeys& keys, const ServerDomains& serverDomains,
                       const std::function<void(std::string_view)>& f) {
  const std::unordered_set<std::string_view> held(keys.direct.begin(), keys.direct.end());
  for (const auto& name : keys.direct) f(name);
  for (std::string_view name : serverDomains) {
    if (!held.contains(name)) f(name);
  }
}

}  // namespace korb
