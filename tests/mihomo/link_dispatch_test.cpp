// The way from a node to its mihomo proxy entry: trimming, the scheme
// dispatch, the certificate pin, the unsupported-scheme log line, and the
// parameter helpers the scheme readers share.
#include <gtest/gtest.h>

#include "core/links/link_test_helpers.h"
#include "core/links/tls_link.h"
#include "link_table.h"
#include "mihomo/link_params.h"
#include "support/captured_log.h"

namespace korb::mihomo::linktest {
namespace {

using korb::testing::b64;
using korb::testing::kTestPin;

#define U "b831381d-6324-4d53-ad4f-8cda48b30811"

// The test pin as 32 byte pairs joined by colons, in the case asked.
std::string colonPin(bool upper) {
  std::string out;
  for (size_t i = 0; i < kTestPin.size(); i += 2) {
    if (!out.empty()) out += ':';
    out += static_cast<char>(upper ? std::toupper(kTestPin[i]) : kTestPin[i]);
    out += static_cast<char>(upper ? std::toupper(kTestPin[i + 1]) : kTestPin[i + 1]);
  }
  return out;
}

TEST(MihomoLinkDispatch, TrimmingAndPins) {
  const std::string trojan = R"({"type":"trojan","server":"h","port":443,"password":"pw","udp":true,"network":"tcp",)"
                             R"("sni":"h","fingerprint":")" +
                             colonPin(false) + R"("})";
  const std::vector<LinkCase> cases = {
      {"  \n vless://" U "@h \t",
       R"({"type":"vless","server":"h","port":443,"uuid":")" U R"(","udp":true,"tls":false,"network":"tcp"})"},
      // A pin wins over a switched-off check, whatever the scheme.
      {"trojan://pw@h?allowInsecure=1&pinSHA256=" + colonPin(true), trojan},
      {"trojan://pw@h?pinSHA256=&pcs=" + kTestPin, trojan},
      {"trojan://pw@h?pinSHA256=" + kTestPin.substr(0, 62), ""},  // 31 bytes
      {"trojan://pw@h?pinSHA256=" + kTestPin.substr(0, 63) + "g", ""},
      {"trojan://pw@h#100%zz", ""},  // the name is not a valid URL part
      {"vmess://" + b64(R"({"add":"h","port":443,"id":")" U R"(","pinSHA256":")" + kTestPin + R"("})"),
       R"({"type":"vmess","server":"h","port":443,"uuid":")" U
       R"(","alterId":0,"cipher":"auto","udp":true,"tls":false,"network":"tcp","fingerprint":")" +
           colonPin(false) + R"("})"},
      {"ssh://root:pw@h?pcs=" + kTestPin,
       R"({"type":"ssh","server":"h","port":22,"username":"root","password":"pw","fingerprint":")" + colonPin(false) +
           R"("})"},
      // Ports to hop between do not hide the pin.
      {"hy2://auth@h:443,20000-30000?pcs=" + kTestPin,
       R"({"type":"hysteria2","server":"h","port":443,"ports":"443,20000-30000","password":"auth","udp":true,)"
       R"("sni":"h","fingerprint":")" +
           colonPin(false) + R"("})"},
      {"VLESS://" U "@h", ""},
  };
  runLinkTable(cases);
}

TEST(MihomoLinkDispatch, UnsupportedSchemeLogsTheSchemeOnly) {
  struct Case {
    std::string link, logged;
  } cases[] = {
      {"VLESS://" U "@h", "VLESS"},
      {"foo://user:secret@h", "foo"},
      {"abcdefghijklmnopqrstuvwxyz://x", "abcdefghijklmnopqrst"},
      {"中文中文中文中文://x", "中文中文中文"},  // 24 bytes cut back to a whole character
      {"user:secret@h", ""},
  };
  for (const auto& c : cases) {
    korb::testing::CapturedLog log;
    EXPECT_FALSE(parseLinkToProxyUnpinned(nodeFor(c.link)).has_value()) << c.link;
    auto lines = log.matching("[Mihomo] 不支持的链接协议: ");
    ASSERT_EQ(lines.size(), 1u) << c.link;
    const std::string& line = lines[0];
    EXPECT_EQ(line.substr(line.find("协议: ") + std::string("协议: ").size()), c.logged + "\n") << c.link;
    EXPECT_EQ(line.find("secret"), std::string::npos);
  }
}

TEST(MihomoLinkDispatch, ParameterHelpers) {
  const QueryValues q(
      "yes1=YeS&on=%20on%20&two=2&empty=&t=1&fp=a&client-fingerprint=b&insecure=0"
      "&skip-cert-verify=1&alpn=h2,%20http/1.1");
  EXPECT_TRUE(boolParam(q, "yes1", false));
  EXPECT_TRUE(boolParam(q, "on", false));
  EXPECT_FALSE(boolParam(q, "two", true));
  EXPECT_TRUE(boolParam(q, "empty", true));
  EXPECT_FALSE(boolParam(q, "missing", false));

  nlohmann::json tls = nlohmann::json::object();
  addTLSCommonOptions(tls, q);  // "fp" wins; "insecure" is the first set check and says 0
  EXPECT_EQ(tls, (nlohmann::json{{"client-fingerprint", "a"}, {"alpn", {"h2", "http/1.1"}}}));

  nlohmann::json e = nlohmann::json::object();
  addBoolParam(e, q, "b", "empty");
  addIntParam(e, QueryValues("n=-12&x=1.5"), "n", "n");
  addIntParam(e, QueryValues("n=-12&x=1.5"), "x", "x");
  EXPECT_EQ(e, (nlohmann::json{{"n", -12}}));

  EXPECT_EQ(normalizeKeyValue("  ab cd=  "), "ab+cd=");
  EXPECT_EQ(decodeURIComponent("a%2Fb+c"), "a/b+c");
  EXPECT_EQ(decodeURIComponent("a%zzb%2F"), "a%zzb%2F");
  EXPECT_EQ(splitCredential("u%40x:p:w"), (std::pair<std::string, std::string>{"u@x", "p:w"}));
  EXPECT_EQ(splitCredential("solo"), (std::pair<std::string, std::string>{"solo", ""}));
  EXPECT_EQ(decodeBase64Param(QueryValues("k=" + b64("x y")), "k"), "x y");
  EXPECT_EQ(decodeBase64Param(QueryValues("k=%21"), "k"), "!");

  struct Reserved {
    std::string text;
    std::optional<nlohmann::json> want;
  } reserved[] = {
      {" 1, 2 ,3 ", nlohmann::json{1, 2, 3}},
      {"1,x", nlohmann::json("1,x")},
      {",,", nlohmann::json(",,")},
      {"  ", std::nullopt},
  };
  for (const auto& r : reserved) EXPECT_EQ(parseReservedBytes(r.text), r.want) << r.text;

  struct ALPN {
    std::string query;
    std::vector<std::string> want;
  } alpn[] = {
      {"alpn=h2,%20http/1.1", {"h2", "http/1.1"}},
      {"alpn=default", {}},
      {"alpn=", {}},
      {"alpn=DEFAULT,h2", {"h2"}},
  };
  for (const auto& a : alpn) EXPECT_EQ(normalizedALPNList(QueryValues(a.query)), a.want) << a.query;
}

TEST(MihomoLinkDispatch, UserinfoAnatomy) {
  UserinfoURL u = parseUserinfoURL(" anytls://a@b@[2001:db8::1]:8443/x?sni=s#n?x=y", "anytls://", "443");
  EXPECT_EQ(u.userinfo, "a@b");
  EXPECT_EQ(u.address, (HostPort{"2001:db8::1", "8443"}));
  EXPECT_EQ(u.query.get("sni"), "s");
  u = parseUserinfoURL("anytls://host-only", "anytls://", "443");
  EXPECT_EQ(u.userinfo, "");
  EXPECT_EQ(u.address, (HostPort{"", ""}));
}

}  // namespace
}  // namespace korb::mihomo::linktest
