// Policy rules in Xray's routing-rule form.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/records.h"

namespace korb {

struct MatchValues {
  std::string key;  // "ip", "domain", "process", or empty for an unknown rule type
  std::vector<std::string> values;
};

// The match part of a rule: its comma-separated values in Xray's notation
// under the key the rule type selects; values no engine can take are left
// out.
MatchValues splitMatchValues(std::string_view ruleType, std::string_view matchValue);

// "*.example.com" becomes "domain:example.com"; everything else is kept.
std::string normalizeXrayDomainValue(std::string_view value);

// One rule of the global policy as an Xray routing rule; "proxy" goes to
// proxyTag. Nothing when the rule matches nothing Xray can express, or its
// port or network is one no engine can read.
std::optional<nlohmann::json> policyRuleToXray(const PolicyRule& rule, const std::string& proxyTag);

}  // namespace korb
