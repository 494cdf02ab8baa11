// Every route that changes the store, with a data directory that cannot take
// data.json (a file stands where the directory was, which holds for root
// too): each answers 500 with why, takes its change back and starts nothing.
// The same requests on a writable directory all succeed and change the
// store, so none of them passes for want of a change.
#include <gtest/gtest.h>

#include "api/mobile_access.h"
#include "api_rig.h"
#include "support/local_http.h"
#include "support/store_edits.h"

namespace korb {
namespace {

struct RouteCase {
  std::string method;
  std::string path;
  std::string body;
  std::string errorPrefix;  // the route's own text, or the common one
  // A refresh keeps its attempt's time and error in memory whatever the
  // disk says; everything else it did is taken back.
  bool keepsAttempt = false;
};

constexpr const char* kNotSaved = "保存失败: ";
constexpr const char* kMobileNotSaved = "保存手机访问设置失败: ";

// In an order that lets every request succeed one after the other: nothing
// a later request needs is deleted before the end. provider serves the
// subscriptions.
std::vector<RouteCase> routeCases(const testing::LocalHttpServer& provider) {
  const nlohmann::json server = {
      {"id", 1}, {"name", "改"}, {"host", "vps1.example"}, {"ssh_user", "root"}, {"ssh_password", "pw"}};
  return {
      {"POST", "/api/nodes", R"({"name":"四","link":"vless://id@127.0.0.1:9#4"})", kNotSaved},
      {"PUT", "/api/nodes", R"({"id":2,"name":"改","enabled":false})", kNotSaved},
      {"PUT", "/api/nodes/chain-proxy", R"({"id":1,"chain_proxy_id":3})", kNotSaved},
      {"POST", "/api/nodes/set-default", R"({"id":2})", kNotSaved},
      {"POST", "/api/nodes/test?id=1", "", kNotSaved},
      {"PUT", "/api/groups/order", R"({"group_ids":[3,2,1]})", "优先级保存失败，请重试"},
      {"POST", "/api/groups", R"({"name":"新"})", kNotSaved},
      {"PUT", "/api/groups", R"({"id":1,"name":"改","outbound_tag":"proxy-2"})", kNotSaved},
      {"POST", "/api/node-groups", R"({"name":"新","strategy":"fallback","node_ids":[1,2]})", kNotSaved},
      {"PUT", "/api/node-groups", R"({"id":1,"strategy":"leastLoad"})", kNotSaved},
      {"GET", "/api/policies?refresh=1", "", kNotSaved},
      {"POST", "/api/policy/switch", R"({"policy_id":3})", kNotSaved},
      {"POST", "/api/custom-policies", R"({"name":"新"})", kNotSaved},
      {"PUT", "/api/custom-policies", R"({"id":1,"name":"改"})", kNotSaved},
      {"POST", "/api/custom-policies/activate", R"({"use_custom":true,"policy_id":1})", kNotSaved},
      {"POST", "/api/http-proxy/start", R"({"port":18118})", kNotSaved},
      {"POST", "/api/http-proxy/stop", "", kNotSaved},
      {"POST", "/api/mobile/change-password", R"({"old_password":"secret","new_password":"n"})", kMobileNotSaved},
      {"POST", "/api/mobile/enable", R"({"username":"new","password":"new"})", kMobileNotSaved},
      {"POST", "/api/mobile/disable", "", kMobileNotSaved},
      {"POST", "/api/sub-sources", nlohmann::json{{"url", provider.url("/sub")}, {"name", "新"}}.dump(), kNotSaved},
      {"PUT", "/api/sub-sources", R"({"id":1,"name":"改"})", "保存订阅设置失败"},
      {"POST", "/api/sub-sources/paste", R"({"content":"trojan://pw@127.0.0.1:3#三","name":"贴"})", kNotSaved},
      {"POST", "/api/sub-sources/refresh", R"({"id":1})", "保存订阅刷新结果: ", true},
      {"POST", "/api/sub-sources/add-node", R"({"source_id":1,"node_index":0})", kNotSaved},
      // Source 2: the refresh above replaced source 1's nodes with ones
      // that are usable only where a loopback ping answers.
      {"POST", "/api/sub-sources/add-all", R"({"source_id":2})", kNotSaved},
      {"POST", "/api/free-subscriptions/import", R"({"subscription_id":7})", "保存订阅失败"},
      {"POST", "/api/self-hosted/servers",
       R"({"name":"新","host":"vps9.example","ssh_user":"root","ssh_password":"pw"})", "保存服务器失败: "},
      {"PUT", "/api/self-hosted/servers", server.dump(), "保存服务器失败: "},
      {"DELETE", "/api/nodes?id=3", "", kNotSaved},
      {"DELETE", "/api/groups?id=3", "", kNotSaved},
      {"DELETE", "/api/node-groups?id=2", "", kNotSaved},
      {"DELETE", "/api/custom-policies?id=2", "", kNotSaved},
      {"DELETE", "/api/sub-sources?id=2", "", kNotSaved},
      {"DELETE", "/api/self-hosted/servers?id=2", "", kNotSaved},
  };
}

// Three of each record the routes change (the first node the default, the
// first group on a policy the built-in set lacks), mobile access with a
// known password, a stopped LAN proxy, two subscription sources with a
// usable node each, a free subscription and two self-hosted servers.
void fill(Store& s, const std::string& subURL, const std::string& freeURL) {
  for (const char* name : {"一", "二", "三"}) {
    ProxyNode n;
    n.name = name;
    n.protocol = "vless";
    n.link = "vless://id@127.0.0.1:9#" + std::string(name);
    n.enabled = true;
    n.testResult = "ok";  // a test finds something else here
    n.pingLatency = 5;
    testing::edit(s, &StoreEdit::AddNode, n);
  }
  testing::edit(s, &StoreEdit::SetDefaultNode, 1);
  for (const char* name : {"客厅", "书房", "阳台"}) {
    DeviceGroup g;
    g.name = name;
    g.allDevices = true;
    g.enabled = true;
    g.policyId = s.GetGroups().empty() ? 9 : 0;
    testing::edit(s, &StoreEdit::AddGroup, g);
  }
  for (const char* name : {"均衡", "备用"}) {
    NodeGroup ng;
    ng.name = name;
    ng.strategy = "random";
    ng.nodeIds = NullableList<int32_t>{1, 2};
    ng.enabled = true;
    testing::edit(s, &StoreEdit::AddNodeGroup, ng);
  }
  for (const char* name : {"家", "公司"}) {
    CustomPolicy p;
    p.name = name;
    testing::edit(s, &StoreEdit::AddCustomPolicy, p);
  }
  testing::edit(s, &StoreEdit::SetMobileAccess, MobileAccess{true, "owner", hashPassword("secret"), {}});
  for (const char* name : {"订一", "订二"}) {
    SubSource src;
    src.name = name;
    src.url = subURL;
    SubNode n;
    n.name = "节点";
    n.protocol = "trojan";
    n.link = std::string("trojan://pw@127.0.0.1:1#") + name;
    n.testOk = n.pingOk = true;
    n.testResult = "ok";
    src.nodes = NullableList<SubNode>{n};
    testing::edit(s, &StoreEdit::AddSubSource, src);
  }
  for (const char* host : {"vps1.example", "vps2.example"}) {
    SelfHostedServer server;
    server.name = host;
    server.host = host;
    server.sshUser = "root";
    server.sshPassword = "pw";
    testing::edit(s, &StoreEdit::AddSelfHostedServer, server);
  }
  ASSERT_TRUE(s.update([&](StoreEdit& e) {
    e.field(&StoreData::freeSubscriptions) = {{7, "免费", freeURL}};
    return Status{};
  }));
}

struct Rig {
  testing::LocalHttpServer provider;
  testing::APIRig rig;
  Rig() {
    provider.server().Get("/sub", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("trojan://pw@127.0.0.1:1#一\ntrojan://pw@127.0.0.1:2#二\n", "text/plain");
    });
    provider.server().Get("/free", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("trojan://pw@127.0.0.1:5#免\n", "text/plain");
    });
    provider.start();
    fill(*rig.box.store, provider.url("/sub"), provider.url("/free"));
    rig.box.installEngineBinary();
    rig.start();
  }
  // The document as it is; with attemptsCleared, without the refresh
  // attempts' times and errors.
  std::string document(bool attemptsCleared = false) const {
    return rig.box.store->Read([&](const StoreData& d) {
      if (!attemptsCleared) return encodeStoreData(d);
      StoreData copy = d;
      for (SubSource& src : copy.subSources) {
        src.lastAttemptAt = {};
        src.lastError.clear();
      }
      return encodeStoreData(copy);
    });
  }
  httplib::Result call(const RouteCase& c) { return rig.luci(c.method, c.path, c.body); }
};

TEST(FailedSave, EveryStoreChangingRouteAnswers500AndKeepsTheStore) {
  Rig unwritable;
  // The data directory becomes a file: data.json cannot be written.
  testing::removeTree(unwritable.rig.box.root.at("/etc/tandu-proxy"));
  unwritable.rig.box.root.write("/etc/tandu-proxy", "");
  for (const RouteCase& c : routeCases(unwritable.provider)) {
    SCOPED_TRACE(c.method + " " + c.path);
    const std::string before = unwritable.document(c.keepsAttempt);
    auto r = unwritable.call(c);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500) << r->body;
    const auto answer = nlohmann::json::parse(r->body, nullptr, false);
    ASSERT_TRUE(answer.contains("error")) << r->body;
    EXPECT_EQ(answer["error"].get<std::string>().rfind(c.errorPrefix, 0), 0u) << r->body;
    EXPECT_TRUE(unwritable.document(c.keepsAttempt) == before) << "the change is taken back";
  }
  // No route went on to apply a change that was not kept.
  EXPECT_EQ(unwritable.rig.box.kernel->startCount(), 0);

  Rig writable;
  for (const RouteCase& c : routeCases(writable.provider)) {
    SCOPED_TRACE(c.method + " " + c.path);
    const std::string before = writable.document();
    auto r = writable.call(c);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_TRUE(writable.document() != before) << "the request changes the store: " << r->body;
  }
}

}  // namespace
}  // namespace korb
