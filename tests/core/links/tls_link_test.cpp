#include "core/links/tls_link.h"

#include <gtest/gtest.h>

#include <cctype>

#include "core/links/link_test_helpers.h"
#include "mihomo/proxy_links.h"
#include "support/captured_log.h"
#include "xray/xray_outbounds.h"

namespace korb {
namespace {

using testing::b64;
const std::string& kPin = testing::kTestPin;

TEST(CertificatePinFromLink, Cases) {
  std::string upperColons;
  for (size_t i = 0; i < kPin.size(); i += 2) {
    if (i) upperColons += ':';
    upperColons += static_cast<char>(std::toupper(kPin[i]));
    upperColons += static_cast<char>(std::toupper(kPin[i + 1]));
  }
  const std::string bad = "invalid certificate SHA-256 fingerprint";
  struct Case {
    std::string link;
    bool ok;
    std::string want;  // the pin, or the error text ("" = any error)
  } cases[] = {
      {"trojan://pw@h:443?pinSHA256=" + upperColons, true, kPin},
      {"trojan://pw@h:443?pinSHA256=&pcs=" + kPin, true, kPin},
      {"trojan://pw@h:443?pcs=" + kPin + "&pinSHA256=" + kPin.substr(2) + "00", true, kPin.substr(2) + "00"},
      {"trojan://pw@h:443", true, ""},
      {"trojan://pw@h:443?pinSHA256=" + kPin.substr(2), false, bad},          // 31 bytes
      {"trojan://pw@h:443?pinSHA256=" + kPin.substr(1) + "%20", false, bad},  // a blank
      {"trojan://pw@h:443?pinSHA256=" + kPin.substr(1) + "g", false, bad},
      {"trojan://pw@h:443,8443?pinSHA256=" + kPin, false, ""},  // not a URL
      {"vless://id@h:1#100%", false, ""},
      {"vmess://" + b64(R"({"pinSHA256":")" + kPin + R"("})"), true, kPin},
      {"vmess://" + b64(R"({"pinSHA256":5,"pcs":")" + kPin + R"("})"), true, kPin},
      {"vmess://" + b64(R"({"pinSHA256":"","pcs":"zz"})"), false, bad},
      {"vmess://" + b64("null"), true, ""},
      {"vmess://" + b64("[1]"), false, ""},
      {"vmess://%%%", false, ""},
  };
  for (const auto& c : cases) {
    auto r = certificatePinFromLink(c.link);
    ASSERT_EQ(r.has_value(), c.ok) << c.link;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.link;
    } else if (!c.want.empty()) {
      EXPECT_EQ(r.error().message(), c.want) << c.link;
    }
  }
}

// Whether some string in the tree is exactly text.
bool holdsText(const nlohmann::json& j, const std::string& text) {
  if (j.is_string()) return j.get_ref<const std::string&>() == text;
  if (!j.is_structured()) return false;
  for (const auto& v : j) {
    if (holdsText(v, text)) return true;
  }
  return false;
}

// Links other tools write put a literal "%" in the credential. The readers
// of the credential take it as written, so the pin lookup in front of both
// engines' builders must not refuse the link over it.
TEST(CertificatePinFromLink, ALiteralPercentInTheUserPartKeepsTheNode) {
  const std::string tail = "@127.0.0.1:447?security=tls&sni=a.example";
  const struct {
    std::string link;
    std::string protocol;
    std::string credential;  // as both engines must hand it to the server
    std::string pin;
  } cases[] = {
      {"trojan://100%real" + tail + "#o1", "trojan", "100%real", ""},
      {"trojan://ab%zz" + tail + "#o2", "trojan", "ab%zz", ""},
      {"vless://50%off@127.0.0.1:445?encryption=none&security=tls&sni=a.example&type=tcp", "vless", "50%off", ""},
      {"hysteria2://pa%ss@127.0.0.1:448?sni=a.example#o4", "hysteria2", "pa%ss", ""},
      {"hysteria2://a%2Bb%2@127.0.0.1:448?sni=a.example#o5", "hysteria2", "a%2Bb%2", ""},
      {"http://us%er:pa%ss@127.0.0.1:8080#h1", "http", "pa%ss", ""},
      {"https://us%er:a%2Bb%2@127.0.0.1:8443?sni=a.example#h2", "http", "a%2Bb%2", ""},
      // Controls: a plain credential, a valid escape, and a pin beside a
      // literal "%".
      {"http://u:100%25@127.0.0.1:8080#h3", "http", "100%", ""},
      {"trojan://plainpass" + tail + "#c1", "trojan", "plainpass", ""},
      {"trojan://100%25real" + tail + "#c2", "trojan", "100%real", ""},
      {"trojan://100%real" + tail + "&pinSHA256=" + kPin + "#c3", "trojan", "100%real", kPin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto pin = certificatePinFromLink(c.link);
    ASSERT_TRUE(pin) << pin.error().message();
    EXPECT_EQ(*pin, c.pin);
    ProxyNode node;
    node.link = c.link;
    node.protocol = c.protocol;
    node.outboundTag = "proxy-1";
    testing::CapturedLog quiet;
    auto outbound = parseLinkToOutbound(node);
    ASSERT_TRUE(outbound) << "Xray dropped the node";
    EXPECT_TRUE(holdsText(*outbound, c.credential)) << outbound->dump();
    auto proxy = mihomo::parseLinkToProxy(node);
    ASSERT_TRUE(proxy) << "mihomo dropped the node";
    EXPECT_TRUE(holdsText(*proxy, c.credential)) << proxy->dump();
    if (!c.pin.empty()) {
      EXPECT_EQ((*outbound)["streamSettings"]["tlsSettings"]["pinnedPeerCertSha256"], c.pin);
      EXPECT_TRUE(proxy->contains("fingerprint"));
    }
  }
  // What the credential readers refuse stays refused: a control character
  // in the user part.
  EXPECT_FALSE(certificatePinFromLink(std::string("trojan://a\x01%zz") + tail));
  ProxyNode control;
  control.link = "http://u:a\x01%zz@127.0.0.1:8080";
  control.protocol = "http";
  control.outboundTag = "proxy-1";
  testing::CapturedLog quiet;
  EXPECT_FALSE(parseLinkToOutbound(control));
  EXPECT_FALSE(mihomo::parseLinkToProxy(control));
}

}  // namespace
}  // namespace korb
