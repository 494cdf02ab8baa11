/*
 * Checks the throwaway engine configuration that buildNodeTestConfig makes to test a single node.
 * The result is a JSON document with a loopback SOCKS inbound, one routing rule and the outbounds:
 * first the hops the node dials through, then the node itself. Each call takes the tested node,
 * the list in which its hops are looked up and the inbound port, and gives no value when the node
 * or a hop is unusable.
 */
#include <gtest/gtest.h>

#include "support/captured_log.h"
#include "xray/xray_node_test.h"

namespace korb {
namespace {

using nlohmann::json;

// A chain of 0 means the node dials directly; any other value is the id of the node it goes
// through, which must be in the list passed to buildNodeTestConfig.
ProxyNode socksNode(int id, int port, int chain = 0) {
  ProxyNode n;
  n.id = id;
  n.name = "n" + std::to_string(id);
  n.protocol = "socks";
  n.link = "socks5://127.0.0.1:" + std::to_string(port);
  n.outboundTag = "proxy-" + std::to_string(id);
  n.enabled = true;
  n.chainProxyId = chain;
  return n;
}

// The socket options expected on the hops as well as on the tested node.
const json kSockopt = {{"mark", 255}, {"domainStrategy", "UseIPv4"}, {"tcpFastOpen", true}};

TEST(NodeTestConfig, OneNodeBehindALoopbackSocksInbound) {
  auto doc = buildNodeTestConfig(socksNode(1, 1080), {}, 23456);
  ASSERT_TRUE(doc.has_value());
  ASSERT_EQ(doc->size(), 3u);
  EXPECT_EQ((*doc)["inbounds"], json::parse(R"([{"tag":"socks-in","listen":"127.0.0.1","port":23456,
      "protocol":"socks","settings":{"udp":true}}])"));
  EXPECT_EQ((*doc)["routing"], json::parse(R"({"rules":[{"type":"field","inboundTag":["socks-in"],
      "outboundTag":"test-proxy"}]})"));
  const json& outs = (*doc)["outbounds"];
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0]["tag"], "test-proxy");
  EXPECT_EQ(outs[0]["protocol"], "socks");
  EXPECT_EQ(outs[0]["streamSettings"]["sockopt"], kSockopt);
  EXPECT_FALSE(outs[0].contains("proxySettings"));
}

TEST(NodeTestConfig, ChainHopsComeFirstAndEachDialsThroughThePrevious) {
  // 3 reaches its server through 2, and 2 through 1.
  std::vector<ProxyNode> nodes = {socksNode(1, 1001), socksNode(2, 1002, 1), socksNode(3, 1003, 2)};
  // The chain is followed from node 3 back to node 1 but written the other way round. The tested
  // node comes last as test-proxy, the tag the routing rule names, and not as [proxy-3].
  auto doc = buildNodeTestConfig(nodes[2], nodes, 20000);
  ASSERT_TRUE(doc.has_value());
  const json& outs = (*doc)["outbounds"];
  ASSERT_EQ(outs.size(), 3u);
  // Hops carry the engine file's names for their nodes.
  EXPECT_EQ(outs[0]["tag"], "[proxy-1]");
  EXPECT_FALSE(outs[0].contains("proxySettings"));
  EXPECT_EQ(outs[1]["tag"], "[proxy-2]");
  EXPECT_EQ(outs[1]["proxySettings"], json::parse(R"({"tag":"[proxy-1]","transportLayer":true})"));
  EXPECT_EQ(outs[2]["tag"], "test-proxy");
  EXPECT_EQ(outs[2]["proxySettings"], json::parse(R"({"tag":"[proxy-2]","transportLayer":true})"));
  for (const auto& o : outs) EXPECT_EQ(o["streamSettings"]["sockopt"], kSockopt);

  // One hop only.
  doc = buildNodeTestConfig(nodes[1], nodes, 20000);
  ASSERT_TRUE(doc.has_value());
  ASSERT_EQ((*doc)["outbounds"].size(), 2u);
  EXPECT_FALSE((*doc)["outbounds"][0].contains("proxySettings"));
  EXPECT_EQ((*doc)["outbounds"][1]["proxySettings"]["tag"], "[proxy-1]");
}

TEST(NodeTestConfig, ExistingSocketOptionsAreKeptAndOursWin) {
  ProxyNode n = socksNode(1, 1080);
  n.protocol = "vless";
  n.link = "vless://b831381d-6324-4d53-ad4f-8cda48b30811@127.0.0.1:443?type=ws&path=%2Fws&security=tls&sni=a.example";
  // This link brings stream settings of its own, so the socket options have to be merged in beside
  // the ws network and not replace it.
  auto doc = buildNodeTestConfig(n, {}, 1);
  ASSERT_TRUE(doc.has_value());
  const json& ss = (*doc)["outbounds"][0]["streamSettings"];
  EXPECT_EQ(ss["network"], "ws");
  EXPECT_EQ(ss["sockopt"]["mark"], 255);
  EXPECT_EQ(ss["sockopt"]["domainStrategy"], "UseIPv4");
}

// A link no reader takes, or one whose values the engine would refuse, gives
// no test engine at all, for the node as for any of its hops.
TEST(NodeTestConfig, UnusableLinksGiveNothing) {
  struct Case {
    const char* name;
    const char* link;
    const char* protocol;
    const char* logged;  // the line that names the node
  } cases[] = {
      {"mihomo only", "tuic://x@127.0.0.1:1", "tuic", "[Xray] 节点 n1 (proxy-1) 无法使用: tuic 协议仅 mihomo 内核支持"},
      {"port above 65535", "socks5://127.0.0.1:65536", "socks5", "[Xray] 节点 n1 (proxy-1) 无法使用: 端口无效: 65536"},
      {"port 0", "socks5://127.0.0.1:0", "socks5", "[Xray] 节点 n1 (proxy-1) 无法使用: 端口无效: 0"},
  };
  for (const auto& c : cases) {
    testing::CapturedLog log;
    ProxyNode bad = socksNode(1, 1080);
    bad.link = c.link;
    bad.protocol = c.protocol;
    EXPECT_FALSE(buildNodeTestConfig(bad, {}, 1).has_value()) << c.name;
    EXPECT_TRUE(log.contains(c.logged)) << c.name;

    // The same bad link, now one step away: node 3 is fine by itself but chains to id 2. The copy
    // keeps its tag proxy-1, as hops are found by id. The log was checked before this second
    // build, so that line can only come from the first.
    ProxyNode badHop = bad;
    badHop.id = 2;
    ProxyNode tested = socksNode(3, 1003, 2);
    EXPECT_FALSE(buildNodeTestConfig(tested, {badHop, tested}, 1).has_value()) << c.name;
  }
}

}  // namespace
}  // namespace korb
