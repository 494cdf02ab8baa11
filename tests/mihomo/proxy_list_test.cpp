#include "mihomo/proxy_list.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "core/links/link_test_helpers.h"
#include "support/captured_log.h"
#include "support/scenario_records.h"

namespace korb::mihomo {
namespace {

using namespace testing::scenario_parts;

// The entries kept deflated between the passes and those built again past
// the budget are the same text, and each node's notices are logged once.
TEST(MihomoProxyList, KeptAndRebuiltEntriesAgree) {
  const std::string pinned = std::string(kTrojan) + "&pinSHA256=" + std::string(64, 'a');
  std::vector<ProxyNode> nodes = {
      node(1, kVMess, true, 2),   node(2, kSOCKS), node(3, kHy2), node(4, pinned.c_str()), node(5, kBroken),
      node(6, kTrojan, false, 5), node(7, kTUIC),  node(8, kSS),
  };
  nodes.push_back(node(9, kVLESS));
  nodes.back().outboundTag = "proxy-8";  // a tag given twice
  const NodePlaces used = allNodePlaces(nodes);
  std::optional<std::string> first;
  for (size_t budget : {size_t{1} << 20, size_t{300}, size_t{0}}) {
    testing::CapturedLog log;
    ProxyNames names;
    const MihomoProxyList list(nodes, used, names, budget);
    YamlStream out;
    list.writeEntries(out);
    if (!first) first = out.text;
    EXPECT_EQ(out.text, *first) << budget;
    EXPECT_EQ(log.matching("与其他节点标签重复").size(), 1u) << budget;
    EXPECT_EQ(log.matching("[Mihomo] 节点 node-6 (proxy-6) 无法使用: 前置节点 proxy-5 不可用").size(), 1u) << budget;
    EXPECT_EQ(names.whyMissing("proxy-5"), "链接无法解析");
  }
  EXPECT_NE(first->find("    dialer-proxy: proxy-2\n    name: proxy-1\n"), std::string::npos) << *first;
  EXPECT_NE(first->find("  - fingerprint: \"aa:aa:"), std::string::npos);
  EXPECT_EQ(first->find("name: proxy-6"), std::string::npos);
}

std::vector<nlohmann::json> entriesOf(const MihomoProxyList& list) {
  std::vector<nlohmann::json> out;
  list.forEachEntry([&](const ProxyEntry& e) { out.push_back(e); });
  return out;
}

// One value of each kind mihomo parses, bad, in a node beside a good one:
// mihomo (or the published schema) would refuse the whole file over it, so
// the bad node is left out, or only the value goes, with one log line
// naming the node; the good node's entry is as it is alone.
TEST(MihomoProxyList, ABadValueCostsItsNodeOrItselfAndNothingElse) {
  using korb::testing::b64;
  using nlohmann::json;
  const std::string id = "b831381d-6324-4d53-ad4f-8cda48b30811";
  const std::string key = "0MsdEl33xKpNRea9mIzXF7IwYGuX6jDcOY64_I7bG3s";  // 32 bytes
  const std::string wgKey = base64Encode(std::string(32, 'k'));
  const std::string reality = "vless://" + id + "@r.example:443?security=reality&sni=r.example&pbk=";
  auto vmess = [](const std::string& add, const std::string& uid) {
    return "vmess://" + b64(R"({"add":")" + add + R"(","port":443,"id":")" + uid + R"("})");
  };
  struct Case {
    std::string link;
    std::string pointer;  // where the bad value sat; "" when the node goes
    json want;            // what is there now; null: nothing
    std::string logged;   // the end of the one line about the node; "" for none
  } cases[] = {
      // The schema's uuid: 32 hex digits, dashes between the groups optional.
      {"vless://zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz@v.example:443?security=tls&type=tcp", "", nullptr,
       "无法使用: uuid 无效"},
      {vmess("v.example", "zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz"), "", nullptr, "无法使用: uuid 无效"},
      {vmess("v.example", "any-text-id"), "", nullptr, "无法使用: uuid 无效"},
      {"tuic://uuid:pw@t.example:443", "", nullptr, "无法使用: uuid 无效"},
      {"vless://" + std::string(32, 'A') + "@v.example:443", "/uuid", std::string(32, 'A'), ""},
      // REALITY: the public key is a must, the short ID is not.
      {reality + "abc", "", nullptr, "无法使用: reality-opts/public-key 无效: \"abc\""},
      {"vless://" + id + "@r.example:443?security=reality&sid=ab", "", nullptr,
       "无法使用: reality-opts/public-key 无效: \"\""},
      {"trojan://pw@r.example:443?security=reality&pbk=" + key + "A", "", nullptr,
       "无法使用: reality-opts/public-key 无效: \"" + key + "A\""},
      {reality + key + "&sid=zz", "/reality-opts", json{{"public-key", key}},
       "的 reality-opts/short-id 不受 mihomo 支持，已忽略: \"zz\""},
      {reality + key + "&sid=" + std::string(18, 'a'), "/reality-opts/short-id", nullptr,
       "已忽略: \"" + std::string(18, 'a') + "\""},
      {"trojan://pw@r.example:443?security=reality&pbk=" + key + "&sid=0a1", "/reality-opts/short-id", nullptr,
       "已忽略: \"0a1\""},
      // hysteria2 bandwidths: digits alone are Mbps, as the hysteria clients read them.
      {"hy2://pw@h.example:443?up=50&down=100", "/up", "50 Mbps", ""},
      {"hy2://pw@h.example:443?down=1500%20Kbps", "/down", "1500000 bps", ""},
      {"hy2://pw@h.example:443?up=evil&down=100", "/up", nullptr, "的 up 不受 mihomo 支持，已忽略: \"evil\""},
      {"hy2://pw@h.example:443?down=8%20bps", "/down", nullptr, "的 down 不受 mihomo 支持，已忽略: \"8 bps\""},
      // Keys decoded when the proxy is made.
      {"ss://" + b64("2022-blake3-aes-256-gcm:" + base64Encode(std::string(16, 'k'))) + "@s.example:8388", "", nullptr,
       "无法使用: password 无效"},
      {"ss://" + b64("2022-blake3-aes-128-gcm:" + base64Encode(std::string(16, 'k'))) + "@s.example:8388", "/cipher",
       "2022-blake3-aes-128-gcm", ""},
      {"wg://not-a-key@w.example:51820?public-key=" + wgKey + "&ip=10.0.0.2", "", nullptr,
       "无法使用: private-key 无效"},
      {"wg://" + wgKey + "@w.example:51820?public-key=pub&ip=10.0.0.2", "", nullptr,
       "无法使用: public-key 无效: \"pub\""},
      {"wg://" + wgKey + "@w.example:51820?public-key=" + wgKey + "&ip=10.0.0.2&psk=short", "/pre-shared-key", nullptr,
       "的 pre-shared-key 无效，已忽略"},
      // A closed list.
      {"vless://" + id + "@v.example:443?security=tls&fp=randomizednoalpn", "/client-fingerprint", nullptr,
       "已忽略: \"randomizednoalpn\""},
      // IP literals bare: the brackets belong to the link.
      {vmess("[2001:db8::2]", id), "/server", "2001:db8::2", ""},
      {"trojan://pw@[2001:db8::2]:443", "/server", "2001:db8::2", ""},
  };
  const ProxyNode good = node(1, kVLESS, true);
  json alone;
  {
    testing::CapturedLog quiet;
    ProxyNames names;
    alone = entriesOf(MihomoProxyList({good}, allNodePlaces({good}), names)).at(0);
  }
  for (const auto& c : cases) {
    testing::CapturedLog log;
    const std::vector<ProxyNode> nodes = {good, node(2, c.link.c_str())};
    ProxyNames names;
    const MihomoProxyList list(nodes, allNodePlaces(nodes), names);
    const auto entries = entriesOf(list);
    ASSERT_GE(entries.size(), 1u) << c.link;
    EXPECT_EQ(entries[0], alone) << c.link;
    if (c.pointer.empty()) {
      EXPECT_EQ(entries.size(), 1u) << c.link;
    } else {
      ASSERT_EQ(entries.size(), 2u) << c.link;
      const json::json_pointer at(c.pointer);
      EXPECT_EQ(entries[1].value(at, json()), c.want) << c.link << "\n" << entries[1].dump();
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
}  // namespace korb::mihomo
