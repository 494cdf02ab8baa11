// Device groups and their order on the real service: one HTTP session over
// the group routes, the order table, and an order that cannot be written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "api_edit_steps.h"

namespace korb {
namespace {

using nlohmann::json;
using testing::run;
using testing::ServiceHarness;
using testing::Step;
using testing::unchanged;

// Hands back a reference into the document, so an assignment through it edits the expected data
// itself. The change functions below rely on that.
json& group(json& d, int id) { return testing::byID(d["groups"], id); }

// The record the service is expected to store for a group created with nothing but a name. Every
// key is spelled out because the comparison is with the whole stored group. The empty members list
// must be json::array(), as a bare pair of braces would become null.
json newGroup(int id, const std::string& name) {
  return {{"id", id},       {"name", name},     {"outbound_tag", ""},   {"node_group_id", 0},      {"sub_source_id", 0},
          {"policy_id", 0}, {"enabled", false}, {"all_devices", false}, {"members", json::array()}};
}

// Writes all three keys even when empty, so the same value can serve as the request's member and
// as the stored one it is compared with.
json member(const std::string& ip, const std::string& mac, const std::string& name = "") {
  return {{"ip", ip}, {"mac", mac}, {"device_name", name}};
}

// The json parameter lets callers pass a braced list of pairs, which becomes an object before it
// is dumped.
std::string body(const json& j) { return j.dump(); }

std::string updated(bool needReload) {
  return std::string(R"({"message":"设备组已更新","need_reload":)") + (needReload ? "true" : "false") + "}";
}

TEST(EditAPIGroups, OneSessionOverTheGroupRoutes) {
  ServiceHarness svc;
  START_OR_SKIP(svc);
  json first = svc.data();
  // Later ids build on this: the one group present has id 1, so the first one created below gets
  // 2.
  ASSERT_EQ(first["groups"].size(), 1u) << "the first run's group for every device";
  run(svc, {"GET", "/api/groups", "", 200, "", unchanged});
  EXPECT_EQ(ServiceHarness::json(svc.call("GET", "/api/groups"))["groups"], first["groups"]);

  // Creation: a bare name gives a disabled group on the global policy.
  run(svc, {"POST", "/api/groups", R"({"name":"A"})", 200, R"({"id":2,"message":"设备组已创建"})", [](json& w) {
              // A creation touches two places in the data: the list, where the new group goes
              // last, and the counter that gives out the next id.
              w["groups"].push_back(newGroup(2, "A"));
              w["next_group_id"] = 3;
            }});
  // A node group wins over an outbound tag at creation.
  run(svc, {"POST", "/api/groups", R"({"id":77,"name":"N","outbound_tag":"proxy-1","node_group_id":2})", 200,
            R"({"id":3,"message":"设备组已创建"})", [](json& w) {
              // The id 77 in the request counts for nothing; the group gets 3 from the counter.
              json g = newGroup(3, "N");
              g["node_group_id"] = 2;
              w["groups"].push_back(g);
              w["next_group_id"] = 4;
            }});
  // The second member has an IP and no MAC, which is accepted. Both members are used again below,
  // reordered and renamed, to tell which member edits need a reload.
  json members = json::array({member("192.168.1.10", "aa:bb:cc:dd:ee:01", "phone"), member("192.168.1.11", "")});
  run(svc, {"POST", "/api/groups", body({{"name", "M"}, {"enabled", true}, {"members", members}}), 200,
            R"({"id":4,"message":"设备组已创建"})", [&](json& w) {
              json g = newGroup(4, "M");
              g["enabled"] = true;
              g["members"] = members;
              w["groups"].push_back(g);
              w["next_group_id"] = 5;
            }});
  struct Refusal {
    std::string body, error;
  } refusals[] = {
      {R"({"name":"S","sub_source_id":9})", "选择的订阅链接不存在"},
      {R"({"name":"X","members":[{"mac":"aa:bb"}]})", "设备 MAC 地址无效: aa:bb"},
      {R"({"name":"X","members":[{"ip":"10.0.0.300"}]})", "设备 IP 地址无效: 10.0.0.300"},
      {R"({"name":"X","members":[{"ip":"10.0.0.0/40"}]})", "设备 IP 地址无效: 10.0.0.0/40"},
      {R"({"name":"X","members":[{"ip":"192.168.1.0/024"}]})", "设备 IP 地址无效: 192.168.1.0/024"},
      {R"({"name":"X","members":[{"ip":" 10.0.0.1"}]})", "设备 IP 地址无效:  10.0.0.1"},
      {R"({"name":"X","members":"all"})", "参数错误"},
      {"nonsense", "参数错误"},
  };
  for (const auto& r : refusals) {
    // The message is pasted between quotes unescaped, which works as long as no entry holds a
    // quote or a backslash. Comparing against unchanged data also shows that a refusal uses up no
    // id.
    run(svc, {"POST", "/api/groups", r.body, 400, R"({"error":")" + r.error + R"("})", unchanged});
  }

  // Edits and whether the engine must reload.
  json reversed = json::array({member("192.168.1.11", ""), member("192.168.1.10", "aa:bb:cc:dd:ee:01", "phone")});
  // Same addresses in the same order as in reversed, with only the device names different. So the
  // step with reversed shows that member order needs a reload, and the step with this one that
  // names do not.
  json renamed = json::array({member("192.168.1.11", "", "tablet"), member("192.168.1.10", "aa:bb:cc:dd:ee:01")});
  // The steps run in order, each on what the one before left, so moving one changes what the later
  // ones expect. Enabling group 4 needs no reload because it was created enabled. A field missing
  // from the request keeps its value, and a null members list counts as missing, while an empty
  // one removes the members.
  std::vector<Step> edits = {
      {"PUT", "/api/groups", R"({"id":4,"name":"B"})", 200, updated(false), [](json& w) { group(w, 4)["name"] = "B"; }},
      {"PUT", "/api/groups", R"({"id":4,"enabled":true})", 200, updated(false), unchanged},
      {"PUT", "/api/groups", R"({"id":2,"enabled":true})", 200, updated(true),
       [](json& w) { group(w, 2)["enabled"] = true; }},
      {"PUT", "/api/groups", body({{"id", 4}, {"members", reversed}}), 200, updated(true),
       [&](json& w) { group(w, 4)["members"] = reversed; }},
      {"PUT", "/api/groups", body({{"id", 4}, {"members", renamed}}), 200, updated(false),
       [&](json& w) { group(w, 4)["members"] = renamed; }},
      {"PUT", "/api/groups", R"({"id":4,"policy_id":0})", 200, updated(false), unchanged},
      {"PUT", "/api/groups", R"({"id":4,"policy_id":3})", 200, updated(true),
       [](json& w) { group(w, 4)["policy_id"] = 3; }},
      // The outbound tag wins over a node group when editing.
      {"PUT", "/api/groups", R"({"id":3,"outbound_tag":"proxy-1","node_group_id":2})", 200, updated(true),
       [](json& w) {
         // Group 3 still has node group 2 from its creation; setting the tag resets that to 0.
         group(w, 3)["outbound_tag"] = "proxy-1";
         group(w, 3)["node_group_id"] = 0;
       }},
      {"PUT", "/api/groups", R"({"id":3,"node_group_id":5})", 200, updated(true),
       [](json& w) {
         // The request names only the node group, yet the tag proxy-1 goes too: a group keeps one
         // of the two at a time.
         group(w, 3)["outbound_tag"] = "";
         group(w, 3)["node_group_id"] = 5;
       }},
      {"PUT", "/api/groups", R"({"id":3,"node_group_id":0})", 200, updated(true),
       [](json& w) { group(w, 3)["node_group_id"] = 0; }},
      {"PUT", "/api/groups", R"({"id":2,"all_devices":true})", 200, updated(true),
       [](json& w) { group(w, 2)["all_devices"] = true; }},
      {"PUT", "/api/groups", R"({"id":4,"sub_source_id":9})", 400, R"({"error":"选择的订阅链接不存在"})", unchanged},
      {"PUT", "/api/groups", R"({"id":4,"members":[{"mac":"zz"}]})", 400, R"({"error":"设备 MAC 地址无效: zz"})",
       unchanged},
      {"PUT", "/api/groups", R"({"id":99,"name":"x"})", 404, R"({"error":"设备组不存在"})", unchanged},
      {"PUT", "/api/groups", R"({"id":"4"})", 400, R"({"error":"参数错误"})", unchanged},
      {"PUT", "/api/groups", R"({"id":4,"members":[]})", 200, updated(true),
       [](json& w) { group(w, 4)["members"] = json::array(); }},
      {"PUT", "/api/groups", R"({"id":4,"members":null})", 200, updated(false), unchanged},
  };
  for (const auto& e : edits) run(svc, e);

  // An id that is no number is answered like an unknown group, with 404 and not 400.
  run(svc, {"DELETE", "/api/groups?id=abc", "", 404, R"({"error":"设备组不存在"})", unchanged});
  run(svc, {"DELETE", "/api/groups?id=99", "", 404, R"({"error":"设备组不存在"})", unchanged});
  // Here erase takes a position, not an id: the list holds 1, 2, 3, 4, so position 1 is group 2.
  // The id counter is expected to stay, so a deleted id is not given out again.
  run(svc,
      {"DELETE", "/api/groups?id=2", "", 200, R"({"message":"设备组已删除"})", [](json& w) { w["groups"].erase(1); }});
  run(svc, {"PATCH", "/api/groups", "", 200, "", unchanged});
  EXPECT_EQ(svc.call("PATCH", "/api/groups").body, "");
}

// Tells whether a file was replaced: a new file moved over the old name has another inode, while
// one rewritten in place would keep it.
ino_t inode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

TEST(EditAPIGroups, OrderTable) {
  ServiceHarness svc;
  START_OR_SKIP(svc);
  ASSERT_EQ(svc.call("POST", "/api/groups", R"({"name":"two"})").status, 200);
  ASSERT_EQ(svc.call("POST", "/api/groups", R"({"name":"three"})").status, 200);
  const std::string dataFile = svc.root().at("/etc/tandu-proxy/data.json");
  // Builds a change function that puts the expected groups in the given order. The ids are
  // captured by value because the inner lambda runs after the outer call has returned. The groups
  // are copied into a new array first, so the old list stays whole while it is searched.
  auto order = [](std::vector<int> ids) {
    return [ids](json& w) {
      json sorted = json::array();
      for (int id : ids) sorted.push_back(testing::byID(w["groups"], id));
      w["groups"] = sorted;
    };
  };
  // Reads the stored groups when called, so it must come after the request whose answer it is
  // compared with.
  auto ordered = [&](bool needReload) { return json{{"groups", svc.data()["groups"]}, {"need_reload", needReload}}; };
  const std::string changed = R"({"error":"设备组列表已变更，请刷新后重试"})";
  const std::string bad = R"({"error":"参数错误"})";

  auto first = svc.call("PUT", "/api/groups/order", R"({"group_ids":[3,1,2]})");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(ServiceHarness::json(first), ordered(true));
  // Answer and store agreeing does not prove the order right, so the ids are checked on their own.
  json ids = json::array(), stored = svc.data();
  for (const auto& g : stored["groups"]) ids.push_back(g["id"]);
  EXPECT_EQ(ids, json::array({3, 1, 2}));
  EXPECT_EQ(ServiceHarness::json(svc.call("GET", "/api/groups")), (json{{"groups", svc.data()["groups"]}}));
  ino_t written = inode(dataFile);
  auto again = svc.call("PUT", "/api/groups/order", R"({"group_ids":[3,1,2]})");
  EXPECT_EQ(ServiceHarness::json(again), ordered(false));
  EXPECT_EQ(inode(dataFile), written) << "the same order again writes nothing";

  // The stored order is 3, 1, 2 here, so a wrongly accepted 1, 2, 3 would show as a change. A
  // well-formed list that does not name each group exactly once gets 409: one missing, one twice,
  // one unknown, one too many. A body that is not a single object with a list gets 400.
  std::vector<Step> refused = {
      {"PUT", "/api/groups/order", R"({"group_ids":[1,2]})", 409, changed, unchanged},
      {"PUT", "/api/groups/order", R"({"group_ids":[1,2,2]})", 409, changed, unchanged},
      {"PUT", "/api/groups/order", R"({"group_ids":[1,2,4]})", 409, changed, unchanged},
      {"PUT", "/api/groups/order", R"({"group_ids":[1,2,3,4]})", 409, changed, unchanged},
      {"PUT", "/api/groups/order", R"({"group_ids":null})", 400, bad, unchanged},
      {"PUT", "/api/groups/order", R"({})", 400, bad, unchanged},
      {"PUT", "/api/groups/order", R"({"group_ids":[1,2,3]}{"group_ids":[1,2,3]})", 400, bad, unchanged},
      {"PUT", "/api/groups/order", R"({"group_ids":[1,2,3]} x)", 400, bad, unchanged},
      {"PUT", "/api/groups/order", R"({"group_ids":"1,2,3"})", 400, bad, unchanged},
      {"PUT", "/api/groups/order", "", 400, bad, unchanged},
      // Over the limit even though the order in it is good.
      {"PUT", "/api/groups/order", R"({"group_ids":[1,2,3]})" + std::string(1048576, ' '), 400, bad, unchanged},
      {"GET", "/api/groups/order", "", 405, R"({"error":"method not allowed"})", unchanged},
  };
  for (const auto& s : refused) run(svc, s);
  EXPECT_EQ(svc.call("GET", "/api/groups/order").header("allow"), "PUT");

  // A body of exactly the limit is read.
  std::string atLimit = R"({"group_ids":[1,2,3]})";
  // The object takes 21 bytes, so 1048555 blanks fill it up to 1048576. Blanks after the object
  // are allowed, unlike the other trailing text refused above.
  atLimit.append(1048576 - atLimit.size(), ' ');
  run(svc, {"PUT", "/api/groups/order", atLimit, 200, "", order({1, 2, 3})});

  // With no groups at all, the empty order is the order.
  for (int id : {1, 2, 3}) ASSERT_EQ(svc.call("DELETE", "/api/groups?id=" + std::to_string(id)).status, 200);
  // An empty list is a valid order, unlike a null or missing one, and as it changes nothing it
  // needs no reload.
  run(svc, {"PUT", "/api/groups/order", R"({"group_ids":[]})", 200, R"({"groups":[],"need_reload":false})", unchanged});
}

// The data directory cannot be written (the service runs as an ordinary
// user here, so the directory's mode holds): the order is refused with 500
// and stays as it was, in memory and on disk.
TEST(EditAPIGroups, AnOrderThatCannotBeSavedIsUndone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the service as another user";
  testing::ServiceOptions o;
  // Root would write to the directory whatever its mode, so the service runs under another user
  // id.
  o.prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  o.prepare = [](const testing::TempRoot& root) {
    // The service's user must own the tree to save anything in it. lchown changes a link itself
    // and not its target, and the iterator leaves out the root directory, which is why that gets a
    // call of its own.
    for (const auto& e : std::filesystem::recursive_directory_iterator(root.path())) {
      (void)::lchown(e.path().c_str(), 65534, 65534);
    }
    (void)::chown(root.path().c_str(), 65534, 65534);
  };
  ServiceHarness svc(o);
  START_OR_SKIP(svc);
  // These creations succeed while the directory is still writable, so the later failure comes from
  // the mode alone.
  ASSERT_EQ(svc.call("POST", "/api/groups", R"({"name":"two"})").status, 200);
  ASSERT_EQ(svc.call("POST", "/api/groups", R"({"name":"three"})").status, 200);
  const std::string dir = svc.root().at("/etc/tandu-proxy");
  json before = svc.data();
  ASSERT_EQ(before["groups"].size(), 3u);

  // Without the write bit no file can be created in the directory or renamed into it, even by its
  // owner.
  ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
  run(svc, {"PUT", "/api/groups/order", R"({"group_ids":[3,2,1]})", 500, R"({"error":"优先级保存失败，请重试"})",
            unchanged});
  // The step before compared the stored data; this asks the running service, which must not go on
  // serving the order it failed to save.
  EXPECT_EQ(ServiceHarness::json(svc.call("GET", "/api/groups"))["groups"], before["groups"]) << "undone in memory";
  EXPECT_NE(svc.log().find("[API] ⚠ 设备组优先级保存失败: "), std::string::npos) << svc.log();

  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  // The same order again, now writable. Had the service kept 3, 2, 1 in memory, it would take this
  // for no change and write nothing, so group 3 coming first in the data also shows that the undo
  // worked.
  auto retried = svc.call("PUT", "/api/groups/order", R"({"group_ids":[3,2,1]})");
  EXPECT_EQ(retried.status, 200) << retried.body;
  EXPECT_EQ(svc.data()["groups"][0]["id"], 3);
}

}  // namespace
}  // namespace korb
