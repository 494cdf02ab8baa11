// Values the link readers pass on but the engine refuses: one such outbound
// makes the engine reject the whole file, so the node is kept out instead.
#include "xray/xray_outbound_check.h"

#include <gtest/gtest.h>

#include "core/links/link_inspect.h"
#include "core/links/link_test_helpers.h"
#include "support/captured_log.h"

namespace korb {
namespace {

using testing::b64;

const std::string kID = "b831381d-6324-4d53-ad4f-8cda48b30811";

ProxyNode hongKongNode(const std::string& link) {
  ProxyNode n;
  n.id = 5;
  n.name = "香港 01";
  n.outboundTag = "proxy-5";
  n.link = link;
  n.protocol = detectProtocolFromLink(link);
  return n;
}

std::string vmess(const std::string& payloadJSON) { return "vmess://" + b64(payloadJSON); }

TEST(XrayOutboundCheck, RefusedWithTheReason) {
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
  };
  for (const auto& c : cases) {
    testing::CapturedLog log;
    auto got = usableOutbound(hongKongNode(c.link));
    ASSERT_FALSE(got.has_value()) << c.link;
    EXPECT_EQ(got.error().message(), c.reason) << c.link;
    EXPECT_TRUE(log.contains("[Xray] 节点 香港 01 (proxy-5) 无法使用: " + c.reason)) << c.link;
  }
}

TEST(XrayOutboundCheck, WhatTheEngineTakes) {
  const std::string links[] = {
      "ss://" + b64("AES-128-GCM:secret") + "@s.example:8388",  // the classic names in any case
      "ss://" + b64("chacha20-ietf-poly1305:secret") + "@s.example:8388",
      "ss://" + b64("2022-blake3-aes-128-gcm:c2VjcmV0c2VjcmV0c2VjcmV0") + "@s.example:8388",
      "ss://" + b64("none:x") + "@s.example:1",
      vmess(R"({"add":"v.example","port":"65535","id":")" + kID + R"("})"),  // no aid at all
      vmess(R"({"add":"v.example","port":443,"id":"any-text-id","aid":0})"),
      "vless://" + kID + "@[2001:db8::1]:443",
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

}  // namespace
}  // namespace korb
