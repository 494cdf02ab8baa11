// The nftables rule files as text: layout, chain order, guard, selectors.
// Whether nft accepts them is checked against the real tool in the
// integration tests.
#include "tproxy/nft_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace korb {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The three ports differ so that a mix-up shows in the text: TCP is redirected to 12345, UDP goes
// by tproxy to 12346 and DNS to 5353.
const firewall::Ports kNftPorts{12345, 12346, 5353};

// Returns the matching lines whole, in file order and with their indentation, so ElementsAre on
// the result also checks the order of the rules and their leading spaces.
std::vector<std::string> linesWith(const std::string& text, const std::string& part) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (l.find(part) != std::string::npos) out.push_back(l);
  }
  return out;
}

// The expected text is the complete file, since the order of its lines carries meaning. Naming the
// table before deleting it lets the delete succeed when no such table exists, and the definition
// then starts from empty. The DNS chain has no return for private addresses, because clients
// usually ask the router at such an address. Its priority, dstnat - 10, puts it ahead of the TCP
// redirect.
TEST(NftRules, GlobalIPv4FileWithBothLANInterfaces) {
  const std::string want = R"(table ip razizizeru
delete table ip razizizeru
table ip razizizeru {
  chain prerouting_dns {
    type nat hook prerouting priority dstnat - 10; policy accept;
    iifname != { "br-lan", "lan" } return
    udp dport 53 redirect to :5353
    tcp dport 53 redirect to :5353
  }
  chain prerouting_nat {
    type nat hook prerouting priority dstnat; policy accept;
    iifname != { "br-lan", "lan" } return
    ip daddr { 0.0.0.0/8, 10.0.0.0/8, 100.64.0.0/10, 127.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12, 192.0.0.0/24, 192.168.0.0/16, 224.0.0.0/4, 240.0.0.0/4, 255.255.255.255 } return
    meta mark 0x000000ff return
    meta mark 0x000000fe return
    meta l4proto tcp redirect to :12345
  }
  chain prerouting_mangle {
    type filter hook prerouting priority mangle; policy accept;
    iifname != { "br-lan", "lan" } return
    ip daddr { 0.0.0.0/8, 10.0.0.0/8, 100.64.0.0/10, 127.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12, 192.0.0.0/24, 192.168.0.0/16, 224.0.0.0/4, 240.0.0.0/4, 255.255.255.255 } return
    meta mark 0x000000ff return
    meta mark 0x000000fe return
    udp dport 53 return
    meta l4proto udp meta mark set 0x00000001 tproxy to :12346 accept
  }
  chain output_mangle {
    type route hook output priority mangle; policy accept;
    ip daddr { 0.0.0.0/8, 10.0.0.0/8, 100.64.0.0/10, 127.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12, 192.0.0.0/24, 192.168.0.0/16, 224.0.0.0/4, 240.0.0.0/4, 255.255.255.255 } return
    meta mark 0x000000ff return
    meta mark 0x000000fe return
    udp dport 53 return
  }
}
)";
  // A default GroupSelection has hasItems false, which means all devices: the rules carry no saddr
  // selector. That is different from hasItems true with nothing usable in the items.
  EXPECT_EQ(buildNftIPv4Rules(GroupSelection{}, kNftPorts, {"br-lan", "lan"}), want);
}

// With no LAN interface given the guard line is left out entirely, so traffic from all interfaces
// is handled. Unlike the IPv4 file, this one counts packets in its redirect and tproxy rules and
// has no output chain.
TEST(NftRules, GlobalIPv6FileWithoutLANInterface) {
  const std::string want = R"(table ip6 razizizeru6
delete table ip6 razizizeru6
table ip6 razizizeru6 {
  chain prerouting_dns {
    type nat hook prerouting priority dstnat - 10; policy accept;
    udp dport 53 counter redirect to :5353
    tcp dport 53 counter redirect to :5353
  }
  chain prerouting_nat {
    type nat hook prerouting priority dstnat; policy accept;
    ip6 daddr { ::/128, ::1/128, fc00::/7, fe80::/10, ff00::/8 } return
    meta mark 0x000000ff return
    meta mark 0x000000fe return
    meta l4proto tcp counter redirect to :12345
  }
  chain prerouting_mangle {
    type filter hook prerouting priority mangle; policy accept;
    ip6 daddr { ::/128, ::1/128, fc00::/7, fe80::/10, ff00::/8 } return
    meta mark 0x000000ff return
    meta mark 0x000000fe return
    udp dport 53 return
    meta l4proto udp meta mark set 0x00000001 counter tproxy to :12346 accept
  }
}
)";
  EXPECT_EQ(buildNftIPv6Rules(GroupSelection{}, kNftPorts, {}), want);
}

// The guard returns early for packets from other interfaces, so the rules after it see LAN traffic
// alone. No name gives no text, one name stands bare, and two need the braces of a set.
TEST(NftRules, LANIngressGuard) {
  EXPECT_EQ(nftLANIngressGuard({}), "");
  EXPECT_EQ(nftLANIngressGuard({"br-lan"}), "iifname != \"br-lan\" return");
  EXPECT_EQ(nftLANIngressGuard({"lan"}), "iifname != \"lan\" return");
  EXPECT_EQ(nftLANIngressGuard({"br-lan", "lan"}), "iifname != { \"br-lan\", \"lan\" } return");
}

// Each item becomes a selector placed in front of the rule. MACs are preferred to addresses, and
// they serve both families because ether saddr looks at the link layer. Without MACs, an item's
// addresses are split by family.
TEST(NftRules, PerGroupSelectorsInBothFamilies) {
  GroupSelection sel;
  sel.hasItems = true;
  sel.items = {
      {{"aa:bb:cc:dd:ee:01", "aa:bb:cc:dd:ee:02", "aa:bb:cc:dd:ee:03"}, {"192.168.1.9"}},  // MACs win
      {{}, {"192.168.1.20", "2001:db8::20", "192.168.2.0/24", "2001:db8:1::/64"}},
      {{}, {"192.168.1.30"}},  // no IPv6 rule
      {{}, {"2001:db8::40"}},  // no IPv4 rule
      {{}, {}},                // every value was ill-formed: no rule at all
  };
  std::string v4 = buildNftIPv4Rules(sel, kNftPorts, {"br-lan"});
  EXPECT_THAT(linesWith(v4, "redirect to :5353"),
              ElementsAre("    ether saddr { aa:bb:cc:dd:ee:01, aa:bb:cc:dd:ee:02, aa:bb:cc:dd:ee:03 } udp dport 53 "
                          "redirect to :5353",
                          "    ether saddr { aa:bb:cc:dd:ee:01, aa:bb:cc:dd:ee:02, aa:bb:cc:dd:ee:03 } tcp dport 53 "
                          "redirect to :5353",
                          "    ip saddr { 192.168.1.20, 192.168.2.0/24 } udp dport 53 redirect to :5353",
                          "    ip saddr { 192.168.1.20, 192.168.2.0/24 } tcp dport 53 redirect to :5353",
                          "    ip saddr { 192.168.1.30 } udp dport 53 redirect to :5353",
                          "    ip saddr { 192.168.1.30 } tcp dport 53 redirect to :5353"));
  EXPECT_THAT(linesWith(v4, "l4proto tcp"),
              ElementsAre("    ether saddr { aa:bb:cc:dd:ee:01, aa:bb:cc:dd:ee:02, aa:bb:cc:dd:ee:03 } meta l4proto "
                          "tcp redirect to :12345",
                          "    ip saddr { 192.168.1.20, 192.168.2.0/24 } meta l4proto tcp redirect to :12345",
                          "    ip saddr { 192.168.1.30 } meta l4proto tcp redirect to :12345"));
  // One UDP rule for each of the three IPv4 selectors: the MAC set, the set with .20 and the /24,
  // and .30.
  EXPECT_EQ(linesWith(v4, "tproxy to :12346").size(), 3u);
  // The guard opens the three prerouting chains. The output chain has none, since locally sent
  // packets have no incoming interface.
  EXPECT_EQ(linesWith(v4, "iifname != \"br-lan\" return").size(), 3u);

  std::string v6 = buildNftIPv6Rules(sel, kNftPorts, {"br-lan"});
  // IPv6 addresses get one rule each where IPv4 puts them into a set, so the second item alone
  // yields two lines.
  EXPECT_THAT(linesWith(v6, "l4proto tcp"),
              ElementsAre("    ether saddr { aa:bb:cc:dd:ee:01, aa:bb:cc:dd:ee:02, aa:bb:cc:dd:ee:03 } meta l4proto "
                          "tcp counter redirect to :12345",
                          "    ip6 saddr 2001:db8::20 meta l4proto tcp counter redirect to :12345",
                          "    ip6 saddr 2001:db8:1::/64 meta l4proto tcp counter redirect to :12345",
                          "    ip6 saddr 2001:db8::40 meta l4proto tcp counter redirect to :12345"));
  // The DNS chain takes the UDP and then the TCP line per selector.
  EXPECT_THAT(linesWith(v6, "ip6 saddr 2001:db8::20 "),
              ElementsAre("    ip6 saddr 2001:db8::20 udp dport 53 counter redirect to :5353",
                          "    ip6 saddr 2001:db8::20 tcp dport 53 counter redirect to :5353",
                          "    ip6 saddr 2001:db8::20 meta l4proto tcp counter redirect to :12345",
                          "    ip6 saddr 2001:db8::20 meta l4proto udp meta mark set 0x00000001 counter tproxy to "
                          ":12346 accept"));
}

// A selection that has items but none for a family must not fall back to the global rules, or IPv6
// traffic of devices nobody chose would be redirected.
TEST(NftRules, ItemsWithoutAddressesOfAFamilyRedirectNothingThere) {
  GroupSelection sel;
  sel.hasItems = true;
  sel.items = {{{}, {"192.168.1.30"}}};
  std::string v6 = buildNftIPv6Rules(sel, kNftPorts, {});
  EXPECT_THAT(linesWith(v6, "redirect"), IsEmpty());
  EXPECT_THAT(linesWith(v6, "tproxy"), IsEmpty());
  // The output chain never redirects, whatever the selection.
  std::string v4 = buildNftIPv4Rules(sel, kNftPorts, {});
  // The output chain is the last one in the IPv4 file, so cutting from its name to the end
  // isolates it.
  std::string output = v4.substr(v4.find("chain output_mangle"));
  EXPECT_EQ(output.find("redirect"), std::string::npos);
  EXPECT_EQ(output.find("tproxy"), std::string::npos);
}

}  // namespace
}  // namespace korb
