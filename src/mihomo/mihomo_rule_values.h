// The values that stored policies and device groups put into mihomo rule
// texts. mihomo refuses the whole file for one rule it cannot read, and
// then no device is proxied; so a value that cannot stand in a rule is left
// out of it, and the log names where it came from.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace korb::mihomo {

// Logs each left-out value once per configuration build:
// "[Mihomo] <owner>的<what>无效，已忽略: "<value>"".
class SkippedValues {
 public:
  void note(std::string_view owner, std::string_view what, std::string_view value);

 private:
  std::set<std::string> logged_;
};

// A port or a port range ("80", "8000-8080") as isRulePortItem reads it,
// from 1 up: no connection goes to port 0, so nothing is lost by leaving it
// out, and the file never depends on how mihomo's reader takes it.
bool isRulePort(std::string_view item);
// A domain rule's payload: not empty and free of blanks and commas.
bool isRuleDomain(std::string_view domain);

}  // namespace korb::mihomo
