// Node groups: balanced sets of nodes that a device group or the LAN HTTP
// proxy can use as exit. These routes change the store only; the dial test
// changes nothing at all.
#include "api/handler_support.h"
#include "api/json_response.h"
#include "api/node_group_dial.h"
#include "api/request_body.h"
#include "api/routes.h"
#include "core/app/app.h"
#include "core/store/record_list.h"
#include "core/store/store.h"
#include "core/system/logger.h"

namespace korb {

namespace {

using nlohmann::ordered_json;

// The match is exact and case-sensitive, so "roundrobin" and an empty text both count as unknown.
// Creating a group therefore requires a strategy, while an edit has to test for an empty one
// before it asks here.
bool isKnownStrategy(std::string_view s) {
  return s == "random" || s == "roundRobin" || s == "leastLoad" || s == "fallback";
}
constexpr const char* kBadStrategy = "无效的策略，支持: random/roundRobin/leastLoad/fallback";
constexpr const char* kTooFewNodes = "节点组至少需要2个节点";

// Shared by create and edit. The two optionals keep "not sent" apart from a sent value, so an edit
// can switch a group off with false or leave the switch alone. Create uses neither id nor enabled:
// a new group gets its ID from the store and starts enabled.
struct NodeGroupBody {
  int32_t id = 0;
  std::string name;
  std::string strategy;
  std::optional<std::vector<int32_t>> nodeIds;
  std::optional<bool> enabled;
};

Result<NodeGroupBody> decodeNodeGroup(const std::string& text) {
  auto body = decodeRequestObject(text);
  if (!body) return fail(body.error());
  NodeGroupBody g;
  if (auto st = readIntField(*body, "id", g.id); !st) return fail(st.error());
  if (auto st = readTextField(*body, "name", g.name); !st) return fail(st.error());
  if (auto st = readTextField(*body, "strategy", g.strategy); !st) return fail(st.error());
  auto ids = readOptionalIntList(*body, "node_ids");
  auto enabled = readOptionalBool(*body, "enabled");
  // Two layers are checked separately: the outer result tells whether the field could be read, the
  // optional inside it whether it was there at all. A missing field is no error and stays nullopt
  // in the struct.
  if (!ids || !enabled) return fail("参数错误");
  g.nodeIds = std::move(*ids);
  g.enabled = *enabled;
  return g;
}

// The group's fields, then its nodes that still exist in node_ids order
// (null when none does).
ordered_json groupResponse(const NodeGroup& g, Store& store) {
  ordered_json out = g;
  // Starts as null and becomes an array at the first push_back. With node_ids 3, 9, 5 and node 9
  // deleted, nodes holds 3 and then 5.
  ordered_json nodes = nullptr;
  for (int32_t id : g.nodeIds) {
    if (auto n = store.GetNode(id)) nodes.push_back(*n);
  }
  out["nodes"] = std::move(nodes);
  return out;
}

void listGroups(Store& store, WebResponse& res) {
  // Without groups nothing is pushed, so the answer carries null and not an empty array.
  ordered_json list = nullptr;
  for (const NodeGroup& g : store.GetNodeGroups()) list.push_back(groupResponse(g, store));
  jsonResponse(res, 200, ordered_json{{"node_groups", std::move(list)}});
}

void createNodeGroup(Store& store, const WebRequest& req, WebResponse& res) {
  auto body = decodeNodeGroup(req.body);
  if (!body) return jsonError(res, 400, "参数错误");
  if (body->name.empty()) return jsonError(res, 400, "组名不能为空");
  // A missing node_ids becomes an empty list here and is refused by the same size check as a list
  // that is too short.
  std::vector<int32_t> ids = body->nodeIds.value_or(std::vector<int32_t>{});
  if (ids.size() < 2) return jsonError(res, 400, kTooFewNodes);
  if (!isKnownStrategy(body->strategy)) return jsonError(res, 400, kBadStrategy);
  NodeGroup g;
  g.name = body->name;
  g.strategy = body->strategy;
  g.nodeIds = NullableList<int32_t>(ids);
  g.enabled = true;
  int32_t id = 0;
  // The nodes are looked up in the same store change that adds the group, and before the add: one
  // unknown ID ends the change with nothing added.
  Status added = store.update([&](StoreEdit& e) -> Status {
    for (int32_t node : ids) {
      if (!findByID(e.data().nodes, node)) return fail(strf("节点ID %d 不存在", node));
    }
    // g is moved away here, which is why the log line below reads from body and ids.
    id = e.AddNodeGroup(std::move(g));
    return {};
  });
  if (!added) return answerFailedUpdate(res, added.error(), 400);
  KLOG("[API] 创建节点组: ID=%d, Name=%s, Strategy=%s, Nodes=%v", id, body->name, body->strategy, ids);
  jsonResponse(res, 200, nlohmann::json{{"id", id}, {"message", "节点组已创建"}});
}

void editNodeGroup(Store& store, const WebRequest& req, WebResponse& res) {
  auto body = decodeNodeGroup(req.body);
  if (!body) return jsonError(res, 400, "参数错误");
  // Only a list that was sent is measured; without node_ids the group keeps its nodes.
  if (body->nodeIds && body->nodeIds->size() < 2) return jsonError(res, 400, kTooFewNodes);
  // The engines know only these strategies; another text would be stored
  // and then meet an engine that cannot balance by it.
  if (!body->strategy.empty() && !isKnownStrategy(body->strategy)) return jsonError(res, 400, kBadStrategy);
  Status updated = store.update([&](StoreEdit& e) -> Status {
    bool found = e.UpdateNodeGroup(body->id, [&](NodeGroup& g) {
      // An empty name or strategy means "leave as it is", so an edit cannot blank either of them.
      if (!body->name.empty()) g.name = body->name;
      if (!body->strategy.empty()) g.strategy = body->strategy;
      if (body->nodeIds) g.nodeIds = NullableList<int32_t>(*body->nodeIds);
      if (body->enabled) g.enabled = *body->enabled;
    });
    if (!found) return fail("节点组不存在");
    return {};
  });
  if (!updated) return answerFailedUpdate(res, updated.error(), 404);
  jsonResponse(res, 200, nlohmann::json{{"message", "节点组已更新"}});
}

void deleteGroup(Store& store, const WebRequest& req, WebResponse& res) {
  auto id = queryID(req);
  if (!id) return jsonError(res, 400, "无效的ID");
  bool missing = false;
  // The search for users of the group comes before the delete, so a refusal leaves the group in
  // place. The missing flag carries out which of the two refusals happened: 404 for an unknown
  // group, 400 for one still in use.
  Status deleted = store.update([&](StoreEdit& e) -> Status {
    // Disabled device groups count too: enabling one later must not find
    // its exit gone.
    for (const DeviceGroup& g : e.data().groups) {
      if (g.nodeGroupId == *id) return fail(strf("设备组 \"%s\" 正在使用此节点组，请先修改设备组出口", g.name));
    }
    missing = !e.DeleteNodeGroup(*id);
    return missing ? fail("节点组不存在") : Status{};
  });
  if (!deleted) return answerFailedUpdate(res, deleted.error(), missing ? 404 : 400);
  KLOG("[API] 删除节点组: ID=%d", *id);
  jsonResponse(res, 200, nlohmann::json{{"message", "节点组已删除"}});
}

// Whatever is not GET, POST or PUT ends in the delete, so this relies on the method rule of the
// route to keep other methods out.
void handleNodeGroups(const RouteDeps& d, const WebRequest& req, WebResponse& res) {
  Store& store = d.app.store();
  if (req.method == "GET") return listGroups(store, res);
  if (req.method == "POST") return createNodeGroup(store, req, res);
  if (req.method == "PUT") return editNodeGroup(store, req, res);
  deleteGroup(store, req, res);
}

// Takes node IDs rather than a group ID, so a selection can be tried before it is saved as a
// group.
void handleNodeGroupTest(const RouteDeps& d, const WebRequest& req, WebResponse& res) {
  auto body = decodeRequestObject(req.body);
  if (!body) return jsonError(res, 400, "参数错误");
  auto ids = readOptionalIntList(*body, "node_ids");
  if (!ids) return jsonError(res, 400, "参数错误");
  Store& store = d.app.store();
  auto rows = dialNodes(
      ids->value_or(std::vector<int32_t>{}), [&](int32_t id) { return store.GetNode(id); }, kNodeDialTimeout, &d.stop);
  ordered_json results = nullptr;
  for (const DialResult& r : rows) results.push_back(r);
  jsonResponse(res, 200, ordered_json{{"results", std::move(results)}});
}

}  // namespace

void addNodeGroupRoutes(RouteTable& t, const RouteDeps& d) {
  t.add("/api/node-groups", crudMethods(MethodRule::Other::Bare405), withDeps(d, handleNodeGroups));
  // Dialing waits on the network, up to a timeout, hence the long work mark that the plain store
  // route above does without.
  t.add("/api/node-groups/test", bare405("POST"), withDeps(d, handleNodeGroupTest), longWork());
}

}  // namespace korb
