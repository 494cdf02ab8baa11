// Node groups on the real service, one HTTP session: the validation table,
// changes and deletes with data.json after every call, and the dial test
// against listeners inside the service's network namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "api_edit_steps.h"
#include "xray_test_env.h"

namespace korb {
namespace {

using nlohmann::json;
using testing::run;
using testing::ServiceHarness;
using testing::Step;
using testing::unchanged;

// A TCP listener on 127.0.0.1 of the namespace that takes connections into
// its queue; the port is free there.
class Listener {
 public:
  // The socket is created on a thread inside the service's namespace, and a Linux socket stays in
  // the namespace it was created in. That is why the test thread can hold and close the descriptor
  // without entering the namespace itself.
  Listener(const testing::NetNamespace& ns, int port) : port_(port) {
    fd_ = ns.onThread([port] {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port));
      // Nothing here calls accept. The kernel completes the handshake for queued connections, so a
      // dial succeeds as soon as listen has returned, and the backlog of 64 leaves ample room for
      // the three dials to this port.
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return -1;
      }
      return fd;
    });
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }

 private:
  int port_;
  // Stays negative when bind or listen failed; ok() reports that and the destructor then skips the
  // close.
  int fd_ = -1;
};

// Returns a reference into d, so the expectation lambdas can assign through it. The document must
// outlive the reference.
json& nodeGroup(json& d, int id) { return testing::byID(d["node_groups"], id); }

TEST(EditAPINodeGroups, ValidationChangesDeletesAndTheDialTest) {
  ServiceHarness svc;
  START_OR_SKIP(svc);
  // Declared after svc, so it is closed before the harness goes away, and it stays open through
  // the dial test. Nodes 1, 4 and 5 point at this port.
  Listener open(svc.ns(), 20443);
  ASSERT_TRUE(open.ok());
  // Host and port sit inside the base64 part, so the service has to decode the link before it can
  // find the address to dial.
  const std::string ss = "ss://" + testing::base64("aes-128-gcm:secret@127.0.0.1:20443") + "#all-base64";
  const std::string vmessNoPort = "vmess://" + testing::base64(R"({"add":"127.0.0.1"})");
  // The order fixes the IDs: the links are posted one by one and become nodes 1 to 5, which the
  // group requests and the dial table below refer to by number.
  const std::string nodes[] = {"vless://id@127.0.0.1:20443?security=none#open", "trojan://pw@127.0.0.1:1#closed",
                               vmessNoPort, ss, "trojan://pw@127.0.0.1:20443?sni=x&type=tcp#query"};
  for (const auto& link : nodes) {
    ASSERT_EQ(svc.call("POST", "/api/nodes", json{{"name", "n"}, {"link", link}}.dump()).status, 200);
  }

  run(svc, {"GET", "/api/node-groups", "", 200, R"({"node_groups":null})", unchanged});
  // Several bodies are wrong in more than one way, to pin the order of the checks: name, then node
  // count, then strategy. With an empty name, strategy "nope" and one node, the answer is about
  // the name. "roundrobin" shows that the strategy is case-sensitive, and [1,99,98] that the first
  // unknown ID is the one reported.
  struct Refusal {
    std::string body, error;
  } refusals[] = {
      {"bad", "参数错误"},
      {R"({"name":"G","strategy":"random","node_ids":"1,2"})", "参数错误"},
      {R"({"name":"","strategy":"nope","node_ids":[1]})", "组名不能为空"},
      {R"({"name":"G","strategy":"nope","node_ids":[1]})", "节点组至少需要2个节点"},
      {R"({"name":"G","strategy":"random"})", "节点组至少需要2个节点"},
      {R"({"name":"G","strategy":"roundrobin","node_ids":[1,2]})",
       "无效的策略，支持: random/roundRobin/leastLoad/fallback"},
      {R"({"name":"G","strategy":"random","node_ids":[1,99,98]})", "节点ID 99 不存在"},
  };
  for (const auto& r : refusals) {
    run(svc, {"POST", "/api/node-groups", r.body, 400, R"({"error":")" + r.error + R"("})", unchanged});
  }
  // Builds the expected change for a new group. The inner lambda copies its arguments because it
  // runs after this call has returned, and it reads data.json only then, since created_at can be
  // taken from the file only once the group is stored.
  auto created = [&](int id, const std::string& name, const std::string& strategy, json ids) {
    return [=, &svc](json& w) {
      json d = svc.data();
      json g = {{"id", id},        {"name", name},    {"strategy", strategy},
                {"node_ids", ids}, {"enabled", true}, {"created_at", nodeGroup(d, id)["created_at"]}};
      w["node_groups"].push_back(g);
      w["next_node_group_id"] = id + 1;
    };
  };
  // The minimum of two counts entries, not distinct nodes, so [1,1] passes.
  run(svc, {"POST", "/api/node-groups", R"({"name":"G","strategy":"leastLoad","node_ids":[1,1]})", 200,
            R"({"id":1,"message":"节点组已创建"})", created(1, "G", "leastLoad", {1, 1})});
  EXPECT_NE(svc.log().find("[API] 创建节点组: ID=1, Name=G, Strategy=leastLoad, Nodes=[1 1]"), std::string::npos);
  run(svc, {"POST", "/api/node-groups", R"({"name":"H","strategy":"roundRobin","node_ids":[2,3]})", 200,
            R"({"id":2,"message":"节点组已创建"})", created(2, "H", "roundRobin", {2, 3})});

  // The list carries each group's nodes in node_ids order.
  json listed = ServiceHarness::json(svc.call("GET", "/api/node-groups"));
  json d = svc.data();
  json g1 = nodeGroup(d, 1), g2 = nodeGroup(d, 2);
  // Node 1 appears twice because the list follows node_ids entry by entry and does not merge
  // duplicates.
  g1["nodes"] = {testing::byID(d["nodes"], 1), testing::byID(d["nodes"], 1)};
  g2["nodes"] = {testing::byID(d["nodes"], 2), testing::byID(d["nodes"], 3)};
  EXPECT_EQ(listed, (json{{"node_groups", {g1, g2}}}));

  const std::string updated = R"({"message":"节点组已更新"})";
  // The edits run in order, each on the state the previous one left. A field missing from the body
  // keeps its value, and a null node_ids counts as missing, while an empty list is refused for
  // having too few nodes. [5] fails on the count as well, although node 5 exists.
  std::vector<Step> edits = {
      {"PUT", "/api/node-groups", R"({"id":1,"node_ids":[]})", 400, R"({"error":"节点组至少需要2个节点"})", unchanged},
      {"PUT", "/api/node-groups", R"({"id":1,"node_ids":[5]})", 400, R"({"error":"节点组至少需要2个节点"})", unchanged},
      {"PUT", "/api/node-groups", R"({"id":1,"strategy":"bogus"})", 400,
       R"({"error":"无效的策略，支持: random/roundRobin/leastLoad/fallback"})", unchanged},
      {"PUT", "/api/node-groups", R"({"id":9,"name":"x"})", 404, R"({"error":"节点组不存在"})", unchanged},
      {"PUT", "/api/node-groups", "[", 400, R"({"error":"参数错误"})", unchanged},
      {"PUT", "/api/node-groups", R"({"id":1,"enabled":false})", 200, updated,
       [](json& w) { nodeGroup(w, 1)["enabled"] = false; }},
      {"PUT", "/api/node-groups", R"({"id":1,"name":"G2","strategy":"random","node_ids":null})", 200, updated,
       [](json& w) {
         nodeGroup(w, 1)["name"] = "G2";
         nodeGroup(w, 1)["strategy"] = "random";
       }},
      {"PUT", "/api/node-groups", R"({"id":1,"node_ids":[4,5,99]})", 200, updated,
       [](json& w) {
         // Unlike creation, an update accepts the unknown node 99 and stores it. The last list
         // check relies on this group holding 4, 5 and 99.
         nodeGroup(w, 1)["node_ids"] = {4, 5, 99};
       }},
  };
  for (const auto& e : edits) run(svc, e);

  // The dial test changes nothing and answers in request order.
  json before = svc.data();
  auto tested = svc.call("POST", "/api/node-groups/test", R"({"node_ids":[1,2,3,4,5,99]})");
  ASSERT_EQ(tested.status, 200);
  testing::expectDataChange(before, svc.data(), unchanged, "dial test");
  json rows = ServiceHarness::json(tested)["results"];
  ASSERT_EQ(rows.size(), 6u) << tested.body;
  // An empty error here means that the row must have no "error" key at all. Node 3 has no port in
  // its link and therefore no address, and 99 is not a stored node.
  struct Row {
    int id;
    std::string address, status, error;
  } want[] = {
      {1, "127.0.0.1:20443", "ok", ""}, {2, "127.0.0.1:1", "fail", "dial tcp 127.0.0.1:1: connect: connection refused"},
      {3, "", "fail", "无法解析地址"},  {4, "127.0.0.1:20443", "ok", ""},
      {5, "127.0.0.1:20443", "ok", ""}, {99, "", "fail", "节点不存在"},
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(rows[i]["node_id"], want[i].id) << i;
    EXPECT_EQ(rows[i]["name"], want[i].id == 99 ? "" : "n") << i;
    EXPECT_EQ(rows[i]["address"], want[i].address) << i;
    EXPECT_EQ(rows[i]["status"], want[i].status) << i;
    // value() yields "" for a missing key, so this line alone cannot tell a missing error from an
    // empty one; the next line does.
    EXPECT_EQ(rows[i].value("error", ""), want[i].error) << i;
    EXPECT_EQ(rows[i].contains("error"), !want[i].error.empty()) << i;
  }
  // Compares raw text because parsed objects compare equal whatever their key order. The first 47
  // characters reach up to the opening quote of the address.
  EXPECT_EQ(tested.body.substr(0, 47), R"({"results":[{"node_id":1,"name":"n","address":")");
  run(svc, {"POST", "/api/node-groups/test", R"({"node_ids":[]})", 200, R"({"results":null})", unchanged});
  run(svc, {"POST", "/api/node-groups/test", "x", 400, R"({"error":"参数错误"})", unchanged});
  run(svc, {"GET", "/api/node-groups/test", "", 405, "", unchanged});

  // Deletes: a disabled device group still holds its node group.
  ASSERT_EQ(svc.call("POST", "/api/groups", R"({"name":"kids","node_group_id":1})").status, 200);
  run(svc, {"DELETE", "/api/node-groups", "", 400, R"({"error":"无效的ID"})", unchanged});
  // In a raw string the backslashes are kept, so the expected body contains the quotes around kids
  // in their JSON-escaped form.
  run(svc, {"DELETE", "/api/node-groups?id=1", "", 400,
            R"({"error":"设备组 \"kids\" 正在使用此节点组，请先修改设备组出口"})", unchanged});
  run(svc, {"DELETE", "/api/node-groups?id=99", "", 404, R"({"error":"节点组不存在"})", unchanged});
  // Group 2 sits at index 1; group 1 stays at index 0, still held by "kids".
  run(svc, {"DELETE", "/api/node-groups?id=2", "", 200, R"({"message":"节点组已删除"})",
            [](json& w) { w["node_groups"].erase(1); }});
  // A group whose nodes are all gone lists none.
  for (int id : {4, 5}) ASSERT_EQ(svc.call("DELETE", "/api/nodes?id=" + std::to_string(id)).status, 200);
  // Group 1 holds 4, 5 and 99. The first two have just been deleted and 99 never existed, so
  // nothing is left to list and the answer is null, not an empty array.
  EXPECT_TRUE(ServiceHarness::json(svc.call("GET", "/api/node-groups"))["node_groups"][0]["nodes"].is_null());
  run(svc, {"PATCH", "/api/node-groups", "", 405, "", unchanged});
}

}  // namespace
}  // namespace korb
