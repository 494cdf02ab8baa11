#include "mihomo/proxy_list.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "core/links/link_test_helpers.h"
#include "core/links/link_url.h"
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

// Throw-away keys of the forms the engine parses: an EC key pair on P-256
// (SEC 1 and PKIX, DER in base64), an ed25519 host key and OpenSSH private
// keys, plain and encrypted with "secret".
const std::string kECPrivateKey =
    "MHcCAQEEIN9niDSOM0C5PrmQHSFQ5FH1jk8KFbpI/f7nhAhrP/OToAoGCCqGSM49AwEHoUQDQgAEggzIDhxVYsYtwQwtgSXfLc8ZsmRL/"
    "qShmpYl6kwEmzWuyfxwHsiMswyTdzMkAoPXIGvgbfx60H1zFRQ9GMfnHQ==";
const std::string kECPublicKey =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEggzIDhxVYsYtwQwtgSXfLc8ZsmRL/"
    "qShmpYl6kwEmzWuyfxwHsiMswyTdzMkAoPXIGvgbfx60H1zFRQ9"
    "GMfnHQ==";
const std::string kSSHHostKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIF+piuhMfphwCCDg+qZcBmXLb1GfqUsOD7liTDdm/CoK";
const std::string kSSHPrivateKey =
    "-----BEGIN OPENSSH PRIVATE KEY-----\n"
    "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
    "QyNTUxOQAAACBfqYroTH6YcAgg4PqmXAZly29Rn6lLDg+5Ykw3ZvwqCgAAAIj7JRxV+yUc\n"
    "VQAAAAtzc2gtZWQyNTUxOQAAACBfqYroTH6YcAgg4PqmXAZly29Rn6lLDg+5Ykw3ZvwqCg\n"
    "AAAEADZIXs1ozJ7CDI2hu8OOOu41CZCnvNDldnL+pzYQmfh1+piuhMfphwCCDg+qZcBmXL\n"
    "b1GfqUsOD7liTDdm/CoKAAAAAAECAwQF\n"
    "-----END OPENSSH PRIVATE KEY-----";
const std::string kSSHEncryptedKey =
    "-----BEGIN OPENSSH PRIVATE KEY-----\n"
    "b3BlbnNzaC1rZXktdjEAAAAACmFlczI1Ni1jdHIAAAAGYmNyeXB0AAAAGAAAABBYOsGq5z\n"
    "6wIOy2QVEdBZVoAAAAEAAAAAEAAAAzAAAAC3NzaC1lZDI1NTE5AAAAIBvOBq1VvERyd9rP\n"
    "a/qWFSSVJ3+YCc9mFwTmzbxl9wvVAAAAkAxOCoZ+lPW4SHQEGwxvxAFKqvabaA+6FsRlGK\n"
    "/mwxFjD2nRrMUmT65+IpHDeZyarND9BIdh4u96leBqCewzV4gehK5kHJ+0p59fjzdYOoUt\n"
    "3B3Jx0FgpVopIL43I/ofZ+Ozsk3eLQN4aG4Yve6Mg4CAmxlpkuOZySDnvNfaEwjc0KNWsF\n"
    "RBNz9vIYwIdYSSxg==\n"
    "-----END OPENSSH PRIVATE KEY-----";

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
  const std::string wg = "wg://" + wgKey + "@w.example:51820?public-key=" + wgKey;
  const std::string masque = "masque://@m.example:443?private-key=" + queryEscape(kECPrivateKey) +
                             "&public-key=" + queryEscape(kECPublicKey) + "&ip=10.0.0.2";
  const std::string ssh = "ssh://root:pw@s.example:22?";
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
      // wireguard: an address list gives the first of each family, bare;
      // reserved is three bytes; allowed IPs are prefixes, name servers
      // addresses.
      {wg + "&address=10.0.0.2/32,fd00::2/128", "/ip", "10.0.0.2", ""},
      {wg + "&address=10.0.0.2/32,fd00::2/128", "/ipv6", "fd00::2", ""},
      {wg + "&address=fd00::2/128,10.0.0.2,10.0.0.3", "/ip", "10.0.0.2", ""},
      {wg + "&address=10.0.0.2/33", "", nullptr, "无法使用: ip 无效: \"10.0.0.2/33\""},
      {wg + "&ip=10.0.0.2&ipv6=fd00::2/129", "", nullptr, "无法使用: ipv6 无效: \"fd00::2/129\""},
      {wg + "&ip=10.0.0.2&reserved=1,2,3,4", "/reserved", nullptr, "的 reserved 不受 mihomo 支持，已忽略: [1,2,3,4]"},
      {wg + "&ip=10.0.0.2&reserved=1,2,256", "/reserved", nullptr, "已忽略: [1,2,256]"},
      {wg + "&ip=10.0.0.2&reserved=AQID", "/reserved", json{1, 2, 3}, ""},
      {wg + "&ip=10.0.0.2&allowed-ips=0.0.0.0/0,fd00::1", "/allowed-ips", json{"0.0.0.0/0", "fd00::1/128"}, ""},
      {wg + "&ip=10.0.0.2&allowed-ips=everything", "/allowed-ips", nullptr,
       "的 allowed-ips 不受 mihomo 支持，已忽略: [\"everything\"]"},
      {wg + "&ip=10.0.0.2&dns=1.1.1.1,dns.example", "/dns", nullptr, "已忽略: [\"1.1.1.1\",\"dns.example\"]"},
      // hysteria2: salamander without its password reaches nothing.
      {"hy2://pw@h.example:443?obfs=salamander", "", nullptr, "无法使用: obfs-password 无效"},
      {"hy2://pw@h.example:443?obfs=salamander&obfs-password=", "", nullptr, "无法使用: obfs-password 无效"},
      {"hy2://pw@h.example:443?obfs=salamander&obfs-password=o", "/obfs", "salamander", ""},
      {"hy2://pw@h.example:20000-50000", "/ports", "20000-50000", ""},
      // ssr takes stream ciphers only.
      {"ssr://pw@s.example:443?cipher=aes-256-gcm", "", nullptr, "无法使用: cipher 不受 mihomo 支持: \"aes-256-gcm\""},
      {"ssr://pw@s.example:443?cipher=none", "/cipher", "none", ""},
      // mieru reads a range as FIRST-LAST only.
      {"mieru://u:p@m.example?port-range=2000", "/port", 2000, ""},
      // snell of the release the service installs: versions 1 to 3, the
      // obfs modes tls and http.
      {"snell://psk@n.example:443", "", nullptr, "无法使用: version 不受 mihomo 支持: 4"},
      {"snell://psk@n.example:443?version=3&obfs=gfw", "/obfs-opts", nullptr,
       "的 obfs-opts 不受 mihomo 支持，已忽略: {\"mode\":\"gfw\"}"},
      {"snell://psk@n.example:443?version=3&obfs=tls&obfs-host=O.Example", "/obfs-opts",
       json{{"mode", "tls"}, {"host", "o.example"}}, ""},
      // ssh: a host key that does not parse is a pin that cannot be kept;
      // a private key must parse, with its passphrase when it has one.
      {ssh + "host-key=garbage", "", nullptr, "无法使用: host-key 无效: [\"garbage\"]"},
      {ssh + "host-key=" + queryEscape(kSSHHostKey), "/host-key", json{kSSHHostKey}, ""},
      {ssh + "key=" +
           queryEscape("-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjE\n-----END OPENSSH "
                       "PRIVATE KEY-----"),
       "", nullptr, "无法使用: private-key 无效"},
      {ssh + "key=" + queryEscape(kSSHPrivateKey), "/private-key", kSSHPrivateKey, ""},
      {ssh + "key=" + queryEscape(kSSHPrivateKey) + "&passphrase=x", "", nullptr, "无法使用: private-key 无效"},
      {ssh + "key=" + queryEscape(kSSHEncryptedKey), "", nullptr, "无法使用: private-key 无效"},
      {ssh + "key=" + queryEscape(kSSHEncryptedKey) + "&passphrase=secret", "/private-key", kSSHEncryptedKey, ""},
      // masque: EC keys in DER, interface addresses as wireguard's.
      {"masque://priv:pub@m.example:443?ip=10.0.0.2", "", nullptr, "无法使用: private-key 无效"},
      {"masque://@m.example:443?ip=10.0.0.2&private-key=" + queryEscape(kECPrivateKey) +
           "&public-key=" + queryEscape(kECPrivateKey),
       "", nullptr, "无法使用: public-key 无效: \"" + kECPrivateKey + "\""},
      {masque, "/public-key", kECPublicKey, ""},
      {masque + "/32", "/ip", "10.0.0.2", ""},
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
