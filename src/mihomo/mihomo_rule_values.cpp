/*
 * Checks values for rule texts with a plain yes or no; logging is separate, through note().
 */
#include "mihomo/mihomo_rule_values.h"

#include "base/strf.h"
#include "core/policy/rule_values.h"
#include "core/system/logger.h"

namespace korb::mihomo {

void SkippedValues::note(std::string_view owner, std::string_view what, std::string_view value) {
  std::string line = strf("[Mihomo] %s的%s无效，已忽略: %q", owner, what, value);
  // Keyed by the whole line, so another owner's same value is still logged.
  if (!logged_.insert(line).second) return;
  KLOG("%s", line);
}

bool isRulePort(std::string_view item) { return isRulePortItem(item, 1); }

bool isRuleDomain(std::string_view domain) {
  if (domain.empty()) return false;
  // Unsigned, so UTF-8 bytes from 0x80 up pass rather than compare as negative.
  for (unsigned char c : domain) {
    if (c == ',' || c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

}  // namespace korb::mihomo
