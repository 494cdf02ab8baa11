// Adding and removing accounts in a server's configuration: where a new
// account goes, the forms of existing inbounds it joins, the refusals, and
// what a delete takes along (routes, management entries, emptied inbounds,
// but never the inbound the server's keys live in).
#include <gtest/gtest.h>

#include "base/json_fields.h"
#include "fixture_servers.h"
#include "self_hosted/self_hosted_account_edits.h"
#include "self_hosted/self_hosted_inbounds.h"
#include "self_hosted/self_hosted_metadata.h"
#include "self_hosted/self_hosted_snapshot.h"
#include "self_hosted/self_hosted_xray_config.h"

namespace korb {
namespace {

using nlohmann::json;
using testing::fixtureLink;

json configOf(const SelfHostedServer& s) { return *jsonf::parse(*buildSelfHostedXrayConfig(s)); }

// The inbounds of one protocol and port.
std::vector<json> inboundsOn(const json& config, const std::string& protocol, int64_t port) {
  std::vector<json> out;
  for (const json& in : config["inbounds"]) {
    if (shProtocol(in) == protocol && jsonf::integer(in["port"]) == port) out.push_back(in);
  }
  return out;
}

std::vector<std::string> metadataUUIDs(const json& config) {
  std::vector<std::string> out;
  auto meta = decodeSelfHostedRemoteMetadata(config["korb"]);
  for (const auto& l : meta->links) out.push_back(l.uuid);
  return out;
}

TEST(SelfHostedAccountEdits, ANewAccountJoinsItsInboundOrGetsItsOwn) {
  SelfHostedServer s = testing::fixtureServer();
  s.links = {fixtureLink(1, "vmess", 10086, "m-1")};
  const json base = configOf(s);

  // Same protocol and port: the one inbound gets the client.
  s.links.push_back(fixtureLink(2, "vmess", 10086, "m-2"));
  auto joined = addSelfHostedRemoteLink(base, s, s.links[1]);
  ASSERT_TRUE(joined) << joined.error().message();
  auto on = inboundsOn(*joined, "vmess", 10086);
  ASSERT_EQ(on.size(), 1u);
  ASSERT_EQ(on[0]["settings"]["clients"].size(), 2u);
  EXPECT_EQ(on[0]["settings"]["clients"][1]["id"], "m-2");
  EXPECT_EQ(metadataUUIDs(*joined), (std::vector<std::string>{"m-1", "m-2"}));

  // A free port: an inbound of its own.
  s.links[1] = fixtureLink(2, "vmess", 10087, "m-2");
  auto own = addSelfHostedRemoteLink(base, s, s.links[1]);
  ASSERT_TRUE(own);
  EXPECT_EQ(inboundsOn(*own, "vmess", 10087).size(), 1u);
  EXPECT_EQ(inboundsOn(*own, "vmess", 10086)[0]["settings"]["clients"].size(), 1u);

  // An account that is there already: nothing changes at all.
  auto again = addSelfHostedRemoteLink(base, s, s.links[0]);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, base);
}

TEST(SelfHostedAccountEdits, ExistingFormsBecomeOurs) {
  SelfHostedServer s = testing::fixtureServer();
  s.links = {fixtureLink(1, "ss", 8388, "pw-new")};
  // A single-user Shadowsocks inbound written by hand.
  json hand = configOf(testing::fixtureServer());
  hand["inbounds"].push_back(
      {{"port", 8388},
       {"protocol", "shadowsocks"},
       {"settings", {{"method", "aes-128-gcm"}, {"password", "pw-old"}, {"network", "tcp,udp"}}}});
  auto ss = addSelfHostedRemoteLink(hand, s, s.links[0]);
  ASSERT_TRUE(ss) << ss.error().message();
  const json settings = inboundsOn(*ss, "ss", 8388).at(0)["settings"];
  EXPECT_FALSE(settings.contains("password"));
  EXPECT_EQ(settings["method"], "aes-128-gcm");
  ASSERT_EQ(settings["clients"].size(), 2u);
  EXPECT_EQ(settings["clients"][0], json({{"password", "pw-old"}, {"method", "aes-128-gcm"}}));
  EXPECT_EQ(settings["clients"][1]["password"], "pw-new");

  // Accounts under "users" move to "clients", the new one after them.
  s.links = {fixtureLink(1, "trojan", 2443, "t-old")};
  json users = configOf(s);
  for (json& in : users["inbounds"]) {
    if (shProtocol(in) == "trojan")
      in["settings"]["users"] = std::move(in["settings"]["clients"]), in["settings"].erase("clients");
  }
  s.links.push_back(fixtureLink(2, "trojan", 2443, "t-new"));
  auto trojan = addSelfHostedRemoteLink(users, s, s.links[1]);
  ASSERT_TRUE(trojan) << trojan.error().message();
  const json t = inboundsOn(*trojan, "trojan", 2443).at(0)["settings"];
  EXPECT_FALSE(t.contains("users"));
  ASSERT_EQ(t["clients"].size(), 2u);
  EXPECT_EQ(t["clients"][0]["password"], "t-old");
}

TEST(SelfHostedAccountEdits, Refusals) {
  SelfHostedServer s = testing::fixtureServer();
  s.links = {fixtureLink(1, "wireguard", 51820, "w-1")};
  s.links[0].clientPublicKey = "cHViLTE=";
  json wg = configOf(s);
  SelfHostedLink second = fixtureLink(2, "wireguard", 51820, "w-2");
  second.clientPublicKey = "cHViLTI=";  // the same default client address

  json twice = wg;
  twice["inbounds"].push_back(inboundsOn(wg, "wireguard", 51820).at(0));
  json custom = configOf(testing::fixtureServer());
  custom["inbounds"].push_back({{"port", 10086},
                                {"protocol", "vmess"},
                                {"settings", {{"clients", json::array()}}},
                                {"streamSettings", {{"network", "ws"}}}});
  const SelfHostedLink vmess = fixtureLink(3, "vmess", 10086, "m-1");
  struct Case {
    const char* what;
    json config;
    SelfHostedLink link;
    const char* error;
  } cases[] = {
      {"address in use", wg, second, "WireGuard 客户端地址冲突"},
      {"two listeners", twice, second, "该端口有多个同协议监听，请先整理远端配置"},
      {"a transport of the owner's", custom, vmess, "该端口的自定义传输配置暂不支持添加账号，请选择新端口"},
  };
  for (const auto& c : cases) {
    SelfHostedServer with = s;
    with.links.push_back(c.link);
    auto r = addSelfHostedRemoteLink(c.config, with, c.link);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.error) << c.what;
  }
}

TEST(SelfHostedAccountEdits, DeletesTakeRoutesEntriesAndEmptyInbounds) {
  SelfHostedServer s = testing::fixtureServerWithEveryProtocol();
  s.links[2].disabled = true;  // the VMess account: a block route of its own
  const json base = configOf(s);
  const SelfHostedLink& vmess = s.links[2];
  const SelfHostedLink& firstVless = s.links[0];
  const SelfHostedLink& secondVless = s.links.back();
  ASSERT_EQ(secondVless.protocol, "vless");

  json out = deleteSelfHostedRemoteLinks(base, s, {vmess, firstVless});
  EXPECT_TRUE(inboundsOn(out, "vmess", vmess.port).empty()) << "its last account went";
  auto main = inboundsOn(out, "vless", s.xrayPort);
  ASSERT_EQ(main.size(), 1u);
  EXPECT_EQ(main[0]["settings"]["clients"].size(), 1u);
  for (const json& r : out["routing"]["rules"]) EXPECT_NE(r.value("ruleTag", ""), "korb-sharing-link-" + vmess.uuid);
  auto uuids = metadataUUIDs(out);
  EXPECT_EQ(std::count(uuids.begin(), uuids.end(), vmess.uuid), 0);
  EXPECT_EQ(uuids.size(), s.links.size() - 2);
  EXPECT_EQ(inboundsOn(out, "trojan", 2443), inboundsOn(base, "trojan", 2443)) << "others untouched";

  // The last VLESS account goes, the inbound with the server's keys stays.
  json lastVless = deleteSelfHostedRemoteLinks(out, s, {secondVless});
  main = inboundsOn(lastVless, "vless", s.xrayPort);
  ASSERT_EQ(main.size(), 1u);
  EXPECT_TRUE(main[0]["settings"]["clients"].empty());
  EXPECT_EQ(selfHostedKeyInbound(lastVless), selfHostedKeyInbound(base));

  // No routing at all: an empty rule list.
  json bare = base;
  bare.erase("routing");
  EXPECT_EQ(deleteSelfHostedRemoteLinks(bare, s, {vmess})["routing"]["rules"], json::array());
}

}  // namespace
}  // namespace korb
