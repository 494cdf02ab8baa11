/*
 * Expands compact rule rows into complete policies, so the built-in set is written as a table
 * rather than field by field. The whole list is rebuilt on each request, and a lookup by ID picks
 * from that list by position. A policy's place in the list must therefore stay equal to its ID
 * minus one.
 */
#include "core/policy/builtin_policies.h"

#include <string>

namespace korb {
namespace {

struct RuleRow {
  const char* ruleType;
  const char* matchValue;
  const char* action;
  const char* dnsMode;
};

Policy makePolicy(int32_t id, const char* name, const char* description, std::initializer_list<RuleRow> rows) {
  Policy p;
  p.id = id;
  p.name = name;
  p.description = description;
  p.priority = id;
  p.isDefault = id == 1;
  p.status = 1;
  p.rules.markSet();
  int32_t pos = 0;
  for (const RuleRow& row : rows) {
    // Counting starts at 1, so a policy's first row gets rule ID 1 and sort order 1.
    ++pos;
    PolicyRule r;
    r.id = pos;
    r.policyId = id;
    r.ruleType = row.ruleType;
    r.matchValue = row.matchValue;
    r.action = row.action;
    r.dnsMode = row.dnsMode;
    r.sortOrder = pos;
    p.rules.push_back(std::move(r));
  }
  return p;
}

}  // namespace

std::vector<Policy> BuiltInPolicies() {
  std::vector<Policy> out;
  out.reserve(kBuiltInPolicyCount);
  // The "match" row comes last because rules are read in order and it takes whatever the rows
  // above left over.
  out.push_back(makePolicy(1, "智能分流", "局域网和中国流量直连，其他流量走代理。",
                           {{"geosite", "private", "direct", "cn"},
                            {"geosite", "cn", "direct", "cn"},
                            {"geoip", "private,cn", "direct", ""},
                            {"match", "", "proxy", ""}}));
  out.push_back(makePolicy(2, "全局代理", "所有流量均通过当前节点。", {{"match", "", "proxy", ""}}));
  out.push_back(makePolicy(3, "被墙代理", "GFW 分类域名走代理，其余流量直连。",
                           {{"geosite", "gfw", "proxy", "foreign"}, {"match", "", "direct", ""}}));
  out.push_back(makePolicy(4, "全局直连", "临时关闭所有代理规则。", {{"match", "", "direct", ""}}));
  return out;
}

std::optional<Policy> BuiltInPolicy(int32_t id) {
  if (id < 1 || id > kBuiltInPolicyCount) return std::nullopt;
  // ID 3 reads index 2; the range check above keeps the index inside the list only while
  // kBuiltInPolicyCount equals the number of policies pushed.
  return BuiltInPolicies()[static_cast<size_t>(id - 1)];
}

}  // namespace korb
