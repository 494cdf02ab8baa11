/*
 * Checks address and prefix parsing by tables: a text is either refused or must come back in
 * canonical form through ipAddrText. Prefixes are masked to their length first, so the host bits
 * have to vanish. Leading zeros in dotted addresses, zone suffixes, and spaces or signs around a
 * prefix are refused, not tidied up.
 */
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

TEST(IPPrefix, LengthsWithinTheFamilyAndTheNetworkTheyLeave) {
  struct Case {
    const char* text;
    const char* network;  // the masked address and length; nullptr: refused
  } cases[] = {
      {"203.0.113.7/24", "203.0.113.0/24"},
      {"10.1.2.3/0", "0.0.0.0/0"},
      {"8.8.8.8/32", "8.8.8.8/32"},
      {"172.31.255.255/12", "172.16.0.0/12"},
      {"2001:db8:1234::1/48", "2001:db8:1234::/48"},
      {"fd00::1/7", "fc00::/7"},
      {"::ffff:203.0.113.7/120", "::ffff:203.0.113.0/120"},  // counted over 128 bits
      {"::1/128", "::1/128"},
      {"10.0.0.0/33", nullptr},
      {"::/129", nullptr},
      {"10.0.0.0/024", nullptr},  // nft reads a leading zero as octal
      {"10.0.0.0/+8", nullptr},
      {"10.0.0.0/", nullptr},
      {"10.0.0.0", nullptr},
      {"010.0.0.0/8", nullptr},
      {" 10.0.0.0/8", nullptr},
      {"10.0.0.0/8 ", nullptr},
      {"/8", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = parseIPPrefix(c.text);
    if (!c.network) {
      EXPECT_FALSE(p.has_value());
      continue;
    }
    ASSERT_TRUE(p.has_value());
    // The mapped form is kept here because the length belongs to it: /120 leaves 8 host bits of
    // 128, while a dotted address could not carry a length above 32.
    EXPECT_EQ(ipAddrText(p->masked(), false) + "/" + std::to_string(p->bits), c.network);
  }
}

}  // namespace
}  // namespace korb
