#include "core/policy/member_values.h"

#include <gtest/gtest.h>

namespace korb {
namespace {

TEST(MemberValues, MACAndIP) {
  struct Case {
    const char* value;
    bool mac, ip;
  } cases[] = {
      {"aa:bb:cc:dd:ee:ff", true, false},  {"AA:BB:CC:00:11:22", true, false},
      {"aa-bb-cc-dd-ee-ff", false, false}, {"aa:bb:cc:dd:ee", false, false},
      {"aa:bb:cc:dd:ee:fg", false, false}, {"aa:bb:cc:dd:ee:ff ", false, false},
      {"192.168.1.10", false, true},       {"192.168.1.0/24", false, true},
      {"10.0.0.0/32", false, true},        {"10.0.0.0/33", false, false},
      {"10.0.0.0/", false, false},         {"192.168.1.300", false, false},
      {"192.168.01.1", false, false},      {"fe80::1", false, true},
      {"fd00::/8", false, true},           {"fd00::/129", false, false},
      {"fe80::1%br-lan", false, false},    {" 192.168.1.10", false, false},
      {"1.2.3.4,5.6.7.8", false, false},   {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isMemberMAC(c.value), c.mac) << c.value;
    EXPECT_EQ(isMemberIP(c.value), c.ip) << c.value;
  }
}

}  // namespace
}  // namespace korb
