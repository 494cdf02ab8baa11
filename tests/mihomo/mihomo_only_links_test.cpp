// The schemes only mihomo reads, as proxy entries.
#include <gtest/gtest.h>

#include "core/links/link_test_helpers.h"
#include "link_table.h"

namespace korb::mihomo::linktest {
namespace {

using korb::testing::b64;

#define U "b831381d-6324-4d53-ad4f-8cda48b30811"

// URL-safe base64 without padding, the way ssr links are written.
std::string b64url(const std::string& s) {
  std::string out = b64(s);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

const std::string kKey =
    "-----BEGIN%20OPENSSH%20PRIVATE%20KEY-----%0Ab3BlbnNzaC1rZXktdjE%0A-----END%20OPENSSH%20PRIVATE%20KEY-----";
const std::string kKeyText =
    "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjE\n-----END OPENSSH PRIVATE KEY-----";

TEST(MihomoOnlyLinks, Table) {
  const std::string wg = "priv@h.example?public-key=pub&ip=10.0.0.2&reserved=1,%202,3&mtu=1280";
  const std::string wgEntry =
      R"({"type":"wireguard","server":"h.example","port":51820,"ip":"10.0.0.2","private-key":"priv",
          "public-key":"pub","allowed-ips":["0.0.0.0/0"],"udp":true,"reserved":[1,2,3],"mtu":1280})";
  const std::vector<LinkCase> cases = {
      // ssr: base64 form first, then the URL form
      {"ssr://" + b64url("h.example:8388:auth_aes128_md5:aes-256-cfb:tls1.2_ticket_auth:" + b64url("pass") +
                         "/?obfsparam=" + b64url("obfs.example") + "&protoparam=not-base64!"),
       R"({"type":"ssr","server":"h.example","port":8388,"protocol":"auth_aes128_md5","cipher":"aes-256-cfb",
           "obfs":"tls1.2_ticket_auth","password":"pass","udp":true,"obfs-param":"obfs.example",
           "protocol-param":"not-base64!"})"},
      {"ssr://" + b64url("h:8388:origin:aes-256-cfb:plain:" + b64url("p")) + "#name",
       R"({"type":"ssr","server":"h","port":8388,"protocol":"origin","cipher":"aes-256-cfb","obfs":"plain",
           "password":"p","udp":true})"},
      {"ssr://" + b64url("h:8388:origin:aes-256-cfb:plain"), ""},  // five fields, and no "@" for the URL form
      {"ssr://" + b64url("h:8388:origin:aes-256-cfb:plain:!!"), ""},
      {"ssr://pa%20ss@h.example:9000",
       R"({"type":"ssr","server":"h.example","port":9000,"protocol":"origin","cipher":"chacha20-ietf",
           "obfs":"plain","password":"pa ss","udp":true})"},
      {"ssr://pw@h?obfsparam=x&protocol-param=y&protoparam=z&cipher=aes-128-cfb&obfs=http_simple&protocol=auth_sha1_v4",
       R"({"type":"ssr","server":"h","port":443,"protocol":"auth_sha1_v4","cipher":"aes-128-cfb",
           "obfs":"http_simple","password":"pw","udp":true,"obfs-param":"x","protocol-param":"y"})"},
      {"ssr://@h:9000", ""},
      {"ssr://pw@:9000", ""},

      // tuic
      {"tuic://" U ":pa+ss@h.example:443?sni=s&alpn=h3&congestion_control=bbr&udp_relay_mode=native"
       "&allow_insecure=1",
       R"({"type":"tuic","server":"h.example","port":443,"uuid":")" U R"(","password":"pa ss","udp":true,"sni":"s",
           "alpn":["h3"],"congestion-controller":"bbr","udp-relay-mode":"native","skip-cert-verify":true})"},
      {"tuic://" U "@h", R"({"type":"tuic","server":"h","port":443,"uuid":")" U R"(","password":"","udp":true})"},
      {"tuic://" U ":pw@h?allow_insecure=0&insecure=1",
       R"({"type":"tuic","server":"h","port":443,"uuid":")" U R"(","password":"pw","udp":true})"},
      // A literal "%" in the credential is taken as written.
      {"tuic://" U ":p%zz@h",
       R"({"type":"tuic","server":"h","port":443,"uuid":")" U R"(","password":"p%zz","udp":true})"},
      {"tuic://:pw@h", ""},
      {"tuic://h:443", ""},

      // snell
      {"snell://psk@h.example?version=2",
       R"({"type":"snell","server":"h.example","port":8000,"psk":"psk","version":2,"udp":false})"},
      {"snell://psk@h:9000?version=0&obfs=http&obfs-host=o.example",
       R"({"type":"snell","server":"h","port":9000,"psk":"psk","version":4,"udp":true,
           "obfs-opts":{"mode":"http","host":"o.example"}})"},
      {"snell://p+s@h?version=x", R"({"type":"snell","server":"h","port":8000,"psk":"p s","version":4,"udp":true})"},
      {"snell://@h", ""},

      // anytls
      {"anytls://pa%2Fss@h.example?sni=s&fp=chrome&client-fingerprint=firefox&insecure=0&skip-cert-verify=1"
       "&idle-session-timeout=30&min-idle-session=x&alpn=h2",
       R"({"type":"anytls","server":"h.example","port":443,"password":"pa/ss","udp":true,"sni":"s",
           "client-fingerprint":"chrome","alpn":["h2"],"idle-session-timeout":30})"},
      {"anytls://pw@h:8443?client-fingerprint=firefox&allow_insecure=true",
       R"({"type":"anytls","server":"h","port":8443,"password":"pw","udp":true,"client-fingerprint":"firefox",
           "skip-cert-verify":true})"},
      {"anytls://@h", ""},

      // mieru
      {"mieru://user:pass@h.example?port-range=2000-3000&transport=udp&multiplexing=MULTIPLEXING_LOW&udp=1",
       R"({"type":"mieru","server":"h.example","port-range":"2000-3000","transport":"UDP","username":"user",
           "password":"pass","udp":true,"multiplexing":"MULTIPLEXING_LOW"})"},
      {"mieru://user:pa%3Ass@h",
       R"({"type":"mieru","server":"h","port":2999,"transport":"TCP","username":"user","password":"pa:ss",
           "udp":false})"},
      {"mieru://user:pass@h?port-range=3000-2000", ""},
      // A range of one port is that port: mieru reads only FIRST-LAST.
      {"mieru://user:pass@h?port-range=2000",
       R"({"type":"mieru","server":"h","port":2000,"transport":"TCP","username":"user","password":"pass",
           "udp":false})"},
      {"mieru://user:pass@h?port-range=02000", ""},
      {"mieru://user@h", ""},

      // sudoku
      {"sudoku://key@h.example?httpmask.host=a.example&httpmask.mask-host=b.example",
       R"({"type":"sudoku","server":"h.example","port":443,"key":"key","aead-method":"chacha20-poly1305",
           "httpmask":{"mask-host":"a.example"}})"},
      {"sudoku://k@h:8443?aead-method=aes-128-gcm&padding-min=1&padding-max=x&table-type=prefer_entropy"
       "&custom-tables=a,b&httpmask.disable=1&httpmask.tls=no&enable-pure-downlink=true",
       R"({"type":"sudoku","server":"h","port":8443,"key":"k","aead-method":"aes-128-gcm","padding-min":1,
           "table-type":"prefer_entropy","custom-tables":["a","b"],"httpmask":{"disable":true,"tls":false},
           "enable-pure-downlink":true})"},
      {"sudoku://@h", ""},

      // masque
      {"masque://priv:pub@h.example?ipv6=fd00::2",
       R"({"type":"masque","server":"h.example","port":443,"private-key":"priv","public-key":"pub","udp":true,
           "ipv6":"fd00::2"})"},
      {"masque://priv:pub@h.example", ""},  // no interface address
      {"masque://x@h?private-key=a+b=&pbk=cd&mtu=1280&dns=1.1.1.1,%208.8.8.8&udp=0&ip=172.16.0.2"
       "&remote-dns-resolve=1",
       R"({"type":"masque","server":"h","port":443,"private-key":"a+b=","public-key":"cd","udp":false,
           "ip":"172.16.0.2","mtu":1280,"dns":["1.1.1.1","8.8.8.8"],"remote-dns-resolve":true})"},
      {"masque://onlypriv@h", ""},
      {"masque://h?private-key=a&public-key=b", ""},  // no "@": no server

      // trusttunnel
      {"trusttunnel://u:p@h.example?sni=s&quic=1&congestion_control=bbr&max-connections=4&health-check=0",
       R"({"type":"trusttunnel","server":"h.example","port":443,"username":"u","password":"p","health-check":false,
           "udp":true,"sni":"s","quic":true,"congestion-controller":"bbr","max-connections":4})"},
      {"trusttunnel://u@h", ""},

      // ssh
      {"ssh://root:pw@h.example?key=" + kKey,
       R"({"type":"ssh","server":"h.example","port":22,"username":"root","password":"pw",
           "private-key":)" +
           nlohmann::json(kKeyText).dump() + "}"},
      {"ssh://@h:2222?user=admin&password=pw&host-key=ssh-ed25519%20AAAA&passphrase=x&host-key-algorithms=a,b",
       R"({"type":"ssh","server":"h","port":2222,"username":"admin","password":"pw",
           "private-key-passphrase":"x","host-key":["ssh-ed25519 AAAA"],"host-key-algorithms":["a","b"]})"},
      {"ssh://root@h", ""},
      {"ssh://root@h?private-key=/etc/shadow", ""},  // key text only, never a path on the router
      {"ssh://root:pw@h?private_key=~/.ssh/id_rsa", ""},

      // wireguard and wg
      {"wireguard://" + wg, wgEntry},
      {"wg://" + wg, wgEntry},
      {"wg://priv@h?pbk=pub", ""},
      {"wg://@h?private_key=k+k&public_key=p&address=10.0.0.3&allowed-ips=10.0.0.0/8,%20192.168.0.0/16"
       "&reserved=AAAA&psk=a%20b&ipv6=fd00::2&udp=no&remote-dns-resolve=1&dns=1.1.1.1&persistent-keepalive=25",
       R"({"type":"wireguard","server":"h","port":51820,"ip":"10.0.0.3","private-key":"k+k","public-key":"p",
           "allowed-ips":["10.0.0.0/8","192.168.0.0/16"],"udp":false,"reserved":"AAAA","pre-shared-key":"a+b",
           "ipv6":"fd00::2","remote-dns-resolve":true,"dns":["1.1.1.1"],"persistent-keepalive":25})"},
      {"wireguard://priv@h?public-key=pub", ""},
      // An address list, as WARP-style links write it: the first address of
      // each family, bare.
      {"wg://priv@h?public-key=pub&address=172.16.0.2/32,2606:4700:110:8a36::2/128,10.0.0.9",
       R"({"type":"wireguard","server":"h","port":51820,"ip":"172.16.0.2","ipv6":"2606:4700:110:8a36::2",
           "private-key":"priv","public-key":"pub","allowed-ips":["0.0.0.0/0"],"udp":true})"},
      {"wg://priv@h?public-key=pub&address=fd00::2/64&ipv6=fd00::3/128",
       R"({"type":"wireguard","server":"h","port":51820,"ipv6":"fd00::3","private-key":"priv","public-key":"pub",
           "allowed-ips":["0.0.0.0/0"],"udp":true})"},
  };
  runLinkTable(cases);
}

}  // namespace
}  // namespace korb::mihomo::linktest
