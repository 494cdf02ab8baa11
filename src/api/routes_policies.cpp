// Routing policies: the built-in set and the switch between its policies,
// and the owner's custom policies with the switch to one of them. The two
// switches apply at once, once their choice is saved; the other routes
// change the store only.
#include "api/handler_support.h"
#include "api/json_response.h"
#include "api/request_body.h"
#include "api/routes.h"
#include "base/strings.h"
#include "core/app/app.h"
#include "core/links/link_helpers.h"
#include "core/policy/builtin_policies.h"
#include "core/policy/rule_values.h"
#include "core/store/record_list.h"
#include "core/store/store.h"
#include "core/system/logger.h"

namespace korb {

namespace {

using nlohmann::ordered_json;

// An edit replaces the stored rules only when rules holds a value, so a value with an empty list
// in it differs from no value at all.
struct CustomPolicyBody {
  int32_t id = 0;
  std::string name;
  std::string description;
  std::optional<std::vector<CustomRule>> rules;
};

// Decoding stops at the first field that cannot be read and returns that field's error. An empty
// name or an ID of 0 passes here, because the two callers treat them differently: creating refuses
// an empty name, editing takes it as "keep the old one".
Result<CustomPolicyBody> decodeCustomPolicy(const std::string& text) {
  auto body = decodeRequestObject(text);
  if (!body) return fail(body.error());
  CustomPolicyBody p;
  if (auto st = readIntField(*body, "id", p.id); !st) return fail(st.error());
  if (auto st = readTextField(*body, "name", p.name); !st) return fail(st.error());
  if (auto st = readTextField(*body, "description", p.description); !st) return fail(st.error());
  auto rules = readOptionalRecords<CustomRule>(*body, "rules");
  if (!rules) return fail(rules.error());
  p.rules = std::move(*rules);
  return p;
}

void createCustomPolicy(Store& store, const WebRequest& req, WebResponse& res) {
  auto body = decodeCustomPolicy(req.body);
  // An unreadable body and an empty name share one answer, and the order of the test matters: body
  // may be read only once it is known to hold a value.
  if (!body || body->name.empty()) return jsonError(res, 400, "请输入策略名称");
  if (body->rules) {
    // Rules are checked before the store is opened for the update, so a bad rule changes nothing.
    if (auto problem = customRulesProblem(*body->rules)) return jsonError(res, 400, *problem);
  }
  CustomPolicy p;
  p.name = body->name;
  p.description = body->description;
  if (body->rules) p.rules = NullableList<CustomRule>(std::move(*body->rules));
  // Counted here because the update below moves p into the store, and the log line after it still
  // needs the number.
  const size_t count = p.rules.size();
  int32_t id = 0;
  Status added = store.update([&](StoreEdit& e) -> Status {
    // The new ID comes back through the captured variable, since the update itself returns only a
    // Status.
    id = e.AddCustomPolicy(std::move(p));
    return {};
  });
  // The lambda has no failure of its own, so an error here comes from the update around it, which
  // is why 500 is passed.
  if (!added) return answerFailedUpdate(res, added.error(), 500);
  KLOG("[自定义策略] 创建: %s (ID=%d, %d条规则)", body->name, id, count);
  jsonResponse(res, 200, nlohmann::json{{"id", id}, {"message", "策略已创建"}});
}

// Unlike creating, this accepts an empty name. The policy is looked up and changed inside one
// update, and an unknown ID makes that update fail.
void editCustomPolicy(Store& store, const WebRequest& req, WebResponse& res) {
  auto body = decodeCustomPolicy(req.body);
  if (!body) return jsonError(res, 400, "参数错误");
  if (body->rules) {
    if (auto problem = customRulesProblem(*body->rules)) return jsonError(res, 400, *problem);
  }
  Status updated = store.update([&](StoreEdit& e) -> Status {
    bool found = e.UpdateCustomPolicy(body->id, [&](CustomPolicy& p) {
      // An empty name keeps the stored one, but the description is written as it came, so an empty
      // description clears the old text.
      if (!body->name.empty()) p.name = body->name;
      p.description = body->description;
      // No rules in the body leaves the stored ones alone. An empty list is still a value, so it
      // replaces them with none.
      if (body->rules) p.rules = NullableList<CustomRule>(*body->rules);
    });
    if (!found) return fail("策略不存在");
    return {};
  });
  if (!updated) return answerFailedUpdate(res, updated.error(), 404);
  jsonResponse(res, 200, nlohmann::json{{"message", "策略已更新"}});
}

void deleteCustomPolicy(Store& store, const WebRequest& req, WebResponse& res) {
  // An ID that cannot be read becomes 0 and goes through the same checks as any other.
  const int32_t id = queryID(req).value_or(0);
  bool missing = false;
  Status deleted = store.update([&](StoreEdit& e) -> Status {
    // The test runs inside the update, on the same data the deletion works on. It needs both
    // conditions: with active ID 3 and custom policies switched on, deleting 3 is refused, but
    // with them switched off the same request goes on to the deletion.
    if (e.data().useCustomPolicy && id == e.data().activeCustomPolicyId) {
      return fail("该策略正在使用中，请先切换到其他策略");
    }
    // Kept outside the lambda because the answer needs it: an unknown ID is passed on as 404, a
    // policy still in use as 400, and the Status alone carries only the text.
    missing = !e.DeleteCustomPolicy(id);
    return missing ? fail("策略不存在") : Status{};
  });
  if (!deleted) return answerFailedUpdate(res, deleted.error(), missing ? 404 : 400);
  jsonResponse(res, 200, nlohmann::json{{"message", "策略已删除"}});
}

// Without a refresh this reads the store and changes nothing. With one it writes the built-in set
// into the store as the platform policies and answers with that set, marked as refreshed instead
// of cached.
void handlePolicies(const RouteDeps& d, const WebRequest& req, WebResponse& res) {
  Store& store = d.app.store();
  const std::string refresh = req.param("refresh");
  // "1" and "true" in any letter case ask for a refresh. Another value, such as "yes", or an empty
  // one gets the stored list.
  if (refresh != "1" && !equalFoldASCII(refresh, "true")) {
    return jsonResponse(res, 200,
                        ordered_json{{"active_policy_id", store.GetActivePolicyID()},
                                     {"cached", true},
                                     {"policies", recordList(store.GetPlatformPolicies())}});
  }
  int32_t active = 0;
  Status saved = store.update([&](StoreEdit& e) -> Status {
    e.SetPlatformPolicies(BuiltInPolicies());
    // Read inside the update, so the ID in the answer belongs to the same data the new set was
    // saved with.
    active = e.data().activePolicyId;
    return {};
  });
  if (!saved) return answerFailedUpdate(res, saved.error(), 500);
  jsonResponse(
      res, 200,
      ordered_json{{"active_policy_id", active}, {"policies", recordList(BuiltInPolicies())}, {"refreshed", true}});
}

void handlePolicySwitch(const RouteDeps& d, const WebRequest& req, WebResponse& res) {
  auto body = decodeRequestObject(req.body);
  int32_t id = 0;
  // id starts at 0, so a body that leaves it unset is refused together with one that sends 0.
  if (!body || !readIntField(*body, "policy_id", id) || id == 0) return jsonError(res, 400, "请指定 policy_id");
  // Must stay alive until SwitchPolicy returns, because that call is given a pointer to its
  // signal.
  const RequestStop stop(d.stop, req);
  std::string notice;
  if (auto switched = d.app.SwitchPolicy(id, &stop.signal(), &notice, req.arrivedAt); !switched) {
    // Two kinds of failure come back through one result. An error that carries ApplyTurnedAway is
    // answered as a failed apply, and the rest are answered as a failed update with 500.
    if (switched.error().find<ApplyTurnedAway>()) return answerFailedApply(res, switched.error(), "");
    return answerFailedUpdate(res, switched.error(), 500);
  }
  answerApplied(res, {{"message", "策略已切换"}}, std::move(notice));
}

// A method other than the three tested here ends in the list, so the route's method rule decides
// what else may arrive.
void handleCustomPolicies(const RouteDeps& d, const WebRequest& req, WebResponse& res) {
  Store& store = d.app.store();
  if (req.method == "POST") return createCustomPolicy(store, req, res);
  if (req.method == "PUT") return editCustomPolicy(store, req, res);
  if (req.method == "DELETE") return deleteCustomPolicy(store, req, res);
  jsonResponse(res, 200,
               ordered_json{{"active_custom_policy_id", store.GetActiveCustomPolicyID()},
                            {"policies", recordList(store.GetCustomPolicies())},
                            {"use_custom", store.GetUseCustomPolicy()}});
}

// The order is fixed: read the body, take the turn to apply, save the choice, then apply it. The
// turn is a local object that lives to the end of the handler, so it covers both the save and the
// apply.
void handleCustomPolicyActivate(const RouteDeps& d, const WebRequest& req, WebResponse& res) {
  auto body = decodeRequestObject(req.body);
  int32_t id = 0;
  bool useCustom = false;
  if (!body || !jsonf::read(*body, "use_custom", useCustom, "use_custom") || !readIntField(*body, "policy_id", id)) {
    return jsonError(res, 400, "参数错误");
  }
  const RequestStop stop(d.stop, req);
  // Taken before the store is touched, so a request that gets no turn leaves the stored choice as
  // it was.
  App::ReloadingFlag turn(d.app, App::ReloadingFlag::Use::Owner, &stop.signal(), req.arrivedAt);
  if (!turn.taken()) return answerFailedApply(res, d.app.noTurn(turn), "重载失败: ");
  Status chosen = d.app.store().update([&](StoreEdit& e) -> Status {
    // Going back to the built-in policies only needs the flag. The policy_id from the body is not
    // looked up in this case.
    if (!useCustom) {
      e.SetUseCustomPolicy(false);
      return {};
    }
    // The policy must exist before either setter runs, so an unknown ID cannot switch custom
    // policies on with nothing behind them.
    if (!findByID(e.data().customPolicies, id)) return fail("自定义策略不存在");
    e.SetUseCustomPolicy(true);
    e.SetActiveCustomPolicyID(id);
    return {};
  });
  if (!chosen) return answerFailedUpdate(res, chosen.error(), 404);
  // The choice stays stored when the apply fails: the next apply uses it.
  std::string notice;
  // applyConfig is handed the turn taken above rather than taking one itself, and it may leave a
  // notice that travels with the answer.
  if (auto applied = d.app.applyConfig(turn, &notice); !applied) {
    return answerFailedApply(res, applied.error(), "重载失败: ");
  }
  if (useCustom) {
    KLOG("[自定义策略] 已激活自定义策略 ID=%d", id);
    return answerApplied(res, {{"message", "已切换到自定义策略"}}, std::move(notice));
  }
  KLOG("[自定义策略] 已切回内置策略");
  answerApplied(res, {{"message", "已切换到内置策略"}}, std::move(notice));
}

}  // namespace

// The two routes that apply a configuration carry the ownerChange rule with the app's wait for an
// apply. The other two get no such rule, as they only read or save. The handlers are bound to d
// here.
void addPolicyRoutes(RouteTable& t, const RouteDeps& d) {
  t.add("/api/policies", anyMethod(), withDeps(d, handlePolicies));
  // Switching applies.
  t.add("/api/policy/switch", anyMethod(), withDeps(d, handlePolicySwitch), ownerChange(d.app.ownerApplyWait()));
  t.add("/api/custom-policies", crudMethods(MethodRule::Other::Empty200), withDeps(d, handleCustomPolicies));
  t.add("/api/custom-policies/activate", bare405("POST"), withDeps(d, handleCustomPolicyActivate),
        ownerChange(d.app.ownerApplyWait()));
}

}  // namespace korb
