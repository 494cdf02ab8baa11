#include "base/ip_addr.h"

#include <gtest/gtest.h>

namespace korb {
namespace {

TEST(IPAddr, CanonicalTexts) {
  struct Case {
    const char* text;
    const char* canonical;  // null: not an address
  } cases[] = {
      {"192.168.1.2", "192.168.1.2"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:0db8:0000:0001:0000:0000:0000:0001", "2001:db8:0:1::1"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},       // the longer run is compressed
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},     // the first of two equal runs
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},  // a single zero group stays
      {"::", "::"},
      {"::1", "::1"},
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"::1.2.3.4", "::102:304"},
      {"01.2.3.4", nullptr},
      {"1.2.3", nullptr},
      {"fe80::1%eth0", nullptr},
      {"example.com", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ip = parseIPAddr(c.text);
    if (!c.canonical) {
      EXPECT_FALSE(ip.has_value());
      continue;
    }
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(ipAddrText(*ip), c.canonical);
  }
  auto mapped = parseIPAddr("::ffff:10.1.2.3");
  ASSERT_TRUE(mapped);
  EXPECT_FALSE(mapped->v4);
  EXPECT_EQ(ipAddrText(*mapped, false), "::ffff:10.1.2.3");
}

}  // namespace
}  // namespace korb
