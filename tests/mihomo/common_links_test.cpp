// The schemes both engines read, as mihomo proxy entries.
#include <gtest/gtest.h>

#include "core/links/link_test_helpers.h"
#include "link_table.h"

namespace korb::mihomo::linktest {
namespace {

using korb::testing::b64;

std::string vmess(const std::string& payload) { return "vmess://" + b64(payload); }

// The schema wants user IDs in UUID form.
#define U "b831381d-6324-4d53-ad4f-8cda48b30811"

TEST(MihomoCommonLinks, VLESSUserIDIsDecodedAsTheServerKnowsIt) {
  // Outside the schema-checked table: the schema wants UUID form, while
  // mihomo derives a UUID from any other text, as the link's server does.
  const std::pair<std::string, std::string> cases[] = {
      {"vless://a%20b@h", "a b"},
      {"vless://p%40ss%3Aw%2Frd@h", "p@ss:w/rd"},
      {"vless://a+b@h", "a+b"},
      {"vless://100%pure@h", "100%pure"},  // no valid escape: as written
  };
  for (const auto& [link, uuid] : cases) {
    // The reader itself: a link that is no URL goes no further (its pin
    // cannot be read).
    auto entry = parseVLESS(nodeFor(link));
    ASSERT_TRUE(entry.has_value()) << link;
    EXPECT_EQ((*entry)["uuid"], uuid) << link;
  }
}

TEST(MihomoCommonLinks, Table) {
  const std::vector<LinkCase> cases = {
      // http and https
      {"http://h.example", R"({"type":"http","server":"h.example","port":80,"tls":false})"},
      {"http://u%40x:p%3A@h:8080",
       R"({"type":"http","server":"h","port":8080,"tls":false,"username":"u@x","password":"p:"})"},
      {"http://user@h:", R"({"type":"http","server":"h","port":80,"tls":false,"username":"user","password":""})"},
      {" \thttps://h.example", R"({"type":"http","server":"h.example","port":443,"tls":true,"sni":"h.example"})"},
      {"https://[2001:db8::1]:8443?sni=s.example",
       R"({"type":"http","server":"2001:db8::1","port":8443,"tls":true,"sni":"s.example"})"},
      {"http://h:0", ""},
      {"http://:80", ""},
      {"https://h:65536", ""},

      // vless
      {"vless://" U "@h.example:443?security=tls&sni=s&fp=chrome&alpn=h2,%20http/1.1&flow=xtls-rprx-vision&type=ws"
       "&path=/ws&host=w.example&allowInsecure=1#name",
       R"({"type":"vless","server":"h.example","port":443,"uuid":")" U R"(","udp":true,"tls":true,"network":"ws",
           "flow":"xtls-rprx-vision","servername":"s","client-fingerprint":"chrome","alpn":["h2","http/1.1"],
           "skip-cert-verify":true,"ws-opts":{"path":"/ws","headers":{"Host":"w.example"}}})"},
      {"vless://" U "@h?type=splithttp&sni=s.example",
       R"({"type":"vless","server":"h","port":443,"uuid":")" U R"(","udp":true,"tls":false,"network":"xhttp",
           "servername":"s.example","xhttp-opts":{"path":"/","host":"s.example"}})"},
      {"vless://" U "@h?type=xhttp&host=x.example&mode=packet-up&path=/p&sni=s.example&security=tls",
       R"({"type":"vless","server":"h","port":443,"uuid":")" U R"(","udp":true,"tls":true,"network":"xhttp",
           "servername":"s.example","xhttp-opts":{"path":"/p","host":"x.example","mode":"packet-up"}})"},
      {"vless://" U "@h:8443?type=h2",
       R"({"type":"vless","server":"h","port":8443,"uuid":")" U R"(","udp":true,"tls":false,"network":"http",
           "http-opts":{"path":["/"]}})"},
      {"vless://" U "@h?type=http&host=a.example&path=/x",
       R"({"type":"vless","server":"h","port":443,"uuid":")" U R"(","udp":true,"tls":false,"network":"http",
           "http-opts":{"path":["/x"],"host":["a.example"]}})"},
      {"vless://" U "@h?type=grpc",
       R"({"type":"vless","server":"h","port":443,"uuid":")" U R"(","udp":true,"tls":false,"network":"grpc"})"},
      {"vless://" U "@h?type=grpc&serviceName=svc&security=tls",
       R"({"type":"vless","server":"h","port":443,"uuid":")" U R"(","udp":true,"tls":true,"network":"grpc",
           "grpc-opts":{"grpc-service-name":"svc"}})"},
      // The key is a must for REALITY: written empty, for the check to refuse.
      {"vless://" U "@h?security=reality",
       R"({"type":"vless","server":"h","port":443,"uuid":")" U R"(","udp":true,"tls":true,"network":"tcp",
           "reality-opts":{"public-key":""}})"},
      {"vless://" U "@h?type=kcp", ""},  // a transport mihomo does not have
      {"vless://" U "@h?security=reality&pbk=PK&sid=ab&fp=chrome",
       R"({"type":"vless","server":"h","port":443,"uuid":")" U R"(","udp":true,"tls":true,"network":"tcp",
           "client-fingerprint":"chrome","reality-opts":{"public-key":"PK","short-id":"ab"}})"},
      {"vless://" U "@[2001:db8::1]:443?insecure=0&allowInsecure=TRUE",
       R"({"type":"vless","server":"2001:db8::1","port":443,"uuid":")" U R"(","udp":true,"tls":false,"network":"tcp",
           "skip-cert-verify":true})"},
      {"vless://" U "@h?allowInsecure=0&insecure=1",
       R"({"type":"vless","server":"h","port":443,"uuid":")" U R"(","udp":true,"tls":false,"network":"tcp"})"},
      {"vless://no-at-sign", ""},
      {"vless://" U "@", ""},
      {"vless://" U "@h:abc", ""},  // mihomo refuses the whole file over a port that is not a number
      {"vless://" U "@h:70000", ""},

      // vmess
      {vmess(R"({"add":"h.example","port":"8443","id":")" U R"(","aid":"0","net":"ws","tls":"tls","sni":"s",)"
             R"("path":"/p","host":"w","scy":"aes-128-gcm","ps":"name"})"),
       R"({"type":"vmess","server":"h.example","port":8443,"uuid":")" U R"(","alterId":0,"cipher":"auto","udp":true,
           "tls":true,"network":"ws","servername":"s","ws-opts":{"path":"/p","headers":{"Host":"w"}}})"},
      {vmess(R"({"add":"h","port":8443,"id":")" U R"(","aid":64})"),
       R"({"type":"vmess","server":"h","port":8443,"uuid":")" U
       R"(","alterId":64,"cipher":"auto","udp":true,"tls":false,
           "network":"tcp"})"},
      // Missing port, alter ID and network: 443, 0 and tcp.
      {vmess(R"({"add":"h","id":")" U R"("})"),
       R"({"type":"vmess","server":"h","port":443,"uuid":")" U R"(","alterId":0,"cipher":"auto","udp":true,"tls":false,
           "network":"tcp"})"},
      {vmess(R"({"add":"h","port":443,"id":")" U R"(","net":"ws"})"),
       R"({"type":"vmess","server":"h","port":443,"uuid":")" U R"(","alterId":0,"cipher":"auto","udp":true,"tls":false,
           "network":"ws","ws-opts":{"path":"","headers":{"Host":""}}})"},
      {vmess(R"({"add":"h","port":443,"id":")" U R"(","net":"h2","path":"/x","host":"hh","tls":"tls"})"),
       R"({"type":"vmess","server":"h","port":443,"uuid":")" U R"(","alterId":0,"cipher":"auto","udp":true,"tls":true,
           "network":"http","http-opts":{"path":["/x"],"host":["hh"]}})"},
      {vmess(R"({"add":"h","port":443,"id":")" U R"(","net":"grpc","path":"svc","tls":"tls"})"),
       R"({"type":"vmess","server":"h","port":443,"uuid":")" U R"(","alterId":0,"cipher":"auto","udp":true,"tls":true,
           "network":"grpc","grpc-opts":{"grpc-service-name":"svc"}})"},
      {"vmess://" + b64(R"({"add":"h","port":443,"id":")" U R"("})").substr(0, 30) + "#cut", ""},
      {"vmess://!!!", ""},
      {vmess("[1,2]"), ""},
      {vmess(R"({"add":"h","port":1000000,"id":")" U R"("})"), ""},  // read as 1e+06
      {vmess(R"({"add":"h","port":443,"id":")" U R"(","aid":"x"})"), ""},
      {vmess(R"({"port":443,"id":")" U R"("})"), ""},

      // socks and socks5
      {"socks5://user:pass@h.example:1080",
       R"({"type":"socks5","server":"h.example","port":1080,"udp":true,"username":"user","password":"pass"})"},
      {"socks://" + b64("u:p") + "@h:1081#n",
       R"({"type":"socks5","server":"h","port":1081,"udp":true,"username":"u","password":"p"})"},
      {"socks://" + b64("nocolon") + "@h",
       R"({"type":"socks5","server":"h","port":1080,"udp":true,"username":")" + b64("nocolon") + R"(","password":""})"},
      {"socks5://h.example", R"({"type":"socks5","server":"h.example","port":1080,"udp":true})"},
      {"socks5://u@h:1080?x=1",
       R"({"type":"socks5","server":"h","port":1080,"udp":true,"username":"u","password":""})"},
      {"socks5://u:p@", ""},

      // ss, both forms
      {"ss://" + b64("aes-128-gcm:pass") + "@h.example:8388#n",
       R"({"type":"ss","server":"h.example","port":8388,"cipher":"aes-128-gcm","password":"pass","udp":true})"},
      {"ss://" + b64("chacha20-ietf-poly1305:p@ss:word@h.example:8389"),
       R"({"type":"ss","server":"h.example","port":8389,"cipher":"chacha20-ietf-poly1305","password":"p@ss:word",
           "udp":true})"},
      {"ss://" + b64("aes-256-gcm:p") + "@h:8388/?plugin=obfs-local",
       R"({"type":"ss","server":"h","port":8388,"cipher":"aes-256-gcm","password":"p","udp":true})"},
      {"ss://" + b64("aes-256-gcm:p") + "@[2001:db8::2]",
       R"({"type":"ss","server":"2001:db8::2","port":443,"cipher":"aes-256-gcm","password":"p","udp":true})"},
      {"ss://aes-128-gcm:pass@h:8388", ""},
      {"ss://" + b64("nocolon") + "@h:8388", ""},
      {"ss://" + b64("m:p-without-server"), ""},

      // trojan
      {"trojan://pw@h.example:443?sni=s&fp=firefox&allowInsecure=1&alpn=h2,default&type=ws&path=/t#n",
       R"({"type":"trojan","server":"h.example","port":443,"password":"pw","udp":true,"network":"ws","sni":"s",
           "client-fingerprint":"firefox","skip-cert-verify":true,"alpn":["h2"],"ws-opts":{"path":"/t"}})"},
      {"trojan://pw@h?type=RAW&alpn=default",
       R"({"type":"trojan","server":"h","port":443,"password":"pw","udp":true,"network":"tcp","sni":"h"})"},
      {"trojan://pw@h?type=WS", ""},  // names are not folded, and mihomo has no "WS"
      {"trojan://pw@h?type=grpc",
       R"({"type":"trojan","server":"h","port":443,"password":"pw","udp":true,"network":"grpc","sni":"h",
           "grpc-opts":{"grpc-service-name":""}})"},
      {"trojan://pw@h?security=reality",
       R"({"type":"trojan","server":"h","port":443,"password":"pw","udp":true,"network":"tcp","sni":"h",
           "reality-opts":{"public-key":"","short-id":""}})"},
      {"trojan://pw@h?type=splithttp&path=/x",
       R"({"type":"trojan","server":"h","port":443,"password":"pw","udp":true,"network":"http","sni":"h",
           "http-opts":{"path":["/x"]}})"},
      {"trojan://pw@h?allowinsecure=0&insecure=1",
       R"({"type":"trojan","server":"h","port":443,"password":"pw","udp":true,"network":"tcp","sni":"h"})"},
      {"trojan://nopassword", ""},
      {"trojan://pw@:443", ""},

      // hysteria2 and hy2
      {"hysteria2://auth@h.example:8443?sni=s&insecure=1&fp=chrome&alpn=h3&up=10&down=50&obfs=salamander"
       "&obfs-password=op#n",
       R"({"type":"hysteria2","server":"h.example","port":8443,"password":"auth","udp":true,"sni":"s",
           "skip-cert-verify":true,"client-fingerprint":"chrome","alpn":["h3"],"up":"10","down":"50",
           "obfs":"salamander","obfs-password":"op"})"},
      {"hy2://a@b@h", R"({"type":"hysteria2","server":"h","port":443,"password":"a@b","udp":true,"sni":"h"})"},
      {"hy2://auth@h?insecure=True",
       R"({"type":"hysteria2","server":"h","port":443,"password":"auth","udp":true,"sni":"h"})"},
      // Ports to hop between: "ports", and the first as "port".
      {"hy2://auth@h:20000-30000",
       R"({"type":"hysteria2","server":"h","port":20000,"ports":"20000-30000","password":"auth","udp":true,"sni":"h"})"},
      {"hy2://auth@h:30000-20000", ""},
      {"hy2://auth@h:1-2-3", ""},
      {"hysteria2://h:443", ""},
  };
  runLinkTable(cases);
}

}  // namespace
}  // namespace korb::mihomo::linktest
