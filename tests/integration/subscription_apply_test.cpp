// A device group bound to a subscription source, through a real apply: the
// App expands the source into runtime nodes and a balanced group, the Xray
// adapter (v2ray behind the stand-in) carries the group's traffic through
// the source's usable nodes only, and the mihomo document built from the
// same expansion routes the group to the same nodes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "api_run_live.h"
#include "base/http_client.h"
#include "core/app/apply_snapshot.h"
#include "core/links/link_helpers.h"
#include "mihomo/config_document.h"
#include "subscriptions/subscription_expand.h"
#include "subscriptions/subscription_service.h"
#include "support/store_edits.h"
#include "xray/xray_exits.h"

namespace korb {
namespace {

using namespace std::chrono_literals;

// A vmess node whose server is not there.
std::string deadLink(const std::string& name) {
  nlohmann::json v = {
      {"v", "2"},   {"ps", name},  {"add", "127.0.0.1"}, {"port", "9"}, {"id", "b831381d-6324-4d53-ad4f-8cda48b30811"},
      {"aid", "0"}, {"net", "tcp"}};
  return "vmess://" + testing::base64(v.dump());
}

// The server's link with another cipher: a node of its own for the
// engine (two links that differ only in their names are one node).
std::string withCipher(const std::string& link, const std::string& cipher) {
  auto payload = nlohmann::json::parse(base64Decode(link.substr(8)).value_or("{}"));
  payload["scy"] = cipher;
  return "vmess://" + testing::base64(payload.dump());
}

SubNode tested(const std::string& name, const std::string& link, bool ok, int32_t connectMs) {
  SubNode n;
  n.name = name;
  n.protocol = "vmess";
  n.link = link;
  n.testOk = ok;
  n.testResult = ok ? "ok" : "fail";
  n.connectLatency = ok ? connectMs : 0;
  n.latency = n.connectLatency;
  return n;
}

TEST(SubscriptionApply, AGroupBoundToASourceLeavesThroughItsUsableNodes) {
  if (!testing::haveV2Ray()) GTEST_SKIP() << "v2ray/v2ctl missing (apt-get install v2ray)";
  testing::LiveAPI live;
  testing::VmessServer server;
  testing::ExitServer dest;
  auto& store = *live.sb.store;

  // The owner's own node goes nowhere: traffic that arrives proves the
  // group used the source.
  ProxyNode dead;
  dead.name = "旧节点";
  dead.protocol = "vmess";
  dead.link = deadLink("old");
  dead.enabled = true;
  testing::edit(store, &StoreEdit::SetDefaultNode, testing::edit(store, &StoreEdit::AddNode, dead));
  SubSource source;
  source.name = "机场";
  source.url = "https://sub.example.com/s";
  const std::string osakaLink = withCipher(server.link("osaka"), "aes-128-gcm");
  source.nodes = {tested("东京", server.link("tokyo"), true, 80), tested("大阪", osakaLink, true, 40),
                  tested("坏的", deadLink("broken"), false, 0)};
  const int32_t sourceId = testing::edit(store, &StoreEdit::AddSubSource, source);
  live.sb.addGroup("所有设备", 0, sourceId);

  App& app = live.start(XrayEngineDeps::forEnv(live.sb.env()));
  ASSERT_TRUE(app.applyConfig());

  // The file: one outbound per usable node under its runtime tag, none for
  // the failed one, and a balancer over both for the group.
  const std::string osaka = subscriptionRuntimeNodeTag(sourceId, osakaLink);
  const std::string tokyo = subscriptionRuntimeNodeTag(sourceId, server.link("tokyo"));
  const std::string broken = subscriptionRuntimeNodeTag(sourceId, deadLink("broken"));
  auto doc = nlohmann::json::parse(live.sb.root.read("/etc/tandu-proxy/xray.json"));
  std::set<std::string> tags;
  for (const auto& o : doc["outbounds"]) tags.insert(o.value("tag", ""));
  EXPECT_TRUE(tags.contains(xrayEngineTag(osaka)) && tags.contains(xrayEngineTag(tokyo))) << doc["outbounds"].dump();
  EXPECT_FALSE(tags.contains(xrayEngineTag(broken)));
  bool balanced = false;
  for (const auto& b : doc["routing"]["balancers"]) {
    if (b["tag"] == "group-1") {
      balanced = true;
      EXPECT_EQ(b["selector"], nlohmann::json({xrayEngineTag(osaka), xrayEngineTag(tokyo)}));  // fastest first
      EXPECT_EQ(b["strategy"]["type"], "leastLoad");
    }
  }
  EXPECT_TRUE(balanced) << doc["routing"].dump();

  HttpClient viaEngine(HttpClientOptions{.timeout = 10s, .proxy = "http://127.0.0.1:10810"});
  for (int i = 0; i < 4; ++i) {
    auto resp = viaEngine.get(dest.url("/bytes?n=20000"));
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(resp->body.size(), 20000u);
  }
  // What the engine counted moved through the runtime nodes only.
  std::vector<ProxyNode> counted(3);
  counted[0].outboundTag = osaka;
  counted[1].outboundTag = tokyo;
  counted[2].outboundTag = "proxy-1";
  int64_t viaSource = 0;
  for (const auto& t : app.kernel()->GetTrafficStats(counted)) {
    if (t.tag == "proxy-1") {
      EXPECT_EQ(t.total, 0);
    } else {
      viaSource += t.download;
    }
  }
  EXPECT_GE(viaSource, 80000);

  // mihomo gets the same lists from the same expansion: the group's rules
  // end at the runtime group, whose members are the usable nodes.
  const ApplySnapshot snap = takeApplySnapshot(store);
  auto expanded =
      newSubscriptions(nullptr)->expandOutbounds(snap.nodes, snap.groups, snap.nodeGroups, snap.sources, snap.idFloor);
  ASSERT_TRUE(expanded);
  const std::optional<HttpProxy> noLanProxy;
  const PolicyMap policies;
  auto yaml =
      mihomo::buildConfig(*live.sb.env(), *live.sb.cfg.get(),
                          {expanded->nodes, nullptr, expanded->groups, policies, expanded->nodeGroups, noLanProxy});
  const std::string& text = yaml.text;
  // The group's entry runs from its name to the next list item of proxy-groups.
  const size_t at = text.find("    name: group-1\n");
  ASSERT_NE(at, std::string::npos) << text;
  const size_t end = text.find("\n  - ", at);
  const std::string entry = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
  EXPECT_NE(entry.find(fmt::format("    proxies: \n      - {}\n      - {}\n", osaka, tokyo)), std::string::npos)
      << entry;
  EXPECT_EQ(text.find(broken), std::string::npos);
}

}  // namespace
}  // namespace korb
