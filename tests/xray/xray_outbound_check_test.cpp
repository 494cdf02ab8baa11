// Values the link readers pass on but the engine refuses: one such outbound
// makes the engine reject the whole file, so the node is kept out instead.
#include "xray/xray_outbound_check.h"

#include <gtest/gtest.h>

#include "core/links/link_inspect.h"
#include "core/links/link_test_helpers.h"
#include "support/captured_log.h"

namespace korb {
namespace {

using nlohmann::json;
using testing::b64;

// A well-formed ID, so that a refusal in a case that uses it comes from another part of the link.
const std::string kID = "b831381d-6324-4d53-ad4f-8cda48b30811";
// Has no leading separator: a link puts it after "?" when it is the whole query and after "&" when
// a type comes first.
const std::string kReality = "security=reality&sni=r.example&pbk=0MsdEl33xKpNRea9mIzXF7IwYGuX6jDcOY64_I7bG3s";

// The protocol is derived from the link, so a case needs nothing but its link. Name and tag are
// the same for every case, and the name holds a space and non-ASCII text, which the log lines must
// carry unchanged.
ProxyNode hongKongNode(const std::string& link) {
  ProxyNode n;
  n.id = 5;
  n.name = "香港 01";
  n.outboundTag = "proxy-5";
  n.link = link;
  n.protocol = detectProtocolFromLink(link);
  return n;
}

// Takes the payload as raw JSON so that a case can leave a field out or give it the wrong type,
// such as a number for the address.
std::string vmess(const std::string& payloadJSON) { return "vmess://" + b64(payloadJSON); }

TEST(XrayOutboundCheck, RefusedWithTheReason) {
  // The reason shows the offending value as JSON: a number stands bare (65536), text is quoted
  // ("443/ws") and an absent address reads null. Names are quoted as the link spelled them, so
  // WebSocket and mkcp appear in that form and not under a common name for the transport.
  struct Case {
    std::string link;
    std::string reason;
  } cases[] = {
      {"socks5://s.example:0", "端口无效: 0"},
      {"trojan://pw@t.example:65536", "端口无效: 65536"},
      {"vless://" + kID + "@v.example:443/ws", "端口无效: \"443/ws\""},
      {"ss://" + b64("aes-256-gcm:secret") + "@s.example:8388/?plugin=obfs-local",
       "端口无效: \"8388/?plugin=obfs-local\""},
      {"socks5://:1080", "服务器地址无效: \"\""},
      {"ss://" + b64("rc4-md5:secret") + "@s.example:8388", "不支持的加密方式: \"rc4-md5\""},
      {"ss://" + b64("aes-256-cfb:secret") + "@s.example:8388", "不支持的加密方式: \"aes-256-cfb\""},
      {"ss://" + b64("2022-BLAKE3-AES-128-GCM:c2VjcmV0") + "@s.example:8388",
       "不支持的加密方式: \"2022-BLAKE3-AES-128-GCM\""},
      {"ss://" + b64("aes-256-gcm:") + "@s.example:8388", "缺少密码"},
      {"trojan://@t.example:443", "缺少密码"},
      {vmess(R"({"port":"443","id":")" + kID + R"("})"), "服务器地址无效: null"},
      {vmess(R"({"add":8,"port":"443","id":")" + kID + R"("})"), "服务器地址无效: 8"},
      {vmess(R"({"add":"v.example","port":"443"})"), "缺少用户 ID"},
      {vmess(R"({"add":"v.example","port":"https","id":")" + kID + R"("})"), "端口无效: \"https\""},
      {vmess(R"({"add":"v.example","port":443,"id":")" + kID + R"(","aid":"x"})"), "alterId 无效: \"x\""},
      {"vless://@v.example:443", "缺少用户 ID"},
      {"tuic://" + kID + ":pw@t.example:443", "tuic 协议仅 mihomo 内核支持"},
      {"vless://no-host-here", "链接无法转换为 Xray 出站"},
      // The name reaches rules for every device: only a name or an address.
      {"trojan://pw@x,+.google.com:443", "服务器地址无效: \"x,+.google.com\""},
      {vmess(R"({"add":"regexp:.*","port":443,"id":")" + kID + R"("})"), "服务器地址无效: \"regexp:.*\""},
      {"vless://" + kID + "@[domain:com]:443", "链接无法转换为 Xray 出站"},  // no URL
      // Transports the engine no longer has, or never had.
      {"vless://" + kID + "@v.example:443?type=h2", "不支持的传输方式: \"h2\""},
      {"vless://" + kID + "@v.example:443?type=quic", "不支持的传输方式: \"quic\""},
      {vmess(R"({"add":"v.example","port":443,"id":")" + kID + R"(","net":"tcp2"})"), "不支持的传输方式: \"tcp2\""},
      // REALITY goes over raw, xhttp and gRPC only.
      {"vless://" + kID + "@v.example:443?type=ws&" + kReality, "REALITY 不支持传输方式: \"ws\""},
      {"vless://" + kID + "@v.example:443?type=WebSocket&" + kReality, "REALITY 不支持传输方式: \"WebSocket\""},
      {"vless://" + kID + "@v.example:443?type=httpupgrade&" + kReality, "REALITY 不支持传输方式: \"httpupgrade\""},
      {"vless://" + kID + "@v.example:443?type=kcp&" + kReality, "REALITY 不支持传输方式: \"kcp\""},
      {"vless://" + kID + "@v.example:443?type=mkcp&" + kReality, "REALITY 不支持传输方式: \"mkcp\""},
      {"trojan://pw@t.example:443?type=ws&" + kReality, "REALITY 不支持传输方式: \"ws\""},
  };
  for (const auto& c : cases) {
    // Each case needs its own log. All cases share one node name and some share a reason, such as
    // the two missing passwords, so with a single log an earlier line could satisfy a later check.
    testing::CapturedLog log;
    auto got = usableOutbound(hongKongNode(c.link));
    // Stops here if an outbound came back, since the next line reads the error, which only a
    // refusal has.
    ASSERT_FALSE(got.has_value()) << c.link;
    EXPECT_EQ(got.error().message(), c.reason) << c.link;
    EXPECT_TRUE(log.contains("[Xray] 节点 香港 01 (proxy-5) 无法使用: " + c.reason)) << c.link;
  }
}

TEST(XrayOutboundCheck, WhatTheEngineTakes) {
  // These sit just inside the limits of the refused table: port 65535 given as text, a vmess
  // payload with no alterId, a trojan link with no port, and REALITY over each accepted spelling
  // of raw, xhttp and gRPC. Upper case is fine for AES-128-GCM, while the 2022 method name is
  // refused in upper case. Port 0 passes for hy2 but not for socks5.
  const std::string links[] = {
      "ss://" + b64("AES-128-GCM:secret") + "@s.example:8388",  // the classic names in any case
      "ss://" + b64("chacha20-ietf-poly1305:secret") + "@s.example:8388",
      "ss://" + b64("2022-blake3-aes-128-gcm:c2VjcmV0c2VjcmV0c2VjcmV0") + "@s.example:8388",
      "ss://" + b64("none:x") + "@s.example:1",
      vmess(R"({"add":"v.example","port":"65535","id":")" + kID + R"("})"),  // no aid at all
      vmess(R"({"add":"v.example","port":443,"id":"any-text-id","aid":0})"),
      "vless://" + kID + "@[2001:db8::1]:443",
      "vless://" + kID + "@v.example:443?type=gun",  // gRPC by its first name
      "vless://" + kID + "@v.example:443?" + kReality,
      "vless://" + kID + "@v.example:443?type=raw&" + kReality,
      "vless://" + kID + "@v.example:443?type=TCP&" + kReality,
      "vless://" + kID + "@v.example:443?type=xhttp&" + kReality,
      "vless://" + kID + "@v.example:443?type=splithttp&" + kReality,
      "vless://" + kID + "@v.example:443?type=grpc&" + kReality,
      "vless://" + kID + "@v.example:443?type=gun&" + kReality,
      "trojan://pw@t.example:443?type=grpc&" + kReality,
      "trojan://pw@t.example",
      "hy2://auth@h.example:0",
      "http://p.example:3128",
      "socks5://u:p@s.example:1080",
  };
  testing::CapturedLog quiet;
  for (const auto& link : links) {
    auto got = usableOutbound(hongKongNode(link));
    EXPECT_TRUE(got.has_value()) << link << ": " << (got ? "" : got.error().message());
  }
}

// The node stays usable in every case, and only the value changes. A value the engine knows is
// kept as written (Chrome, WS) or put in the form it takes (gun becomes grpc). An unknown one is
// removed or replaced by a default, depending on the field: a bad fingerprint disappears under TLS
// but becomes chrome under REALITY, and a bad xhttp mode becomes auto.
TEST(XrayOutboundCheck, AValueOutsideTheEnginesListLeavesThisNodeOnly) {
  // For a list, dropped holds only the word that went: h2,fromMitm,http/1.1 leaves h2 and http/1.1
  // and logs fromMitm. When no word is left, the whole alpn key goes. The value is compared after
  // URL decoding, so x%2Cy is logged as x,y. A rewritten value is not a dropped one:
  // Bücher.Example. becomes xn--bcher-kva.example, lower case and without the final dot, and
  // nothing is logged.
  struct Case {
    std::string link;
    std::string pointer;  // where the value sits in the outbound
    json want;            // null: the key is gone
    std::string dropped;  // the value the log names, "" for none
  } cases[] = {
      {"vless://" + kID + "@v.example:443?security=tls&fp=randomizednoalpn", "/streamSettings/tlsSettings/fingerprint",
       "randomizednoalpn", ""},
      {"vless://" + kID + "@v.example:443?security=tls&fp=Chrome", "/streamSettings/tlsSettings/fingerprint", "Chrome",
       ""},
      {"vless://" + kID + "@v.example:443?security=tls&fp=chrome_pq", "/streamSettings/tlsSettings/fingerprint",
       nullptr, "chrome_pq"},
      {"vless://" + kID + "@v.example:443?security=reality&fp=unsafe&pbk=0MsdEl33xKpNRea9mIzXF7IwYGuX6jDcOY64_I7bG3s",
       "/streamSettings/realitySettings/fingerprint", "chrome", "unsafe"},
      {"trojan://pw@t.example:443?fp=x%2Cy", "/streamSettings/tlsSettings/fingerprint", nullptr, "x,y"},
      {"hy2://auth@h.example:443?fp=bogus", "/streamSettings/tlsSettings/fingerprint", nullptr, "bogus"},
      {"vless://" + kID + "@v.example:443?flow=xtls-rprx-vision", "/settings/vnext/0/users/0/flow",
       "xtls-rprx-vision-udp443", ""},
      {"vless://" + kID + "@v.example:443?flow=xtls-rprx-direct", "/settings/vnext/0/users/0/flow", "",
       "xtls-rprx-direct"},
      {"vless://" + kID + "@v.example:443?type=xhttp&mode=stream-one", "/streamSettings/xhttpSettings/mode",
       "stream-one", ""},
      {"vless://" + kID + "@v.example:443?type=xhttp&mode=bogus", "/streamSettings/xhttpSettings/mode", "auto",
       "bogus"},
      {"vless://" + kID + "@v.example:443?type=WS", "/streamSettings/network", "WS", ""},
      // gRPC by the one name the engine still knows, its service name kept.
      {"vless://" + kID + "@v.example:443?type=gun&serviceName=svc", "/streamSettings/network", "grpc", ""},
      {"vless://" + kID + "@v.example:443?type=gun&serviceName=svc", "/streamSettings/grpcSettings/serviceName", "svc",
       ""},
      {"trojan://pw@t.example:443?type=gun&serviceName=svc", "/streamSettings/grpcSettings/serviceName", "svc", ""},
      {vmess(R"({"add":"v.example","port":443,"id":")" + kID + R"(","net":"GUN"})"), "/streamSettings/network", "grpc",
       ""},
      // A server's ALPN word goes from a client's list, the rest stays.
      {"trojan://pw@t.example:443?alpn=h2,fromMitm,http/1.1", "/streamSettings/tlsSettings/alpn",
       json({"h2", "http/1.1"}), "fromMitm"},
      {"trojan://pw@t.example:443?alpn=fromMitm", "/streamSettings/tlsSettings/alpn", nullptr, "fromMitm"},
      {"trojan://pw@t.example:443?alpn=h2,FROMMITM", "/streamSettings/tlsSettings/alpn", json({"h2"}), "FROMMITM"},
      {"hy2://auth@h.example:443?alpn=fromMitm,h3", "/streamSettings/tlsSettings/alpn", json({"h3"}), "fromMitm"},
      {"trojan://pw@t.example:443?alpn=h2,http/1.1", "/streamSettings/tlsSettings/alpn", json({"h2", "http/1.1"}), ""},
      {vmess(R"({"add":"v.example","port":443,"id":")" + kID + R"(","net":""})"), "/streamSettings/network", "tcp", ""},
      // The server's name in the one form rules and resolvers see.
      {vmess(R"({"add":"Bücher.Example.","port":443,"id":")" + kID + R"("})"), "/settings/vnext/0/address",
       "xn--bcher-kva.example", ""},
      {"trojan://pw@T.Example:443", "/settings/servers/0/address", "t.example", ""},
      {"vless://" + kID + "@[2001:db8::1]:443", "/settings/vnext/0/address", "2001:db8::1", ""},
  };
  for (const auto& c : cases) {
    testing::CapturedLog log;
    auto got = usableOutbound(hongKongNode(c.link));
    ASSERT_TRUE(got.has_value()) << c.link << ": " << got.error().message();
    // A number in the pointer indexes an array, so /settings/vnext/0/address is the address of the
    // first server.
    const json::json_pointer at(c.pointer);
    // Asks whether the key exists, because value() below would give null both for a missing key
    // and for one written as null. contains() is also false when a parent is missing, so the
    // pointer of a null case has to be spelled exactly.
    if (c.want.is_null()) {
      EXPECT_FALSE(got->contains(at)) << c.link;
    } else {
      // A missing path gives the null default, so it shows up as a mismatch that names the link.
      EXPECT_EQ(got->value(at, json()), c.want) << c.link;
    }
    const auto lines = log.matching("不受 Xray 支持");
    if (c.dropped.empty()) {
      // front() is evaluated only when the check fails, and then there is at least one line; on an
      // empty list it would be undefined.
      EXPECT_TRUE(lines.empty()) << c.link << ": " << lines.front();
    } else {
      // Exactly one line, so a value is not reported twice; the assertion also guards the lines[0]
      // reads that follow.
      ASSERT_EQ(lines.size(), 1u) << c.link;
      // Only the two ends of the line are compared. Between them stands the name of the field,
      // which the cases don't spell out.
      EXPECT_NE(lines[0].find("[Xray] 节点 香港 01 (proxy-5) 的 "), std::string::npos) << lines[0];
      EXPECT_TRUE(lines[0].ends_with(" 不受 Xray 支持，已忽略: \"" + c.dropped + "\"\n")) << lines[0];
    }
  }
}

}  // namespace
}  // namespace korb
