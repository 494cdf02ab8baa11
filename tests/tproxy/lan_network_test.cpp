// Address and network texts as the LAN readers take them.
#include "tproxy/lan_network.h"

#include <gtest/gtest.h>

namespace korb {
namespace {

TEST(LANNetwork, CIDRTexts) {
  struct Case {
    // A mapped address spends 96 bits on its prefix, so /120 becomes 120 - 96 = 24, while /64 ends
    // before the IPv4 part and is refused.
    const char* text;
    std::optional<IPv4Net> want;
  } cases[] = {
      {"192.168.1.1/24", IPv4Net{0xc0a80101, 24}},  // the address stays unmasked
      {"10.0.0.0/8", IPv4Net{0x0a000000, 8}},
      {"0.0.0.0/0", IPv4Net{0, 0}},
      {"192.168.1.9/32", IPv4Net{0xc0a80109, 32}},
      {"::ffff:192.168.1.1/120", IPv4Net{0xc0a80101, 24}},
      {"192.168.1.1/33", std::nullopt},
      {"192.168.1.1/-1", std::nullopt},
      {"192.168.1.1/+8", std::nullopt},
      {"192.168.1.1/", std::nullopt},
      {"192.168.1.1", std::nullopt},
      {"192.168.01.1/24", std::nullopt},
      {"::ffff:192.168.1.1/64", std::nullopt},
      {"fd00::1/64", std::nullopt},
      {"lan/24", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseIPv4CIDR(c.text), c.want) << c.text;
}

TEST(LANNetwork, AddressInNets) {
  std::vector<IPv4Net> nets = {*parseIPv4CIDR("192.168.1.1/24"), *parseIPv4CIDR("10.8.0.1/30")};
  struct Case {
    const char* ip;
    bool in;
  } cases[] = {
      {"192.168.1.77", true}, {"192.168.1.0", true},        {"192.168.2.1", false}, {"10.8.0.3", true},
      {"10.8.0.4", false},    {"::ffff:192.168.1.5", true}, {"fd00::5", false},     {"", false},
      {"bogus", false},       {"192.168.1.300", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ipInNets(c.ip, nets), c.in) << c.ip;
  EXPECT_FALSE(ipInNets("192.168.1.77", {}));
}

TEST(LANNetwork, TextRoundTrip) {
  EXPECT_EQ(ipv4Text(*parseIPv4("172.16.254.3")), "172.16.254.3");
  EXPECT_EQ(parseIPv4("::ffff:10.0.0.1"), std::nullopt);  // mapped only when asked for
  EXPECT_EQ(parseIPv4("::ffff:10.0.0.1", true), 0x0a000001u);
}

}  // namespace
}  // namespace korb
