/*
 * Runs one table of texts through isMemberMAC and isMemberIP, so each row fixes the answer of both
 * checks and a text of one kind must fail the other. The whole text has to match: a valid address
 * followed by a space, a newline or a further command is refused.
 */
#include "core/policy/member_values.h"

#include <gtest/gtest.h>

namespace korb {
namespace {

TEST(MemberValues, OnlyWellFormedValuesOfTheirKindPass) {
  struct Case {
    const char* text;
    bool mac;
    bool ip;
  } cases[] = {
      {"aa:bb:cc:dd:ee:ff", true, false},
      {"AA:BB:CC:DD:EE:0F", true, false},
      {"aa-bb-cc-dd-ee-ff", false, false},  // colons only
      {"aabb.ccdd.eeff", false, false},
      {"aa:bb:cc:dd:ee", false, false},
      {"aa:bb:cc:dd:ee:fg", false, false},
      {"aa:bb:cc:dd:ee:ff ", false, false},
      {"aa:bb:cc:dd:ee:ff;x", false, false},
      {"192.168.1.20", false, true},
      {"192.168.1.0/24", false, true},
      {"10.0.0.0/0", false, true},
      {"10.0.0.0/32", false, true},
      {"10.0.0.0/33", false, false},  // beyond the family's width
      {"2001:db8::20", false, true},
      {"2001:db8::/64", false, true},
      {"2001:db8::/129", false, false},
      {"::ffff:192.168.1.2", false, true},
      {"192.168.1.256", false, false},
      {"192.168.1.2/", false, false},
      {"192.168.1.2/-1", false, false},
      {" 192.168.1.2", false, false},
      {"192.168.1.2\n", false, false},
      {"1.2.3.4;nft flush ruleset", false, false},
      {"1.2.3.4 } accept; {", false, false},
      {"fe80::1%br-lan", false, false},
      {"192.168.01.1", false, false},
      {"1.2.3.4,5.6.7.8", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isMemberMAC(c.text), c.mac) << c.text;
    EXPECT_EQ(isMemberIP(c.text), c.ip) << c.text;
  }
}

}  // namespace
}  // namespace korb
