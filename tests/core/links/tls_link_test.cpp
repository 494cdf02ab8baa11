#include "core/links/tls_link.h"

#include <gtest/gtest.h>

#include <cctype>

#include "core/links/link_test_helpers.h"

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

}  // namespace
}  // namespace korb
