// The outbounds built from share links must load in a real engine. Debian's
// v2ray 4.34 reads the Xray outbound format for the schemes it speaks (vmess,
// vless without REALITY or flow, trojan, shadowsocks, socks, http); it does not
// know REALITY, flow, xhttp, httpupgrade, gRPC or hysteria2, so those fixtures
// are checked by their golden files only.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/command.h"
#include "core/links/link_inspect.h"
#include "support/captured_log.h"
#include "support/test_support.h"
#include "xray/xray_outbounds.h"

namespace korb {
namespace {

using testing::kV2Ray;

std::string fixtureLink(const std::string& name) {
  std::ifstream f(std::string(TANDU_SOURCE_DIR) + "/tests/fixtures/links/" + name + ".txt");
  std::stringstream ss;
  ss << f.rdbuf();
  std::string link = ss.str();
  while (!link.empty() && (link.back() == '\n' || link.back() == '\r')) link.pop_back();
  return link;
}

// A minimal document around one outbound: one local SOCKS inbound so the
// engine has something to route, the outbound under test, nothing else.
nlohmann::json minimalConfig(const nlohmann::json& outbound) {
  return {{"log", {{"loglevel", "warning"}}},
          {"inbounds",
           {{{"tag", "in"},
             {"listen", "127.0.0.1"},
             {"port", 10999},
             {"protocol", "socks"},
             {"settings", {{"udp", false}}}}}},
          {"outbounds", {outbound}}};
}

TEST(V2RayOutbound, GeneratedOutboundsLoad) {
  if (!std::filesystem::exists(kV2Ray)) GTEST_SKIP() << kV2Ray << " is missing (apt-get install v2ray); not checked";
  const char* fixtures[] = {
      "vmess_json_ws_tls",
      "vmess_legacy_strings",
      "vmess_pinned",  // pinned: v2ray ignores the pin key
      "vless_tcp_plain",
      "vless_ws_tls",
      "vless_h2",
      "vless_tls_pinned",
      "trojan_tls_alpn_insecure",
      "trojan_ws",
      "trojan_pinned",
      "trojan_raw_plain",
      "ss_legacy_base64",
      "socks_base64_creds",
      "socks5_plain",
      "http_auth",
      "https_sni",
  };
  testing::TempDir dir;
  testing::CapturedLog quiet;
  for (const char* name : fixtures) {
    SCOPED_TRACE(name);
    ProxyNode node;
    node.outboundTag = std::string("proxy-") + name;
    node.link = fixtureLink(name);
    node.protocol = detectProtocolFromLink(node.link);
    auto outbound = parseLinkToOutbound(node);
    ASSERT_TRUE(outbound.has_value());
    const std::string path = dir.file(std::string(name) + ".json");
    std::ofstream(path) << minimalConfig(*outbound).dump(2);
    Command cmd;
    cmd.argv = {kV2Ray, "-test", "-config", path};
    cmd.timeout = std::chrono::seconds(30);
    auto r = SystemCommandRunner().run(cmd);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(r->ok()) << r->combined();
    EXPECT_NE(r->combined().find("Configuration OK."), std::string::npos) << r->combined();
  }
}

// The check is only worth something if v2ray does reject a broken outbound.
TEST(V2RayOutbound, BrokenOutboundIsRejected) {
  if (!std::filesystem::exists(kV2Ray)) GTEST_SKIP() << kV2Ray << " is missing (apt-get install v2ray); not checked";
  testing::TempDir dir;
  const std::string path = dir.file("broken.json");
  nlohmann::json broken = {{"tag", "x"}, {"protocol", "vmess"}, {"settings", {{"vnext", {{{"address", 5}}}}}}};
  std::ofstream(path) << minimalConfig(broken).dump(2);
  Command cmd;
  cmd.argv = {kV2Ray, "-test", "-config", path};
  cmd.timeout = std::chrono::seconds(30);
  auto r = SystemCommandRunner().run(cmd);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->ok()) << r->combined();
}

}  // namespace
}  // namespace korb
