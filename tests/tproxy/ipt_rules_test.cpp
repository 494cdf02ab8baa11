// The iptables and ip6tables command lists: order, counts, selectors, and
// that every value stays one argument.
#include "tproxy/ipt_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korb {
namespace {

using ::testing::ElementsAre;

// Builds command lists from a selection, these ports and the LAN interfaces, and compares them by
// size and by position, so a rule that moves fails as surely as one that is missing. The ports
// appear as 12345 in the TCP redirect, 12346 in the UDP TPROXY rule and 5353 in the DNS redirects.
// Most checks read commands joined to text; one looks at the separate arguments. Cleanup is
// checked as shell lines.
const firewall::Ports kPorts{12345, 12346, 5353};

std::vector<std::string> texts(const std::vector<Argv>& cmds) {
  std::vector<std::string> out;
  for (const auto& c : cmds) out.push_back(commandText(c));
  return out;
}

TEST(IptRules, GlobalIPv4ListWithoutLANInterface) {
  auto cmds = texts(iptIPv4Commands(GroupSelection{}, kPorts, {}));
  ASSERT_EQ(cmds.size(), 37u);  // 3 chains, 10 + 4 + 10 + 3 returns, 4 rules, 3 jumps
  EXPECT_THAT(std::vector<std::string>(cmds.begin(), cmds.begin() + 4),
              ElementsAre("iptables -t nat -N TD_TCP", "iptables -t nat -N TD_DNS", "iptables -t mangle -N TD_UDP",
                          "iptables -t nat -A TD_TCP -d 0.0.0.0/8 -j RETURN"));
  // The ten destination returns of TD_TCP take indices 3 to 12, so this is the last of them.
  EXPECT_EQ(cmds[12], "iptables -t nat -A TD_TCP -d 240.0.0.0/4 -j RETURN");
  // The engines' own mark and the LAN HTTP proxy's direct exit pass alike.
  EXPECT_THAT(std::vector<std::string>(cmds.begin() + 13, cmds.begin() + 18),
              ElementsAre("iptables -t nat -A TD_TCP -m mark --mark 0xff -j RETURN",
                          "iptables -t nat -A TD_TCP -m mark --mark 0xfe -j RETURN",
                          "iptables -t nat -A TD_DNS -m mark --mark 0xff -j RETURN",
                          "iptables -t nat -A TD_DNS -m mark --mark 0xfe -j RETURN",
                          "iptables -t mangle -A TD_UDP -d 0.0.0.0/8 -j RETURN"));
  // Index 27 follows the ten TD_UDP destinations at 17 to 26. The order matters because iptables
  // takes the first rule that decides: the mark returns must precede the redirects, or the
  // engines' own traffic would be caught again. The DNS jump precedes the TCP jump, since TD_TCP
  // redirects TCP to any port, 53 included. The jumps come last, when the chains they lead to are
  // filled.
  EXPECT_THAT(std::vector<std::string>(cmds.begin() + 27, cmds.end()),
              ElementsAre("iptables -t mangle -A TD_UDP -m mark --mark 0xff -j RETURN",
                          "iptables -t mangle -A TD_UDP -m mark --mark 0xfe -j RETURN",
                          "iptables -t mangle -A TD_UDP -p udp --dport 53 -j RETURN",
                          "iptables -t nat -A TD_DNS -p udp --dport 53 -j REDIRECT --to-ports 5353",
                          "iptables -t nat -A TD_DNS -p tcp --dport 53 -j REDIRECT --to-ports 5353",
                          "iptables -t nat -A TD_TCP -p tcp -j REDIRECT --to-ports 12345",
                          "iptables -t mangle -A TD_UDP -p udp -j TPROXY --on-port 12346 --tproxy-mark 0x1/0x1",
                          "iptables -t nat -A PREROUTING -j TD_DNS", "iptables -t nat -A PREROUTING -j TD_TCP",
                          "iptables -t mangle -A PREROUTING -j TD_UDP"));
}

TEST(IptRules, GlobalIPv6ListWithBothLANInterfaces) {
  auto cmds = texts(iptIPv6Commands(GroupSelection{}, kPorts, {"br-lan", "lan"}));
  // Twenty commands up to the last return, 4 rules, and 3 jumps for each of the two interfaces: 20
  // + 4 + 6 = 30.
  ASSERT_EQ(cmds.size(), 30u);
  // Here the first destination is written for TD_TCP6 and TD_UDP6 back to back, while the IPv4
  // list finishes TD_TCP before it starts on TD_UDP.
  EXPECT_THAT(std::vector<std::string>(cmds.begin() + 3, cmds.begin() + 5),
              ElementsAre("ip6tables -t nat -A TD_TCP6 -d ::/128 -j RETURN",
                          "ip6tables -t mangle -A TD_UDP6 -d ::/128 -j RETURN"));
  EXPECT_THAT(
      std::vector<std::string>(cmds.begin() + 17, cmds.end()),
      ElementsAre(
          "ip6tables -t mangle -A TD_UDP6 -m mark --mark 0xff -j RETURN",
          "ip6tables -t mangle -A TD_UDP6 -m mark --mark 0xfe -j RETURN",
          "ip6tables -t mangle -A TD_UDP6 -p udp --dport 53 -j RETURN",
          "ip6tables -t nat -A TD_DNS6 -p udp --dport 53 -j REDIRECT --to-ports 5353",
          "ip6tables -t nat -A TD_DNS6 -p tcp --dport 53 -j REDIRECT --to-ports 5353",
          "ip6tables -t nat -A TD_TCP6 -p tcp -j REDIRECT --to-ports 12345",
          "ip6tables -t mangle -A TD_UDP6 -p udp -j TPROXY --on-port 12346 --tproxy-mark 0x1/0x1",
          "ip6tables -t nat -A PREROUTING -i br-lan -j TD_DNS6", "ip6tables -t nat -A PREROUTING -i br-lan -j TD_TCP6",
          "ip6tables -t mangle -A PREROUTING -i br-lan -j TD_UDP6", "ip6tables -t nat -A PREROUTING -i lan -j TD_DNS6",
          "ip6tables -t nat -A PREROUTING -i lan -j TD_TCP6", "ip6tables -t mangle -A PREROUTING -i lan -j TD_UDP6"));
  // The 37 commands of the list without an interface, less its 3 plain jumps, plus 3 for each
  // interface: 34 + 6 = 40.
  EXPECT_EQ(iptIPv4Commands(GroupSelection{}, kPorts, {"br-lan", "lan"}).size(), 40u);
}

TEST(IptRules, SelectionRulesPerValue) {
  struct Case {
    const char* name;
    GroupItem item;
    size_t v4Rules, v6Rules;
    std::string firstV4, firstV6;
  } cases[] = {
      {"two MACs: four rules per MAC in each family",
       {{"aa:bb:cc:dd:ee:01", "aa:bb:cc:dd:ee:02"}, {"192.168.1.9"}},
       8,
       8,
       "iptables -t nat -A TD_DNS -m mac --mac-source aa:bb:cc:dd:ee:01 -p udp --dport 53 -j REDIRECT --to-ports 5353",
       "ip6tables -t nat -A TD_DNS6 -m mac --mac-source aa:bb:cc:dd:ee:01 -p udp --dport 53 -j REDIRECT --to-ports "
       "5353"},
      {"one address of each family",
       {{}, {"192.168.1.20", "2001:db8::20"}},
       4,
       4,
       "iptables -t nat -A TD_DNS -s 192.168.1.20 -p udp --dport 53 -j REDIRECT --to-ports 5353",
       "ip6tables -t nat -A TD_DNS6 -s 2001:db8::20 -p udp --dport 53 -j REDIRECT --to-ports 5353"},
      {"IPv6 only",
       {{}, {"2001:db8::/64"}},
       0,
       4,
       "",
       "ip6tables -t nat -A TD_DNS6 -s 2001:db8::/64 -p udp --dport 53 -j REDIRECT --to-ports 5353"},
      {"no usable value", {{}, {}}, 0, 0, "", ""},
  };
  for (const auto& c : cases) {
    GroupSelection sel;
    // The selection is put together by hand, without parseGroups, so the flag has to be set along
    // with the items.
    sel.hasItems = true;
    sel.items = {c.item};
    auto v4 = iptIPv4Commands(sel, kPorts, {});
    auto v6 = iptIPv6Commands(sel, kPorts, {});
    // 30 is the 3 chains and 27 returns, and the last 3 are the jumps. With no usable value the
    // list is 30 + 0 + 3: the chains exist, but no rule in them captures anything. The assertion
    // also guards the fixed indices below.
    ASSERT_EQ(v4.size(), 30 + c.v4Rules + 3) << c.name;
    ASSERT_EQ(v6.size(), 20 + c.v6Rules + 3) << c.name;
    if (c.v4Rules) {
      EXPECT_EQ(commandText(v4[30]), c.firstV4) << c.name;
    }
    if (c.v6Rules) {
      EXPECT_EQ(commandText(v6[20]), c.firstV6) << c.name;
    }
  }
}

TEST(IptRules, ValuesStayOneArgument) {
  GroupSelection sel;
  sel.hasItems = true;
  sel.items = {{{}, {"192.168.1.0/24"}}};
  auto v4 = iptIPv4Commands(sel, kPorts, {"br-lan"});
  // The single address has its four rules at 30 to 33, the UDP one last. Arguments are compared
  // one by one because joined text would look the same if two of them had run together.
  EXPECT_THAT(v4[33], ElementsAre("iptables", "-t", "mangle", "-A", "TD_UDP", "-s", "192.168.1.0/24", "-p", "udp", "-j",
                                  "TPROXY", "--on-port", "12346", "--tproxy-mark", "0x1/0x1"));
}

TEST(IptRules, CleanupRemovesJumpsThenChains) {
  auto v4 = iptCleanupScripts(false);
  // Nine jump removals (three chains, each without an interface, with br-lan and with lan) and
  // then six commands for the chains themselves. iptables refuses to delete a chain that is still
  // referenced or still holds rules, so the jumps go first and a flush comes before the deletion.
  // The function is told only the family, not which interfaces were used, so it tries all the
  // forms.
  ASSERT_EQ(v4.size(), 15u);
  EXPECT_EQ(v4[0], "iptables -t nat -D PREROUTING -j TD_DNS 2>/dev/null");
  EXPECT_EQ(v4[3], "iptables -t nat -D PREROUTING -i br-lan -j TD_DNS 2>/dev/null");
  EXPECT_EQ(v4[8], "iptables -t mangle -D PREROUTING -i lan -j TD_UDP 2>/dev/null");
  EXPECT_EQ(v4[14], "iptables -t mangle -X TD_UDP 2>/dev/null");
  auto v6 = iptCleanupScripts(true);
  ASSERT_EQ(v6.size(), 15u);
  EXPECT_EQ(v6[9], "ip6tables -t nat -F TD_DNS6 2>/dev/null");
}

}  // namespace
}  // namespace korb
