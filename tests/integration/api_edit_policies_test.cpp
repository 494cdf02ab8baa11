// Built-in and custom policies on the real service, one HTTP session: the
// policy list and its refresh, the switch, the custom policies and their
// activation, with data.json after every call.
#include <gtest/gtest.h>

#include "api_edit_steps.h"

namespace korb {
namespace {

using nlohmann::json;
using testing::run;
using testing::ServiceHarness;
using testing::Step;
using testing::unchanged;

// Builds a rule with all seven keys. The same value is sent in requests and expected back from
// data.json, so a key left out here would make the comparison with the stored rule fail.
json rule(const std::string& type, const std::string& value, const std::string& action, const std::string& port = "",
          const std::string& network = "") {
  return {{"rule_type", type},  {"match_value", value}, {"action", action}, {"dns_mode", ""},
          {"network", network}, {"port", port},         {"sort_order", 0}};
}

json& custom(json& d, int id) { return testing::byID(d["custom_policies"], id); }

// The steps share one service and build on each other: policy 1 is created, renamed, activated,
// released and deleted, while policy 2 remains to the end. Moving a step changes the IDs and the
// state that later ones expect.
TEST(EditAPIPolicies, OneSessionOverThePolicyRoutes) {
  ServiceHarness svc;
  START_OR_SKIP(svc);

  // The built-in set, cached and refreshed; a refresh repairs a group that
  // names a policy outside the set.
  json platform = svc.data()["platform_policies"];
  ASSERT_EQ(platform.size(), 4u);
  auto cached = svc.call("GET", "/api/policies");
  EXPECT_EQ(ServiceHarness::json(cached), (json{{"active_policy_id", 1}, {"cached", true}, {"policies", platform}}));
  // Checks the key order in the raw text, which the parsed comparison above ignores; 43 characters
  // end inside the key "policies".
  EXPECT_EQ(cached.body.substr(0, 43), R"({"active_policy_id":1,"cached":true,"polici)");
  // Creation accepts policy_id 9 although the built-in set has four entries, which gives the
  // refresh something to repair. The new group is at index 1, behind the one that already existed.
  ASSERT_EQ(svc.call("POST", "/api/groups", R"({"name":"odd","policy_id":9})").status, 200);
  run(svc, {"GET", "/api/policies?refresh=TRUE", "", 200, "", [](json& w) { w["groups"][1]["policy_id"] = 1; }});
  // A refresh answers with "refreshed" where the cached answer has "cached". Both TRUE and 1 ask
  // for it.
  EXPECT_EQ(ServiceHarness::json(svc.call("GET", "/api/policies?refresh=1")),
            (json{{"active_policy_id", 1}, {"policies", platform}, {"refreshed", true}}));

  // The built-in switch (no node: the apply has nothing to start).
  run(svc, {"POST", "/api/policy/switch", R"({"policy_id":5})", 500, R"({"error":"未知内置策略 ID=5"})", unchanged});
  // An explicit 0 and an empty body get the same 400, while the unknown ID 5 above gets a 500.
  run(svc, {"POST", "/api/policy/switch", R"({"policy_id":0})", 400, R"({"error":"请指定 policy_id"})", unchanged});
  run(svc, {"POST", "/api/policy/switch", "", 400, R"({"error":"请指定 policy_id"})", unchanged});
  run(svc, {"GET", "/api/policy/switch", R"({"policy_id":2})", 200, R"({"message":"策略已切换"})",
            [](json& w) { w["active_policy_id"] = 2; }});

  // Custom policies.
  run(svc, {"GET", "/api/custom-policies", "", 200, R"({"active_custom_policy_id":0,"policies":[],"use_custom":false})",
            unchanged});
  run(svc, {"POST", "/api/custom-policies", R"({"name":""})", 400, R"({"error":"请输入策略名称"})", unchanged});
  // Broken JSON gets the same answer as an empty name here; the PUT further down reports a
  // malformed body with its own message.
  run(svc, {"POST", "/api/custom-policies", "{", 400, R"({"error":"请输入策略名称"})", unchanged});
  // Must be called from inside an expectation lambda, when the policy is already in data.json. It
  // returns a copy, so the value outlives the local document.
  auto createdAt = [&](int id) {
    json d = svc.data();
    return custom(d, id)["created_at"];
  };
  run(svc, {"POST", "/api/custom-policies", R"({"name":"A","description":"first"})", 200,
            R"({"id":1,"message":"策略已创建"})", [&](json& w) {
              w["custom_policies"] = json::array({{{"id", 1},
                                                   {"name", "A"},
                                                   {"description", "first"},
                                                   {"rules", json::array()},
                                                   {"created_at", createdAt(1)}}});
              w["next_custom_policy_id"] = 2;
            }});
  EXPECT_NE(svc.log().find("[自定义策略] 创建: A (ID=1, 0条规则)"), std::string::npos);
  // These rules must be stored exactly as sent: the space after the comma, the upper-case TCP and
  // the port list "80,443" all stay as they are.
  json rules = json::array({rule("ip", "10.0.0.0/8, 192.168.1.1", "direct", "80,443", "TCP"),
                            rule("domain", "regexp:^ads\\.", "block"), rule("match", "", "proxy")});
  run(svc, {"POST", "/api/custom-policies", json{{"name", "B"}, {"rules", rules}}.dump(), 200,
            R"({"id":2,"message":"策略已创建"})", [&](json& w) {
              w["custom_policies"].push_back(
                  {{"id", 2}, {"name", "B"}, {"description", ""}, {"rules", rules}, {"created_at", createdAt(2)}});
              w["next_custom_policy_id"] = 3;
            }});
  // Values an engine would refuse never reach the store.
  struct Refusal {
    json rule;
    std::string error;
  } refusals[] = {
      {rule("ip", "10.0.0.0/8, example.com", "proxy"), "第1条规则的匹配值无效: example.com"},
      {rule("ip", "2001:db8::/032", "proxy"), "第1条规则的匹配值无效: 2001:db8::/032"},
      {rule("domain", "regexp:([a-z", "proxy"), "第1条规则的匹配值无效: regexp:([a-z"},
      {rule("geoip", "cn", "direct", "443-80"), "第1条规则的端口无效: 443-80"},
      {rule("match", "", "proxy", "", "tcp,sctp"), "第1条规则的网络类型无效: tcp,sctp"},
  };
  for (const auto& r : refusals) {
    const std::string error = R"({"error":")" + r.error + R"("})";
    run(svc, {"POST", "/api/custom-policies", json{{"name", "C"}, {"rules", {r.rule}}}.dump(), 400, error, unchanged});
    run(svc, {"PUT", "/api/custom-policies", json{{"id", 2}, {"rules", {r.rule}}}.dump(), 400, error, unchanged});
  }
  const std::string updated = R"({"message":"策略已更新"})";
  run(svc, {"PUT", "/api/custom-policies", R"({"id":1,"name":"A2"})", 200, updated, [](json& w) {
              custom(w, 1)["name"] = "A2";
              custom(w, 1)["description"] = "";  // an absent description empties it
            }});
  // Name and rules are absent and keep their values, unlike an absent description, which is
  // emptied.
  run(svc, {"PUT", "/api/custom-policies", R"({"id":2,"description":"two"})", 200, updated,
            [](json& w) { custom(w, 2)["description"] = "two"; }});
  // An empty list removes the three rules, whereas leaving rules out would keep them. The
  // description is repeated because it would otherwise be emptied.
  run(svc, {"PUT", "/api/custom-policies", R"({"id":2,"description":"two","rules":[]})", 200, updated,
            [](json& w) { custom(w, 2)["rules"] = json::array(); }});
  run(svc, {"PUT", "/api/custom-policies", R"({"id":9,"name":"x"})", 404, R"({"error":"策略不存在"})", unchanged});
  run(svc, {"PUT", "/api/custom-policies", R"({"id":"1"})", 400, R"({"error":"参数错误"})", unchanged});

  // Activation and what it protects.
  run(svc, {"POST", "/api/custom-policies/activate", R"({"use_custom":true,"policy_id":42})", 404,
            R"({"error":"自定义策略不存在"})", unchanged});
  run(svc, {"POST", "/api/custom-policies/activate", "x", 400, R"({"error":"参数错误"})", unchanged});
  run(svc, {"POST", "/api/custom-policies/activate", R"({"use_custom":true,"policy_id":1})", 200,
            R"({"message":"已切换到自定义策略"})", [](json& w) {
              w["use_custom_policy"] = true;
              w["active_custom_policy_id"] = 1;
            }});
  EXPECT_NE(svc.log().find("[自定义策略] 已激活自定义策略 ID=1"), std::string::npos);
  // Refused because custom mode is on and policy 1 is the active choice. Once the mode is off, the
  // same request succeeds below.
  run(svc, {"DELETE", "/api/custom-policies?id=1", "", 400, R"({"error":"该策略正在使用中，请先切换到其他策略"})",
            unchanged});
  // The built-in choice may change meanwhile; it waits until the custom one
  // is switched off.
  run(svc, {"POST", "/api/policy/switch", R"({"policy_id":3})", 200, R"({"message":"策略已切换"})",
            [](json& w) { w["active_policy_id"] = 3; }});
  // Only the flag changes: active_custom_policy_id stays 1, and active_policy_id keeps the 3
  // chosen while the custom policy was active.
  run(svc, {"POST", "/api/custom-policies/activate", R"({"use_custom":false})", 200,
            R"({"message":"已切换到内置策略"})", [](json& w) { w["use_custom_policy"] = false; }});
  run(svc, {"DELETE", "/api/custom-policies?id=1", "", 200, R"({"message":"策略已删除"})",
            [](json& w) { w["custom_policies"].erase(0); }});
  EXPECT_EQ(svc.data()["active_custom_policy_id"], 1) << "the choice keeps the deleted ID";
  run(svc, {"DELETE", "/api/custom-policies?id=1", "", 404, R"({"error":"策略不存在"})", unchanged});
  // An ID that is not a number is answered as an unknown policy with 404, not as a bad request.
  run(svc, {"DELETE", "/api/custom-policies?id=x", "", 404, R"({"error":"策略不存在"})", unchanged});
  run(svc, {"GET", "/api/custom-policies/activate", "", 405, "", unchanged});
  EXPECT_EQ(svc.call("GET", "/api/custom-policies/activate").body, "");
  run(svc, {"PATCH", "/api/custom-policies", "", 200, "", unchanged});
  // The final list still reports the deleted ID 1 as the active choice, with use_custom false,
  // next to the remaining policy 2.
  EXPECT_EQ(ServiceHarness::json(svc.call("GET", "/api/custom-policies")),
            (json{{"active_custom_policy_id", 1}, {"policies", svc.data()["custom_policies"]}, {"use_custom", false}}));
}

}  // namespace
}  // namespace korb
