// Device groups: list, create, edit and delete. Edits answer whether the
// running engine no longer matches ("need_reload"), so the page can ask for
// a reload; nothing here restarts the engine. Every change is checked, made
// and saved in one store update.
#include "api/handler_support.h"
#include "api/json_response.h"
#include "api/request_body.h"
#include "api/routes.h"
#include "core/app/app.h"
#include "core/policy/member_values.h"
#include "core/store/record_list.h"
#include "core/store/store.h"
#include "core/system/logger.h"

namespace korb {

namespace {

// The first member value that no firewall rule or engine file could take, in
// the owner's words; one such value would stop the proxy for every device.
std::optional<std::string> membersProblem(const std::vector<DeviceGroupMember>& members) {
  for (const auto& m : members) {
    // An empty address passes, so a member may be given by its MAC alone or its IP alone; only a
    // filled-in value has to be well formed.
    if (!m.mac.empty() && !isMemberMAC(m.mac)) return strf("设备 MAC 地址无效: %s", m.mac);
    if (!m.ip.empty() && !isMemberIP(m.ip)) return strf("设备 IP 地址无效: %s", m.ip);
  }
  return std::nullopt;
}

// Members as the change detection compares them: addresses only, in order.
std::string memberSignature(const std::vector<DeviceGroupMember>& members) {
  std::string out;
  for (size_t i = 0; i < members.size(); ++i) {
    if (i) out += ',';
    out += members[i].ip + "|" + members[i].mac;
  }
  return out;
}

// An edit holds only what the request gives. An unset optional leaves the stored value alone,
// while a given 0, false or empty list is applied. The plain fields have no such difference: an
// empty name or outboundTag and a policyId of 0 mean "unchanged", so an edit cannot clear these
// through them.
struct GroupEdit {
  int32_t id = 0;
  std::string name;
  std::string outboundTag;
  std::optional<int32_t> nodeGroupId;
  std::optional<int32_t> subSourceId;
  int32_t policyId = 0;
  std::optional<bool> enabled;
  std::optional<bool> allDevices;
  std::optional<std::vector<DeviceGroupMember>> members;
};

Result<GroupEdit> decodeGroupEdit(const std::string& text) {
  auto body = decodeRequestObject(text);
  if (!body) return fail(body.error());
  GroupEdit e;
  if (auto st = readIntField(*body, "id", e.id); !st) return fail(st.error());
  if (auto st = readTextField(*body, "name", e.name); !st) return fail(st.error());
  if (auto st = readTextField(*body, "outbound_tag", e.outboundTag); !st) return fail(st.error());
  if (auto st = readIntField(*body, "policy_id", e.policyId); !st) return fail(st.error());
  auto nodeGroup = readOptionalInt(*body, "node_group_id");
  auto source = readOptionalInt(*body, "sub_source_id");
  auto enabled = readOptionalBool(*body, "enabled");
  auto all = readOptionalBool(*body, "all_devices");
  auto members = readOptionalRecords<DeviceGroupMember>(*body, "members");
  // This tests whether reading failed, not whether the field was there: a reader that succeeded
  // may still hold an empty optional, which is passed on into the edit as "not given".
  if (!nodeGroup || !source || !enabled || !all || !members) return fail("参数错误");
  e.nodeGroupId = *nodeGroup;
  e.subSourceId = *source;
  e.enabled = *enabled;
  e.allDevices = *all;
  e.members = std::move(*members);
  return e;
}

// Later exits win: an outbound tag over a subscription source over a node
// group.
void applyGroupEdit(const GroupEdit& edit, DeviceGroup& g) {
  if (!edit.name.empty()) g.name = edit.name;
  if (edit.nodeGroupId) {
    g.nodeGroupId = *edit.nodeGroupId;
    // Only a positive ID displaces the other exits; a given 0 just unsets this one. With node
    // group 4 and source 7 in one edit, 4 is set here and the next block puts it back to 0,
    // leaving 7. With node group 4 and source 0, the 4 stays.
    if (g.nodeGroupId > 0) {
      g.outboundTag.clear();
      g.subSourceId = 0;
    }
  }
  if (edit.subSourceId) {
    g.subSourceId = *edit.subSourceId;
    if (g.subSourceId > 0) {
      g.outboundTag.clear();
      g.nodeGroupId = 0;
    }
  }
  if (!edit.outboundTag.empty()) {
    g.outboundTag = edit.outboundTag;
    g.nodeGroupId = 0;
    g.subSourceId = 0;
  }
  if (edit.policyId != 0) g.policyId = edit.policyId;
  if (edit.enabled) g.enabled = *edit.enabled;
  if (edit.allDevices) g.allDevices = *edit.allDevices;
  // The given list replaces the stored one whole; nothing is merged, so an empty list leaves the
  // group without members.
  if (edit.members) g.members = NullableList<DeviceGroupMember>(*edit.members);
}

void createGroup(Store& store, const WebRequest& req, WebResponse& res) {
  auto body = decodeRequestObject(req.body);
  DeviceGroup g;
  if (!body || !fromJson(*body, g, "DeviceGroup")) return jsonError(res, 400, "参数错误");
  if (auto problem = membersProblem(g.members)) return jsonError(res, 400, *problem);
  // One exit per group; a subscription source wins, then a node group.
  if (g.subSourceId > 0) {
    // The order of precedence is not that of applyGroupEdit: with both a node group and an
    // outbound tag given, creating keeps the node group, while editing keeps the tag.
    g.outboundTag.clear();
    g.nodeGroupId = 0;
  } else if (g.nodeGroupId > 0) {
    g.outboundTag.clear();
  } else if (!g.outboundTag.empty()) {
    // Neither ID is above 0 here, so this only turns a negative one into 0.
    g.nodeGroupId = 0;
    g.subSourceId = 0;
  }
  int32_t id = 0;
  Status added = store.update([&](StoreEdit& e) -> Status {
    // Looked up within the update, so the source is checked against the same data the group is
    // added to. It has to come before the next line, which moves g away.
    if (g.subSourceId > 0 && !findByID(e.data().subSources, g.subSourceId)) return fail("选择的订阅链接不存在");
    id = e.AddGroup(std::move(g));
    return {};
  });
  if (!added) return answerFailedUpdate(res, added.error(), 400);
  jsonResponse(res, 200, nlohmann::json{{"id", id}, {"message", "设备组已创建"}});
}

void editGroup(Store& store, const WebRequest& req, WebResponse& res) {
  auto edit = decodeGroupEdit(req.body);
  if (!edit) return jsonError(res, 400, "参数错误");
  if (edit->members) {
    if (auto problem = membersProblem(*edit->members)) return jsonError(res, 400, *problem);
  }
  bool needReload = false, missing = false;
  Status updated = store.update([&](StoreEdit& e) -> Status {
    const DeviceGroup* old = findByID(e.data().groups, edit->id);
    // Both refusals below come back as a plain failure; this flag lets the answer tell an unknown
    // group (404) from an unknown source (400).
    missing = !old;
    if (missing) return fail("设备组不存在");
    if (edit->subSourceId && *edit->subSourceId > 0 && !findByID(e.data().subSources, *edit->subSourceId)) {
      return fail("选择的订阅链接不存在");
    }
    // Compared before UpdateGroup, while old still shows the values from before the edit. Only
    // given fields count, and only when they differ: sending node group 3 to a group already on 3
    // asks for no reload, nor does a new name alone.
    needReload = (!edit->outboundTag.empty() && edit->outboundTag != old->outboundTag) ||
                 (edit->nodeGroupId && *edit->nodeGroupId != old->nodeGroupId) ||
                 (edit->subSourceId && *edit->subSourceId != old->subSourceId) ||
                 (edit->policyId != 0 && edit->policyId != old->policyId) ||
                 (edit->enabled && *edit->enabled != old->enabled) ||
                 (edit->allDevices && *edit->allDevices != old->allDevices) ||
                 (edit->members && memberSignature(*edit->members) != memberSignature(old->members));
    e.UpdateGroup(edit->id, [&](DeviceGroup& g) { applyGroupEdit(*edit, g); });
    return {};
  });
  if (!updated) return answerFailedUpdate(res, updated.error(), missing ? 404 : 400);
  jsonResponse(res, 200, nlohmann::json{{"message", "设备组已更新"}, {"need_reload", needReload}});
}

void handleGroups(const RouteDeps& d, const WebRequest& req, WebResponse& res) {
  Store& store = d.app.store();
  if (req.method == "GET") {
    // The list is encoded inside Read, so the text comes from one state of the store. The prefix
    // opens the object and the brace appended below closes it.
    std::string body = store.Read([](const StoreData& d) { return encodeAnswerList(d.groups, R"({"groups":)"); });
    body += '}';
    return jsonTextResponse(res, 200, std::move(body));
  }
  if (req.method == "POST") return createGroup(store, req, res);
  // The route's method rule lets through only GET, POST, PUT and DELETE, so whatever passes this
  // line is a DELETE. A method added to that rule needs its own branch above, or it would delete.
  if (req.method == "PUT") return editGroup(store, req, res);
  // DELETE: an ID that does not read as a number names no group.
  auto id = queryID(req);
  if (!id) return jsonError(res, 404, "设备组不存在");
  Status deleted = store.update([&](StoreEdit& e) -> Status {
    if (!e.DeleteGroup(*id)) return fail("设备组不存在");
    return {};
  });
  if (!deleted) return answerFailedUpdate(res, deleted.error(), 404);
  jsonResponse(res, 200, nlohmann::json{{"message", "设备组已删除"}});
}

void handleGroupOrder(const RouteDeps& d, const WebRequest& req, WebResponse& res) {
  auto body = decodeOnlyRequestObject(req.body);
  if (!body) return jsonError(res, 400, "参数错误");
  auto ids = readOptionalIntList(*body, "group_ids");
  // The first test catches a list that cannot be read, the second a body without one; the order
  // cannot be changed without group_ids.
  if (!ids || !*ids) return jsonError(res, 400, "参数错误");

  Store& store = d.app.store();
  bool changed = false;
  Status saved = store.update([&](StoreEdit& e) -> Status {
    auto reordered = e.ReorderGroups(**ids);
    if (!reordered) return fail(reordered.error());
    // Tells whether the order really became another one; it decides need_reload in the answer.
    changed = *reordered;
    return {};
  });
  if (!saved) {
    // A GroupOrderChanged error gets a 409 with its own text; any other failure is logged and
    // answered with 500.
    if (saved.error().find<GroupOrderChanged>()) return jsonError(res, 409, kGroupOrderChangedText);
    KLOG("[API] ⚠ 设备组优先级保存失败: %v", saved.error());
    return jsonError(res, 500, "优先级保存失败，请重试");
  }
  // This is a second call to the store, so the list shows the groups as they stand by then, while
  // changed speaks for this request's update alone.
  std::string answer = store.Read([](const StoreData& d) { return encodeAnswerList(d.groups, R"({"groups":)"); });
  answer += changed ? R"(,"need_reload":true})" : R"(,"need_reload":false})";
  jsonTextResponse(res, 200, std::move(answer));
}

}  // namespace

void addGroupRoutes(RouteTable& t, const RouteDeps& d) {
  t.add("/api/groups", crudMethods(MethodRule::Other::Empty200), withDeps(d, handleGroups));
  // Neither group route names a WorkRule, so both count as quick work: their handlers save to the
  // store and never apply the configuration.
  t.add("/api/groups/order", oneMethod("PUT", MethodRule::Other::JSON405, "method not allowed", "PUT"),
        withDeps(d, handleGroupOrder));
}

void answerOversizeGroupOrder(const RouteTable& t, const WebRequest& req, WebResponse& res) {
  const Route* route = t.find(req.path);
  // The route's handler does not run for such a body, so the method rule is applied here by hand.
  // An oversize POST to the order route thus still gets its 405 with "Allow: PUT", and an oversize
  // PUT gets the 400 below, as does a path without a route.
  if (route && !route->rule.takes(req.method)) return route->rule.refuse(res);
  jsonError(res, 400, "参数错误");
}

}  // namespace korb
