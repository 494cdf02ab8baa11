// Which values of a routing rule an engine can take. A policy's rules are
// written into the engine configuration as they are, and one value the
// engine refuses (an address that is none, a regular expression that does
// not compile, a port or network it cannot read) stops the engine for every
// device. The web API refuses such values when they come in; the engine
// configurations leave out any that are already stored.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/records.h"

namespace korb {

// One item of a rule's comma list (splitCSV), for the rule type
// as the engines compare it (exactly). Values of types the engines do not
// read, and of types whose values the engines take as any text, pass.
bool isValidRuleValue(std::string_view ruleType, std::string_view value);
// Empty, or items isRulePortItem takes in a comma list.
bool isValidRulePort(std::string_view port);
// Empty, or items isRuleNetworkItem takes in a comma list.
bool isValidRuleNetwork(std::string_view network);

// One item of a rule's port list: a port or a range "low-high", decimal
// digits only, from `lowest` to 65535, low not above high. A lone port has
// no leading zero: Xray reads it as a JSON number and refuses "080" (and
// with it the whole configuration); range ends are read as plain digits.
bool isRulePortItem(std::string_view item, int lowest = 0);
// One item of a rule's network list: "tcp" or "udp", letter case ignored.
bool isRuleNetworkItem(std::string_view item);

// The first value of one rule that no engine can take, in the owner's words
// ("匹配值无效: x", "端口无效: x", "网络类型无效: x"); nothing when there is
// none.
std::optional<std::string> ruleValueProblem(std::string_view ruleType, std::string_view matchValue,
                                            std::string_view port, std::string_view network);

// The first such problem of a custom policy's rules, naming the rule
// (counted from 1); nothing when every rule can go into an engine
// configuration.
std::optional<std::string> customRulesProblem(const std::vector<CustomRule>& rules);

}  // namespace korb
