// One node from outside with a value mihomo does not take must cost that
// node alone: the value is dropped (or the node left out, when it cannot
// go without it), and the lists agree with the published schema the other
// tests validate against.
#include "mihomo/proxy_check.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "core/links/link_test_helpers.h"
#include "link_table.h"
#include "support/captured_log.h"
#include "support/mihomo_check.h"

namespace korb::mihomo {
namespace {

using korb::testing::b64;
using nlohmann::json;
using Values = std::set<std::string>;

#define U "b831381d-6324-4d53-ad4f-8cda48b30811"

// What the published schema says a key of a proxy type takes. The schema
// is a Draft 7 tree of $ref, allOf/anyOf and if/then; a value an if/then
// marks deprecated is one mihomo no longer takes.
class ProxySchema {
 public:
  explicit ProxySchema(const std::string& path) {
    std::ifstream in(path);
    root_ = json::parse(in, nullptr, false);
    if (root_.is_discarded() || !root_.is_object()) return;
    for (const auto& branch : root_["definitions"]["proxies"]["items"]["anyOf"]) {
      const json& parts = branch["allOf"];
      types_[parts[0]["properties"]["type"]["const"].get<std::string>()] = &resolve(parts[1]["$ref"]);
    }
  }
  bool loaded() const { return !types_.empty(); }

  // Every key path below the proxy that holds a closed list, with the
  // values it takes.
  std::map<std::string, Values> enums(const std::string& type) const {
    std::map<std::string, Values> out;
    std::map<std::string, Values> deprecated;
    auto it = types_.find(type);
    if (it != types_.end()) walk(*it->second, "", out, deprecated, 0);
    for (auto& [path, values] : out) {
      for (const auto& v : deprecated[path]) values.erase(v);
    }
    return out;
  }

 private:
  const json& resolve(const json& ref) const {
    const json* node = &root_;
    std::string_view rest = ref.get_ref<const std::string&>();
    rest.remove_prefix(2);  // "#/"
    while (!rest.empty()) {
      const size_t slash = rest.find('/');
      node = &(*node)[std::string(rest.substr(0, slash))];
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    return *node;
  }

  static Values listOf(const json& node) {
    Values out;
    if (node.contains("enum")) {
      for (const auto& v : node["enum"]) {
        if (v.is_string()) out.insert(v.get<std::string>());
      }
    }
    if (node.contains("const") && node["const"].is_string()) out.insert(node["const"].get<std::string>());
    return out;
  }

  void walk(const json& node, const std::string& path, std::map<std::string, Values>& out,
            std::map<std::string, Values>& deprecated, int depth) const {
    if (!node.is_object() || depth > 40) return;
    if (node.contains("$ref")) walk(resolve(node["$ref"]), path, out, deprecated, depth + 1);
    if (!path.empty()) {
      if (Values v = listOf(node); !v.empty()) {
        // Several lists for one key: only what all of them allow passes.
        if (auto [it, fresh] = out.emplace(path, v); !fresh) {
          Values both;
          for (const auto& x : it->second) {
            if (v.contains(x)) both.insert(x);
          }
          it->second = both;
        }
      }
      if (node.contains("if") && node.contains("then") && node["then"].contains("deprecationMessage")) {
        for (const auto& v : listOf(node["if"])) deprecated[path].insert(v);
      }
    }
    for (const char* combine : {"allOf", "anyOf", "oneOf"}) {
      if (!node.contains(combine)) continue;
      for (const auto& sub : node[combine]) walk(sub, path, out, deprecated, depth + 1);
    }
    if (node.contains("properties")) {
      for (const auto& [key, sub] : node["properties"].items()) {
        walk(sub, path.empty() ? key : path + "/" + key, out, deprecated, depth + 1);
      }
    }
  }

  json root_;
  std::map<std::string, const json*> types_;
};

// One link per scheme with every parameter the readers turn into a key.
std::vector<std::string> linksWithEveryKey() {
  const std::string common = "sni=s&alpn=h2&fp=chrome&insecure=1";
  return {
      "vless://" U "@h.example:443?security=reality&pbk=k&sid=1&flow=xtls-rprx-vision&type=xhttp&mode=auto&host=x&" +
          common,
      "vless://" U "@h.example:443?security=tls&type=ws&host=x&path=/p&" + common,
      "vmess://" + b64(R"({"add":"h.example","port":443,"id":")" U R"(","aid":0,"net":"grpc","tls":"tls","sni":"s"})"),
      "trojan://pw@h.example:443?security=reality&pbk=k&sid=1&type=grpc&serviceName=g&" + common,
      "hy2://pw@h.example:443?obfs=salamander&obfs-password=o&up=1&down=2&" + common,
      "ss://" + b64("aes-128-gcm:pw") + "@h.example:8388",
      "ssr://pw@h.example:443?protocol=origin&cipher=aes-128-gcm&obfs=plain&obfsparam=x&protoparam=y",
      "socks5://u:p@h.example:1080",
      "https://u:p@h.example:443?sni=s",
      "tuic://" U ":pw@h.example:443?congestion_control=bbr&udp_relay_mode=native&" + common,
      "snell://psk@h.example:443?version=3&obfs=tls&obfs-host=x",
      "anytls://pw@h.example:443?idle-session-timeout=3&" + common,
      "mieru://u:p@h.example:443?transport=tcp&multiplexing=MULTIPLEXING_LOW&udp=1&traffic-pattern=x",
      "sudoku://key@h.example:443?aead-method=none&table-type=ascii&padding-min=1&custom-tables=a,b&httpmask.mode="
      "auto&httpmask.multiplex=on&httpmask.tls=1&httpmask.host=x&enable-pure-downlink=0",
      "masque://priv:pub@h.example:443?ip=10.0.0.2&mtu=1280&dns=1.1.1.1",
      "trusttunnel://u:p@h.example:443?congestion-controller=bbr&quic=1&max-streams=2&" + common,
      "ssh://u:p@h.example:22?host-key=k",
      "wg://priv@h.example:51820?public-key=pub&ip=10.0.0.2&reserved=1,2,3&mtu=1280",
  };
}

void collectPaths(const json& obj, const std::string& prefix, std::set<std::string>& out) {
  for (const auto& [key, value] : obj.items()) {
    const std::string path = prefix.empty() ? key : prefix + "/" + key;
    if (value.is_object()) {
      collectPaths(value, path, out);
    } else {
      out.insert(path);
    }
  }
}

TEST(MihomoProxyCheck, TheListsAreThePublishedSchemasLists) {
  ProxySchema schema(korb::testing::mihomoSchemaPath());
  ASSERT_TRUE(schema.loaded()) << "schema missing at " << korb::testing::mihomoSchemaPath() << "; run ./setup.sh";

  for (const ProxyValueRule& row : proxyValueRules()) {
    if (row.form) continue;  // a form, not a list
    const auto lists = schema.enums(std::string(row.type));
    auto it = lists.find(std::string(row.path));
    ASSERT_NE(it, lists.end()) << row.type << " " << row.path << ": the schema has no list here";
    EXPECT_EQ(Values(row.values.begin(), row.values.end()), it->second) << row.type << " " << row.path;
  }

  // Every key the readers write that the schema holds a list for has one
  // here as well.
  korb::testing::CapturedLog quiet;
  std::map<std::string, std::set<std::string>> written;  // type -> paths
  for (const auto& link : linksWithEveryKey()) {
    auto entry = parseLinkToProxy(linktest::nodeFor(link));
    ASSERT_TRUE(entry.has_value()) << link;
    collectPaths(*entry, "", written[(*entry)["type"].get<std::string>()]);
  }
  EXPECT_EQ(written.size(), 17u);  // every type the readers write
  for (const auto& [type, paths] : written) {
    const auto lists = schema.enums(type);
    for (const auto& path : paths) {
      if (path == "type" || !lists.contains(path)) continue;
      bool held = false;
      for (const ProxyValueRule& row : proxyValueRules()) held = held || (row.type == type && row.path == path);
      EXPECT_TRUE(held) << type << " " << path << " has a closed list in the schema but not here";
    }
  }
}

ProxyNode hongKongNode(const std::string& link) {
  ProxyNode n = linktest::nodeFor(link);
  n.name = "香港 01";
  return n;
}

TEST(MihomoProxyCheck, AValueOutsideTheListIsDroppedFromThatProxyOnly) {
  struct Case {
    std::string link;
    std::string pointer;  // the key in the entry
    json want;            // null: the key is gone
    std::string log;      // the line that says so, "" for none
  } cases[] = {
      {"vless://" U "@h.example:443?security=tls&fp=randomizednoalpn", "/client-fingerprint", nullptr,
       "的 client-fingerprint 不受 mihomo 支持，已忽略: \"randomizednoalpn\""},
      {"vless://" U "@h.example:443?security=tls&fp=chrome_pq", "/client-fingerprint", "chrome_pq", ""},
      {"vless://" U "@h.example:443?flow=xtls-rprx-direct", "/flow", nullptr,
       "的 flow 不受 mihomo 支持，已忽略: \"xtls-rprx-direct\""},
      {"vless://" U "@h.example:443?flow=xtls-rprx-vision", "/flow", "xtls-rprx-vision", ""},
      {"vless://" U "@h.example:443?type=xhttp&mode=bogus", "/xhttp-opts/mode", nullptr,
       "的 xhttp-opts/mode 不受 mihomo 支持，已忽略: \"bogus\""},
      {"trojan://pw@h.example:443?fp=Chrome", "/client-fingerprint", nullptr, "已忽略: \"Chrome\""},
      {"hy2://pw@h.example:443?obfs=gfw", "/obfs", nullptr, "的 obfs 不受 mihomo 支持，已忽略: \"gfw\""},
      {"tuic://" U ":pw@h.example:443?congestion_control=0o17", "/congestion-controller", nullptr,
       "的 congestion-controller 不受 mihomo 支持，已忽略: \"0o17\""},
      {"tuic://" U ":pw@h.example:443?udp_relay_mode=quic", "/udp-relay-mode", "quic", ""},
      {"anytls://pw@h.example:443?fp=safari17", "/client-fingerprint", nullptr, "已忽略: \"safari17\""},
      {"mieru://u:p@h.example:443?multiplexing=MAX", "/multiplexing", nullptr, "已忽略: \"MAX\""},
      {"sudoku://k@h.example:443?table-type=utf8", "/table-type", nullptr, "已忽略: \"utf8\""},
      // The only key of its map: the map goes with it.
      {"sudoku://k@h.example:443?httpmask.mode=tunnel", "/httpmask", nullptr,
       "的 httpmask/mode 不受 mihomo 支持，已忽略: \"tunnel\""},
      {"trusttunnel://u:p@h.example:443?congestion_control=reno", "/congestion-controller", nullptr,
       "已忽略: \"reno\""},
      // The server's name in the one form rules and resolvers see.
      {"trojan://pw@Bücher.Example.:443", "/server", "xn--bcher-kva.example", ""},
      {"vless://" U "@[2001:db8::1]:443", "/server", "2001:db8::1", ""},
  };
  for (const auto& c : cases) {
    korb::testing::CapturedLog log;
    auto got = usableProxy(hongKongNode(c.link));
    ASSERT_TRUE(got.has_value()) << c.link << ": " << got.error().message();
    const json::json_pointer at(c.pointer);
    if (c.want.is_null()) {
      EXPECT_FALSE(got->contains(at)) << c.link << " " << got->dump();
    } else {
      EXPECT_EQ(got->value(at, json()), c.want) << c.link;
    }
    const auto lines = log.matching("不受 mihomo 支持");
    if (c.log.empty()) {
      EXPECT_TRUE(lines.empty()) << c.link;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.link;
      EXPECT_NE(lines[0].find("[Mihomo] 节点 香港 01 (proxy-1) 的 "), std::string::npos) << lines[0];
      EXPECT_TRUE(lines[0].ends_with(c.log + "\n")) << lines[0];
    }
  }
}

TEST(MihomoProxyCheck, ANodeThatCannotGoWithoutTheValueIsLeftOutAndNamed) {
  struct Case {
    std::string link;
    std::string reason;
  } cases[] = {
      {"ss://" + b64("aes-128-gcm-bogus:pw") + "@h.example:8388", "cipher 不受 mihomo 支持: \"aes-128-gcm-bogus\""},
      {"ssr://pw@h.example:443?protocol=origin&cipher=rc4&obfs=plain", "cipher 不受 mihomo 支持: \"rc4\""},
      {"ssr://pw@h.example:443?obfs=tls1.3", "obfs 不受 mihomo 支持: \"tls1.3\""},
      {"mieru://u:p@h.example:443?transport=quic", "transport 不受 mihomo 支持: \"QUIC\""},
      {"sudoku://k@h.example:443?aead-method=rc4", "aead-method 不受 mihomo 支持: \"rc4\""},
      {"trojan://pw@-.inf:443", "服务器地址无效: \"-.inf\""},
      {"hy2://pw@x,+.google.com:443", "服务器地址无效: \"x,+.google.com\""},
      {"trojan://pw@[geosite:cn]:443", "链接无法解析"},  // no URL: brackets hold addresses
      {"vmess://" + b64(R"({"add":"x,+.google.com","port":443,"id":")" U R"("})"),
       "服务器地址无效: \"x,+.google.com\""},
      {"vless://" U "@h.example:443?type=kcp", "链接无法解析"},
  };
  for (const auto& c : cases) {
    korb::testing::CapturedLog log;
    auto got = usableProxy(hongKongNode(c.link));
    ASSERT_FALSE(got.has_value()) << c.link << " gave " << got->dump();
    EXPECT_EQ(got.error().message(), c.reason) << c.link;
    EXPECT_EQ(log.matching("[Mihomo] 节点 香港 01 (proxy-1) 无法使用: " + c.reason).size(), 1u) << c.link;
  }
}

}  // namespace
}  // namespace korb::mihomo
