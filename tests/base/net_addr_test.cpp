/*
 * Checks the parsing and writing of network addresses with tables of accepted and refused texts.
 * Addresses are tested as an IP or CIDR yes-or-no question and as IPv4 text turned into a 32-bit
 * number and back. Host and port pairs are split and joined, with brackets marking a host that
 * holds colons. The tables lean towards near misses, because the parsers are meant to refuse a
 * doubtful spelling rather than repair it.
 */
#include "base/net_addr.h"

#include <gtest/gtest.h>

namespace korb {
namespace {

TEST(IsIPOrCIDR, Cases) {
  struct Case {
    const char* in;
    bool want;
  } cases[] = {
      {"1.2.3.4", true},
      {" 10.0.0.0/8 ", true},
      {"10.0.0.0/32", true},
      {"10.0.0.0/33", false},
      {"10.0.0.0/", false},
      {"10.0.0.0/-1", false},
      {"01.2.3.4", false},
      {"256.1.1.1", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"::", true},
      {"::1", true},
      {"fd00::/8", true},
      {"2001:db8::/128", true},
      {"2001:db8::/129", false},
      {"::ffff:1.2.3.4", true},
      {"1:2:3:4:5:6:7:8", true},
      {"1:2:3:4:5:6:7:8:9", false},
      {"1:2:3:4:5:6:7::", true},
      {"1::2::3", false},
      {"12345::", false},
      {"fe80::1%eth0", false},
      {"example.com", false},
      {"", false},
      {"1:2:3:4:5:6:1.2.3.4", true},
      {"1:2:3:4:5:6:7:1.2.3.4", false},
      {":1", false},
      {"1:", false},
      // Firewall tools read a prefix with a leading zero as octal.
      {"192.168.1.0/024", false},
      {"10.0.0.0/010", false},
      {"10.0.0.0/08", false},
      {"2001:db8::/032", false},
      {"0.0.0.0/0", true},
      {"::/0", true},
      {"10.0.0.0/00", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isIPOrCIDR(c.in), c.want) << c.in;
}

TEST(ParseIPv4, StrictDottedFormAndMappedOnRequest) {
  struct Case {
    const char* in;
    std::optional<uint32_t> plain;   // parseIPv4(in)
    std::optional<uint32_t> mapped;  // parseIPv4(in, true)
  } cases[] = {
      {"1.2.3.4", 0x01020304u, 0x01020304u},
      {"255.255.255.255", 0xffffffffu, 0xffffffffu},
      {"0.0.0.0", 0u, 0u},
      {"256.1.1.1", std::nullopt, std::nullopt},
      {"01.2.3.4", std::nullopt, std::nullopt},
      {"1.2.3", std::nullopt, std::nullopt},
      {"1.2.3.4.5", std::nullopt, std::nullopt},
      {"1.2.3.4.", std::nullopt, std::nullopt},
      {"1..3.4", std::nullopt, std::nullopt},
      {" 1.2.3.4", std::nullopt, std::nullopt},
      {"1.2.3.4\n", std::nullopt, std::nullopt},
      {"0001.2.3.4", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"::ffff:10.0.0.1", std::nullopt, 0x0a000001u},
      {"::FFFF:10.0.0.1", std::nullopt, 0x0a000001u},
      {"::ffff:a00:1", std::nullopt, 0x0a000001u},
      {"0:0:0:0:0:ffff:10.0.0.1", std::nullopt, 0x0a000001u},
      {"::1", std::nullopt, std::nullopt},
      {"2001:db8::1", std::nullopt, std::nullopt},
      {"::ffff:10.0.0.1%eth0", std::nullopt, std::nullopt},  // zones are the caller's business
      {"::ffff:10.0.0.1:0000:0000:0000:0000:0000:0000:0000", std::nullopt, std::nullopt},  // longer than any address
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseIPv4(c.in), c.plain) << c.in;
    EXPECT_EQ(parseIPv4(c.in, true), c.mapped) << c.in;
  }
  // Read byte by byte from the top: 0a is 10, 00 is 0, c8 is 200 and 01 is 1.
  EXPECT_EQ(ipv4Text(0x0a00c801u), "10.0.200.1");
  EXPECT_EQ(ipv4Text(0u), "0.0.0.0");
  EXPECT_EQ(ipv4Text(0xffffffffu), "255.255.255.255");
}

// Brackets are stripped from the host and are required once it holds a colon, since "::1" could
// not be told from a host and a port. An empty host or port still splits, so a caller that needs
// either must check for it.
TEST(SplitHostPort, StrictPairsOnly) {
  struct Case {
    const char* in;
    std::optional<HostPort> want;
  } cases[] = {
      {"127.0.0.1:10810", HostPort{"127.0.0.1", "10810"}},
      {"[::1]:9090", HostPort{"::1", "9090"}},
      {"host:", HostPort{"host", ""}},
      {":80", HostPort{"", "80"}},
      {"[]:80", HostPort{"", "80"}},
      {"host:80/path", HostPort{"host", "80/path"}},  // the port is any text without ":" or brackets
      {"host", std::nullopt},
      {"", std::nullopt},
      {"::1", std::nullopt},
      {"a:b:c", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1]x:80", std::nullopt},
      {"[[::1]]:80", std::nullopt},
      {"h]:80", std::nullopt},
      {"host:8]0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(splitHostPort(c.in), c.want) << c.in;
}

TEST(JoinHostPort, BracketsOnlyForColons) {
  EXPECT_EQ(joinHostPort("127.0.0.1", "80"), "127.0.0.1:80");
  EXPECT_EQ(joinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(joinHostPort("", ""), ":");
}

}  // namespace
}  // namespace korb
