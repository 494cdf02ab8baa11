/*
 * Decides which ports, networks and domain texts may stand in a rule. The checks only answer yes
 * or no; a caller such as listConditions hands a refused item to SkippedValues::note. That logs
 * each distinct message once per object, so a bad value met in many rules gives one line.
 */
#include "mihomo/rule_values.h"

#include "base/strf.h"
#include "core/links/link_helpers.h"
#include "core/system/logger.h"

namespace korb::mihomo {

namespace {

std::optional<int64_t> portNumber(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  auto n = parseDecimalInt64(text);
  if (!n || *n < 1 || *n > 65535) return std::nullopt;
  return n;
}

}  // namespace

void SkippedValues::note(std::string_view owner, std::string_view what, std::string_view value) {
  std::string line = strf("[Mihomo] %s的%s无效，已忽略: %q", owner, what, value);
  if (!logged_.insert(line).second) return;
  KLOG("%s", line);
}

// Both ends must pass portNumber: "1000-2000" is accepted, while "2000-1000", "80-" and "1-2-3"
// are not.
bool isRulePort(std::string_view item) {
  const size_t dash = item.find('-');
  if (dash == std::string_view::npos) return portNumber(item).has_value();
  auto from = portNumber(item.substr(0, dash));
  auto to = portNumber(item.substr(dash + 1));
  return from && to && *from <= *to;
}

bool isRuleNetwork(std::string_view item) { return item == "tcp" || item == "udp"; }

bool isRuleDomain(std::string_view domain) {
  if (domain.empty()) return false;
  for (unsigned char c : domain) {
    // A comma would end the rule's field early; bytes above 0x7f pass.
    if (c == ',' || c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

}  // namespace korb::mihomo
