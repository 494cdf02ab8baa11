#include "xray/xray_node_outbounds.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "core/links/link_test_helpers.h"
#include "support/scenario_records.h"
#include "xray/xray_log_capture.h"

namespace korb {
namespace {

namespace sp = testing::scenario_parts;
using nlohmann::json;

// The outbounds kept deflated between the passes and those built again past
// the budget are the same text, and each link's notices are logged once
// whichever way its outbound came.
TEST(XrayNodeOutboundList, KeptAndRebuiltOutboundsAgree) {
  const std::string pinned = std::string(sp::kTrojan) + "&pinSHA256=" + std::string(64, 'a');
  const std::vector<ProxyNode> nodes = {
      sp::node(1, sp::kVMess, true, 2), sp::node(2, sp::kSOCKS),        sp::node(3, sp::kHy2),
      sp::node(4, pinned.c_str()),      sp::node(5, sp::kBroken),       sp::node(6, sp::kTrojan, false, 5),
      sp::node(7, sp::kTUIC),           sp::node(8, sp::kSS, false, 9), sp::node(9, sp::kVLESS, false, 8),
  };
  const NodePlaces used = allNodePlaces(nodes);
  std::optional<std::string> first;
  for (size_t budget : {size_t{1} << 20, size_t{300}, size_t{0}}) {
    testing::XrayLogCapture log;
    const XrayNodeOutboundList list(nodes, used, budget);
    jsonf::TextWriter w;
    w.beginArray();
    list.write(w);
    w.endArray();
    const std::string text = w.take();
    if (!first) first = text;
    EXPECT_EQ(text, *first) << budget;
    EXPECT_EQ(log.matching("[Xray] SOCKS5 节点").size(), 1u) << budget;
    EXPECT_EQ(log.matching("[Xray] Hysteria2 节点").size(), 1u) << budget;
    EXPECT_EQ(log.matching("[Xray] 节点 node-6 (proxy-6) 无法使用: 前置节点 proxy-5 不可用").size(), 1u) << budget;
    EXPECT_FALSE(list.outbounds().has("proxy-6"));
    EXPECT_TRUE(list.outbounds().has("proxy-9"));
  }
  const auto parsed = nlohmann::json::parse(*first);
  ASSERT_EQ(parsed.size(), 6u);  // 5, 6 and 7 have none
  EXPECT_EQ(parsed[0]["tag"], "[proxy-2]");
  EXPECT_EQ(parsed[1]["proxySettings"]["tag"], "[proxy-2]");
  EXPECT_EQ(parsed[3]["streamSettings"]["tlsSettings"]["pinnedPeerCertSha256"], std::string(64, 'a'));
}

// The outbounds of the list as the file holds them.
json writtenOutbounds(const XrayNodeOutboundList& list) {
  jsonf::TextWriter w;
  w.beginArray();
  list.write(w);
  w.endArray();
  return json::parse(w.take());
}

// The engine refuses a whole file that asks to skip a certificate check, so
// such links are written without it and named on one line per file; a
// pinned link is checked against its pin, as it asked.
TEST(XrayNodeOutboundList, LinksThatAskToSkipTheCertificateCheckAreNamedOnce) {
  const std::string pin = "&pinSHA256=" + std::string(64, 'a');
  const std::vector<std::string> links = {
      "trojan://pw@t1.example:443?allowInsecure=1",
      "hy2://auth@h1.example:443?insecure=1",
      "trojan://pw@t2.example:443?insecure=1" + pin,
      "trojan://pw@t3.example:443?allowInsecure=0",
      "hysteria2://auth@h2.example:443?insecure=0",
      sp::kVLESS,
      "trojan://pw@t4.example:443?allow_insecure=true&type=ws",
  };
  std::vector<ProxyNode> nodes;
  for (size_t i = 0; i < links.size(); ++i) nodes.push_back(sp::node(static_cast<int32_t>(i + 1), links[i].c_str()));
  testing::XrayLogCapture log;
  const XrayNodeOutboundList list(nodes, allNodePlaces(nodes));
  const json written = writtenOutbounds(list);
  EXPECT_EQ(written.size(), links.size());
  EXPECT_EQ(written.dump().find("allowInsecure"), std::string::npos) << written.dump();
  const auto lines = log.matching("的链接要求跳过证书验证");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      lines[0].ends_with("[Xray] 3 个节点的链接要求跳过证书验证，Xray 已不支持，仍验证服务器证书: "
                         "node-1 (proxy-1)、node-2 (proxy-2)、node-7 (proxy-7)\n"))
      << lines[0];

  // A subscription of many such links: the first few by name, then the count.
  std::vector<ProxyNode> many;
  for (int32_t id = 1; id <= 12; ++id) many.push_back(sp::node(id, "trojan://pw@t.example:443?allowInsecure=1"));
  testing::XrayLogCapture manyLog;
  const XrayNodeOutboundList manyList(many, allNodePlaces(many));
  const auto manyLines = manyLog.matching("的链接要求跳过证书验证");
  ASSERT_EQ(manyLines.size(), 1u);
  EXPECT_TRUE(manyLines[0].find("[Xray] 12 个节点的链接") != std::string::npos &&
              manyLines[0].ends_with("、node-10 (proxy-10) 等\n"))
      << manyLines[0];
  EXPECT_EQ(manyLines[0].find("node-11"), std::string::npos) << manyLines[0];
}

// One value of each kind the engine parses, bad, in a node beside a good
// one: the engine would refuse the whole file over it, so the bad node is
// left out, or only the value goes, with one log line naming the node; the
// good node's outbound is as it is alone.
TEST(XrayNodeOutboundList, ABadValueCostsItsNodeOrItselfAndNothingElse) {
  const std::string id = "b831381d-6324-4d53-ad4f-8cda48b30811";
  const std::string key = "0MsdEl33xKpNRea9mIzXF7IwYGuX6jDcOY64_I7bG3s";  // 32 bytes
  const std::string reality = "vless://" + id + "@r.example:443?security=reality&sni=r.example&pbk=";
  const std::string hy2 = "hy2://auth@h.example:443?";
  auto vmess = [](const std::string& add, const std::string& uid) {
    return "vmess://" + testing::b64(R"({"add":")" + add + R"(","port":443,"id":")" + uid + R"("})");
  };
  auto vmessPayload = [&id](const std::string& fields) {
    return "vmess://" + testing::b64(R"({"add":"v.example","port":443,"id":")" + id + R"(",)" + fields + "}");
  };
  struct Case {
    std::string link;
    std::string pointer;  // where the bad value sat; "" when the node goes
    json want;            // what is there now; null: nothing
    std::string logged;   // the end of the one line about the node; "" for none
  } cases[] = {
      // User IDs (common/uuid): dashed hex of 36, plain hex of 32, or 1–30 bytes.
      {"vless://zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz@v.example:443?security=tls&type=tcp", "", nullptr,
       "无法使用: id 无效"},
      {vmess("v.example", "zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz"), "", nullptr, "无法使用: id 无效"},
      {"vless://b831381d6-324-4d53-ad4f-8cda48b30811@v.example:443", "", nullptr, "无法使用: id 无效"},
      {"vless://" + std::string(31, 'a') + "@v.example:443", "", nullptr, "无法使用: id 无效"},
      {"vless://" + std::string(32, 'g') + "@v.example:443", "", nullptr, "无法使用: id 无效"},
      {"vless://" + std::string(32, 'A') + "@v.example:443", "/settings/vnext/0/users/0/id", std::string(32, 'A'), ""},
      {"vless://" + std::string(30, 'z') + "@v.example:443", "/settings/vnext/0/users/0/id", std::string(30, 'z'), ""},
      // REALITY: the public key is a must, the short ID is not.
      {reality + "abc", "", nullptr, "无法使用: publicKey 无效: \"abc\""},
      {"vless://" + id + "@r.example:443?security=reality&sid=ab", "", nullptr, "无法使用: publicKey 无效: \"\""},
      {"trojan://pw@r.example:443?security=reality&pbk=" + key + "A", "", nullptr,
       "无法使用: publicKey 无效: \"" + key + "A\""},
      {reality + key + "&sid=zz", "/streamSettings/realitySettings/shortId", "",
       "的 shortId 不受 Xray 支持，已忽略: \"zz\""},
      {reality + key + "&sid=abc", "/streamSettings/realitySettings/shortId", "", "已忽略: \"abc\""},
      {reality + key + "&sid=" + std::string(18, 'a'), "/streamSettings/realitySettings/shortId", "",
       "已忽略: \"" + std::string(18, 'a') + "\""},
      {reality + key + "&sid=0123456789ABCDEF", "/streamSettings/realitySettings/shortId", "0123456789ABCDEF", ""},
      {reality + key + "&fp=unsafe", "/streamSettings/realitySettings/fingerprint", "chrome", "已忽略: \"unsafe\""},
      // hysteria2 bandwidths: digits alone are Mbps, as the hysteria clients read them.
      {hy2 + "up=50&down=100", "/streamSettings/finalmask/quicParams",
       json{{"brutalUp", "50 mbps"}, {"brutalDown", "100 mbps"}}, ""},
      {hy2 + "up=evil&down=1500%20kbps", "/streamSettings/finalmask/quicParams", json{{"brutalDown", "1500000"}},
       "的 brutalUp 不受 Xray 支持，已忽略: \"evil\""},
      {hy2 + "up=-1", "/streamSettings/finalmask", nullptr, "的 brutalUp 不受 Xray 支持，已忽略: \"-1\""},
      {hy2 + "up=999999999999%20tbps", "/streamSettings/finalmask", nullptr, "已忽略: \"999999999999 tbps\""},
      {hy2 + "down=500kbps", "/streamSettings/finalmask", nullptr, "的 brutalDown 不受 Xray 支持，已忽略: \"500kbps\""},
      // A shadowsocks 2022 key shorter than its method's.
      {"ss://" + testing::b64("2022-blake3-aes-128-gcm:" + base64Encode("8 bytes!")) + "@s.example:8388", "", nullptr,
       "无法使用: password 无效"},
      // The closed lists.
      {"vless://" + id + "@v.example:443?security=tls&fp=chrome_pq", "/streamSettings/tlsSettings/fingerprint", nullptr,
       "已忽略: \"chrome_pq\""},
      {"vless://" + id + "@v.example:443?flow=xtls-rprx-direct", "/settings/vnext/0/users/0/flow", "",
       "已忽略: \"xtls-rprx-direct\""},
      {"vless://" + id + "@v.example:443?type=xhttp&mode=bogus", "/streamSettings/xhttpSettings/mode", "auto",
       "已忽略: \"bogus\""},
      // IP literals bare: the brackets belong to the link.
      {"vless://" + id + "@[2001:db8::2]:443", "/settings/vnext/0/address", "2001:db8::2", ""},
      {vmess("[2001:db8::2]", id), "/settings/vnext/0/address", "2001:db8::2", ""},
      {"hy2://auth@[::1]:443", "/settings/address", "::1", ""},
      // A vmess payload's text fields: a number is written as its text, a
      // list or a map goes with one line.
      {vmessPayload(R"("tls":"tls","sni":443)"), "/streamSettings/tlsSettings/serverName", "443", ""},
      {vmessPayload(R"("tls":"tls","sni":{"name":"v.example"})"), "/streamSettings/tlsSettings/serverName", nullptr,
       "的 serverName 不是文本，已忽略: {\"name\":\"v.example\"}"},
      {vmessPayload(R"("net":"ws","path":8080)"), "/streamSettings/wsSettings/path", "8080", ""},
      {vmessPayload(R"("net":"ws","path":1.5)"), "/streamSettings/wsSettings/path", "1.5", ""},
      {vmessPayload(R"("net":"ws","path":"/p","host":["a.example"])"), "/streamSettings/wsSettings",
       json{{"path", "/p"}}, "的 Host 不是文本，已忽略: [\"a.example\"]"},
      {vmessPayload(R"("net":"ws","host":true)"), "/streamSettings/wsSettings/headers/Host", "true", ""},
      // Xray dials one port: hopping between ports is refused, not dialled
      // at the default one.
      {"hy2://auth@h.example:20000-50000", "", nullptr, "无法使用: 端口跳跃 20000-50000 不受 Xray 支持"},
      {"hy2://auth@h.example:443,20000-50000?sni=s", "", nullptr, "无法使用: 端口跳跃 443,20000-50000 不受 Xray 支持"},
  };
  const ProxyNode good = sp::node(1, sp::kVLESS, true);
  json alone;
  {
    testing::XrayLogCapture quiet;
    alone = writtenOutbounds(XrayNodeOutboundList({good}, allNodePlaces({good})))[0];
  }
  for (const auto& c : cases) {
    testing::XrayLogCapture log;
    const std::vector<ProxyNode> nodes = {good, sp::node(2, c.link.c_str())};
    const XrayNodeOutboundList list(nodes, allNodePlaces(nodes));
    const json written = writtenOutbounds(list);
    ASSERT_GE(written.size(), 1u) << c.link;
    EXPECT_EQ(written[0], alone) << c.link;
    if (c.pointer.empty()) {
      EXPECT_EQ(written.size(), 1u) << c.link;
      EXPECT_FALSE(list.outbounds().has("proxy-2")) << c.link;
    } else {
      ASSERT_EQ(written.size(), 2u) << c.link;
      const json::json_pointer at(c.pointer);
      EXPECT_EQ(written[1].value(at, json()), c.want) << c.link << "\n" << written[1].dump();
    }
    const auto lines = log.matching("node-2 (proxy-2)");
    if (c.logged.empty()) {
      EXPECT_TRUE(lines.empty()) << c.link << ": " << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.link;
      EXPECT_TRUE(lines[0].ends_with(c.logged + "\n") || lines[0].ends_with(c.logged)) << lines[0];
    }
  }
}

}  // namespace
}  // namespace korb
