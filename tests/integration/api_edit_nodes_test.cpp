// The node routes of the real service, one HTTP session: every answer, and
// after every call data.json holding exactly what the call changed.
#include <gtest/gtest.h>

#include "api_edit_steps.h"

namespace korb {
namespace {

using nlohmann::json;
using testing::ServiceHarness;

using testing::run;
using testing::Step;
using testing::unchanged;

json& node(json& d, int id) { return testing::byID(d["nodes"], id); }

// The list answer shows the nodes as stored, however often it was asked.
void expectListed(ServiceHarness& svc, const std::string& when) {
  json d = svc.data();
  EXPECT_EQ(ServiceHarness::json(svc.call("GET", "/api/nodes")), (json{{"nodes", d["nodes"]}})) << when;
}

// A node as the POST stores it; the time of addition is taken from the file.
json addedNode(const json& after, int id, const std::string& name, const std::string& protocol, const std::string& link,
               const std::string& country, bool isDefault) {
  json created;
  for (const auto& n : after["nodes"]) {
    if (n["id"] == id) created = n["created_at"];
  }
  EXPECT_TRUE(created.is_string()) << "node " << id << " has its time of addition";
  return {{"id", id},
          {"name", name},
          {"protocol", protocol},
          {"link", link},
          {"country", country},
          {"outbound_tag", "proxy-" + std::to_string(id)},
          {"test_result", "untested"},
          {"test_ip", ""},
          {"ping_latency", 0},
          {"test_latency", 0},
          {"enabled", true},
          {"is_default", isDefault},
          {"chain_proxy_id", 0},
          {"created_at", created},
          {"month_upload", 0},
          {"month_download", 0},
          {"total_upload", 0},
          {"total_download", 0},
          {"traffic_month", ""},
          {"node_type", "user"}};
}

TEST(EditAPINodes, OneSessionOverEveryNodeRoute) {
  ServiceHarness svc;
  START_OR_SKIP(svc);
  // Besides the group the first run made, one bound to a node group: the
  // first node's tag reaches both, since only the tag is looked at.
  ASSERT_EQ(svc.call("POST", "/api/groups", R"({"name":"NG","node_group_id":7,"enabled":true})").status, 200);
  const std::string hk = "vless://id@hk.example.com:443?security=tls#HK";

  run(svc, {"GET", "/api/nodes", "", 200, R"({"nodes":[]})", unchanged});
  json before = svc.data();
  run(svc, {"POST", "/api/nodes", R"({"name":"香港 01","link":")" + hk + R"("})", 200,
            R"({"id":1,"message":"节点已添加"})", [&](json& w) {
              w["nodes"] = json::array({addedNode(svc.data(), 1, "香港 01", "vless", hk, "HK", true)});
              w["next_node_id"] = 2;
              for (auto& g : w["groups"]) g["outbound_tag"] = "proxy-1";
            }});
  std::string log = svc.log();
  auto firstDefault = log.find("[API] 首个节点自动设为默认: ID=1, Name=香港 01");
  ASSERT_NE(firstDefault, std::string::npos) << log;
  EXPECT_LT(firstDefault, log.find("[API] 添加节点: ID=1, Name=香港 01, Protocol=vless"));

  struct Added {
    std::string body;
    int id;
    std::string name, protocol, link;
  } added[] = {
      {R"({"name":"b","protocol":"VLESS","link":"vless://id@b.example:443"})", 2, "b", "VLESS",
       "vless://id@b.example:443"},
      {R"({"name":"c","link":"hy2://pw@c.example:443"})", 3, "c", "hysteria2", "hy2://pw@c.example:443"},
      {R"({"name":"d","link":"foo://d.example:1"})", 4, "d", "", "foo://d.example:1"},
      {R"({"name":"e","link":" "})", 5, "e", "", " "},  // white space is a link
  };
  for (const auto& a : added) {
    run(svc, {"POST", "/api/nodes", a.body, 200, R"({"id":)" + std::to_string(a.id) + R"(,"message":"节点已添加"})",
              [&](json& w) {
                w["nodes"].push_back(addedNode(svc.data(), a.id, a.name, a.protocol, a.link, "", false));
                w["next_node_id"] = a.id + 1;
              }});
  }
  EXPECT_EQ(svc.log().find("首个节点自动设为默认: ID=2"), std::string::npos);
  expectListed(svc, "after the additions");
  run(svc, {"POST", "/api/nodes", R"({"name":"x","link":""})", 400, R"({"error":"链接不能为空"})", unchanged});
  run(svc, {"POST", "/api/nodes", R"({"name":1,"link":"vless://a@b:1"})", 400, R"({"error":"参数错误"})", unchanged});
  run(svc, {"POST", "/api/nodes", "{not json", 400, R"({"error":"参数错误"})", unchanged});

  // Edits.
  run(svc, {"PUT", "/api/nodes", R"({"id":1,"name":"香港 02"})", 200, R"({"message":"节点已更新"})",
            [](json& w) { node(w, 1)["name"] = "香港 02"; }});
  expectListed(svc, "after a rename");
  run(svc, {"PUT", "/api/nodes", R"({"id":1})", 200, R"({"message":"节点已更新"})", unchanged});
  run(svc, {"PUT", "/api/nodes", R"({"id":99,"name":"x"})", 404, R"({"error":"节点不存在"})", unchanged});
  // A test gives node 2 results (no engine is installed: "fail"); a new link
  // clears them and keeps the protocol when the scheme is unknown.
  run(svc, {"GET", "/api/nodes/test?id=2", "", 200, "", [](json& w) { node(w, 2)["test_result"] = "fail"; }});
  run(svc, {"PUT", "/api/nodes", R"({"id":2,"link":"foo://new.example:2"})", 200, R"({"message":"节点已更新"})",
            [](json& w) {
              node(w, 2)["link"] = "foo://new.example:2";
              node(w, 2)["test_result"] = "untested";
            }});
  run(svc, {"PUT", "/api/nodes", R"({"id":4,"link":"trojan://pw@d.example:443"})", 200, "", [](json& w) {
              node(w, 4)["link"] = "trojan://pw@d.example:443";
              node(w, 4)["protocol"] = "trojan";
            }});

  // Chain proxies: 3 -> 2 -> 5 and the checks in their order.
  auto chain = [](int id, int to) {
    return R"({"id":)" + std::to_string(id) + R"(,"chain_proxy_id":)" + std::to_string(to) + "}";
  };
  const std::string chained = R"({"message":"前置代理已更新，需要重载后生效"})";
  run(svc,
      {"PUT", "/api/nodes/chain-proxy", chain(2, 5), 200, chained, [](json& w) { node(w, 2)["chain_proxy_id"] = 5; }});
  run(svc,
      {"PUT", "/api/nodes/chain-proxy", chain(3, 2), 200, chained, [](json& w) { node(w, 3)["chain_proxy_id"] = 2; }});
  run(svc,
      {"PUT", "/api/nodes", R"({"id":4,"enabled":false})", 200, "", [](json& w) { node(w, 4)["enabled"] = false; }});
  struct Refusal {
    std::string body, error;
  } refusals[] = {
      {chain(1, 1), "前置代理不能选择自身"},
      {chain(99, 2), "节点不存在"},
      {chain(1, 99), "前置代理节点不存在"},
      {chain(1, 4), "前置代理节点未启用"},
      {chain(2, 3), "前置代理不能形成循环"},
      {chain(1, 3), "前置代理最多支持 2 级"},
      {chain(99, 0), "节点不存在"},
      {chain(0, 2), "参数错误"},
      {"[", "参数错误"},
  };
  for (const auto& r : refusals) {
    run(svc, {"PUT", "/api/nodes/chain-proxy", r.body, 400, R"({"error":")" + r.error + R"("})", unchanged});
  }
  run(svc, {"GET", "/api/nodes/chain-proxy", "", 405, R"({"error":"方法不允许"})", unchanged});
  run(svc,
      {"PUT", "/api/nodes/chain-proxy", chain(1, 2), 200, chained, [](json& w) { node(w, 1)["chain_proxy_id"] = 2; }});
  run(svc,
      {"PUT", "/api/nodes/chain-proxy", chain(1, 0), 200, chained, [](json& w) { node(w, 1)["chain_proxy_id"] = 0; }});
  run(svc,
      {"PUT", "/api/nodes/chain-proxy", chain(1, 2), 200, chained, [](json& w) { node(w, 1)["chain_proxy_id"] = 2; }});
  // Disabling node 2 frees the two nodes that reached their servers through it.
  run(svc, {"PUT", "/api/nodes", R"({"id":2,"enabled":false})", 200, R"({"message":"节点已更新"})", [](json& w) {
              node(w, 2)["enabled"] = false;
              node(w, 1)["chain_proxy_id"] = 0;
              node(w, 3)["chain_proxy_id"] = 0;
            }});
  EXPECT_NE(svc.log().find("[API] 节点 ID=2 已禁用，清理 2 个前置代理引用"), std::string::npos);

  // The default node; a disabled one may be chosen, and GET with a body works.
  run(svc, {"POST", "/api/nodes/set-default", R"({"id":3})", 200, R"({"message":"默认节点已设置"})", [](json& w) {
              node(w, 1)["is_default"] = false;
              node(w, 3)["is_default"] = true;
            }});
  run(svc, {"GET", "/api/nodes/set-default", R"({"id":2})", 200, "", [](json& w) {
              node(w, 3)["is_default"] = false;
              node(w, 2)["is_default"] = true;
            }});
  run(svc, {"POST", "/api/nodes/set-default", R"({"id":99})", 404, R"({"error":"节点不存在"})", unchanged});
  run(svc, {"POST", "/api/nodes/set-default", "{}", 400, R"({"error":"请指定节点 ID"})", unchanged});

  // Deletes: the default node goes without a successor, groups keep tags.
  run(svc, {"DELETE", "/api/nodes?id=x", "", 400, R"({"error":"无效的ID"})", unchanged});
  run(svc, {"DELETE", "/api/nodes", "", 400, R"({"error":"无效的ID"})", unchanged});
  run(svc, {"DELETE", "/api/nodes?id=99", "", 404, R"({"error":"节点不存在"})", unchanged});
  run(svc,
      {"PUT", "/api/nodes/chain-proxy", chain(5, 1), 200, chained, [](json& w) { node(w, 5)["chain_proxy_id"] = 1; }});
  run(svc, {"DELETE", "/api/nodes?id=1", "", 200, R"({"message":"节点已删除"})", [](json& w) {
              w["nodes"].erase(0);
              node(w, 5)["chain_proxy_id"] = 0;
            }});
  for (int id : {2, 3, 4, 5}) {
    run(svc, {"DELETE", "/api/nodes?id=" + std::to_string(id), "", 200, R"({"message":"节点已删除"})",
              [](json& w) { w["nodes"].erase(0); }});
  }
  expectListed(svc, "after the deletes");
  // An empty store again: the next node is the default node once more.
  run(svc, {"POST", "/api/nodes", R"({"name":"f","link":"vless://id@f.example:443"})", 200,
            R"({"id":6,"message":"节点已添加"})", [&](json& w) {
              w["nodes"].push_back(addedNode(svc.data(), 6, "f", "vless", "vless://id@f.example:443", "", true));
              w["next_node_id"] = 7;
            }});
  run(svc, {"PATCH", "/api/nodes", "", 200, "", unchanged});
  EXPECT_EQ(svc.call("PATCH", "/api/nodes").body, "");
}

}  // namespace
}  // namespace korb
