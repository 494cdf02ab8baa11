#include "core/links/server_addr.h"

#include <gtest/gtest.h>

namespace korb {
namespace {

std::string b64(std::string_view in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += tbl[(v >> k) & 63];
  }
  if (i < in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= uint8_t(in[i + 1]) << 8;
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += i + 1 < in.size() ? tbl[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

TEST(ExtractServerAddr, Cases) {
  struct Case {
    std::string protocol, link, host, port;
  } cases[] = {
      {"vless", "vless://uuid@example.com:443?security=tls#name", "example.com", "443"},
      {"trojan", "trojan://pw@[2001:db8::1]:8443#v6", "[2001:db8::1]", "8443"},
      {"hysteria2", "hy2://auth@h.example:9000/?sni=x", "h.example", "9000"},
      {"socks", "socks5://user:pass@10.0.0.1:1080", "10.0.0.1", "1080"},
      {"http", "https://proxy.example:3128/", "proxy.example", "3128"},
      {"vmess", "vmess://" + b64(R"({"add":"vm.example","port":"443","id":"x"})"), "vm.example", "443"},
      {"vmess", "vmess://" + b64(R"({"add":"vm.example","port":10086})"), "vm.example", "10086"},
      {"vmess", "vmess://" + b64(R"({"add":"","port":1})"), "", ""},
      {"vmess", "vmess://not-base64!!", "", ""},
      {"ss", "ss://" + b64("aes-128-gcm:pw@ss.example:8388") + "#n", "ss.example", "8388"},
      {"ss", "ss://" + b64("aes-128-gcm:pw") + "@ss2.example:8389#n", "ss2.example", "8389"},
      {"ssr", "ssr://" + b64("ssr.example:443:origin:aes-256-cfb:plain:cHc/?remarks=x"), "ssr.example", "443"},
      {"ssr", "ssr://" + b64("nocolon"), "", ""},
      {"vless", "vless://uuid@host-without-port", "", ""},
      {"tuic", "", "", ""},
      {"wireguard", "wg://key@wg.example:51820?x=1", "wg.example", "51820"},
  };
  for (const auto& c : cases) {
    ServerAddr got = extractServerAddr(c.protocol, c.link);
    EXPECT_EQ(got.host, c.host) << c.link;
    EXPECT_EQ(got.port, c.port) << c.link;
  }
  ProxyNode n;
  n.protocol = "vless";
  n.link = "vless://u@n.example:1#x";
  EXPECT_EQ(extractServerAddr(n), (ServerAddr{"n.example", "1"}));
}

}  // namespace
}  // namespace korb
