// The LAN guard's rules as text and argument lists, and which LAN HTTP
// proxies it guards. The real kernel judges them in the integration tests.
#include "tproxy/lan_guard_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strf.h"
#include "core/system/own_addresses.h"

namespace korb {
namespace {

using ::testing::HasSubstr;

// Compares the guard's generated nft and iptables texts with what is expected, and checks how an
// installed guard is recognised from a listing. For nft, a listing is matched against the table as
// built. For iptables, a listing is parsed once, and the parsed form answers both whether the
// guard is in place and which restore input puts it right. The last test decides from a proxy's
// settings whether it needs guarding at all.
TEST(LanGuardRules, OneInetTableAndOneChainPerFamily) {
  // The first line declares the table so that the delete after it cannot fail where none exists.
  // The delete then clears an earlier copy, so loading the text again leaves one rule and not two.
  EXPECT_EQ(buildNftLanGuard(), R"(table inet razizizeru_guard
delete table inet razizizeru_guard
table inet razizizeru_guard {
  chain output {
    type filter hook output priority filter; policy accept;
    meta mark 0x000000fe fib daddr type local counter reject
  }
}
)");
  for (bool v6 : {false, true}) {
    const std::string tool = v6 ? "ip6tables" : "iptables";
    // -w 5 waits up to five seconds for the lock that iptables commands share, where a plain call
    // would fail at once if another one held it.
    EXPECT_EQ(commandText(iptLanGuardListing(v6)), tool + " -w 5 -t filter -S");
    // Without --noflush a restore empties the table it is given, and the other rules in filter
    // would be lost.
    EXPECT_EQ(commandText(iptLanGuardRestore(v6)), tool + "-restore -w 5 --noflush");
    // Every copy of the jump goes, and only where the chain is there.
    const std::string removal = iptLanGuardRemoval(v6);
    EXPECT_THAT(removal, HasSubstr("if " + tool + " -t filter -S TD_GUARD >/dev/null 2>&1; then"));
    // One -D removes one matching rule, so it is repeated until it fails, which means no copy is
    // left. The chain can be deleted only once nothing jumps to it.
    EXPECT_THAT(removal, HasSubstr("while " + tool + " -t filter -D OUTPUT -j TD_GUARD 2>/dev/null; do :; done"));
    EXPECT_THAT(removal, HasSubstr(tool + " -t filter -X TD_GUARD 2>/dev/null"));
  }
  EXPECT_EQ(nftLanGuardRemoval(), "nft delete table inet razizizeru_guard 2>/dev/null");
}

// What `nft list table` prints counts as the guard only when it is the
// table as built, whatever its counter says.
TEST(LanGuardRules, NftTableInPlaceOnlyAsBuilt) {
  // A format with three slots: packets, bytes, and a place after the guard's own rule for further
  // rule lines.
  const std::string table =
      "table inet razizizeru_guard {\n"
      "\tchain output {\n"
      "\t\ttype filter hook output priority filter; policy accept;\n"
      "\t\tmeta mark 0x000000fe fib daddr type local counter packets %s bytes %s reject\n"
      "%s"
      "\t}\n"
      "}\n";
  struct Case {
    const char* name;
    std::string listing;
    bool inPlace;
  } cases[] = {
      {"fresh", strf(table, "0", "0", ""), true},
      {"after refusals", strf(table, "17", "1020", ""), true},
      {"a rule added", strf(table, "0", "0", "\t\tmeta mark 0x000000fe accept\n"), false},
      {"loopback only",
       "table inet razizizeru_guard {\n\tchain output {\n\t\ttype filter hook output priority filter; policy accept;\n"
       "\t\tmeta mark 0x000000fe ip daddr 127.0.0.0/8 counter packets 0 bytes 0 reject\n\t}\n}\n",
       false},
      {"another mark",
       "table inet razizizeru_guard {\n\tchain output {\n\t\ttype filter hook output priority filter; policy accept;\n"
       "\t\tmeta mark 0x000000ff fib daddr type local counter packets 0 bytes 0 reject\n\t}\n}\n",
       false},
      {"an empty chain",
       "table inet razizizeru_guard {\n\tchain output {\n\t\ttype filter hook output priority filter; policy "
       "accept;\n\t}\n}\n",
       false},
      {"nothing", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(nftLanGuardInPlace(c.listing), c.inPlace) << c.name;
}

// Whatever a family's filter table holds of the guard, one transaction
// leaves exactly the guard, first in OUTPUT, and touches no rule that does
// not lead to its chain.
TEST(LanGuardRules, IptablesTransactionPutsRightWhateverItFinds) {
  const std::string policies = "-P INPUT ACCEPT\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT\n";
  // In a listing iptables spells out the reject type, even where the rule was given as a plain "-j
  // REJECT" as in the transaction below. The type differs by family, so the same text is in place
  // for one tool and wrong for the other.
  const std::string rule4 = "-A TD_GUARD -o lo -m mark --mark 0xfe -j REJECT --reject-with icmp-port-unreachable\n";
  const std::string rule6 = "-A TD_GUARD -o lo -m mark --mark 0xfe -j REJECT --reject-with icmp6-port-unreachable\n";
  // It carries the same mark and the jump to it is right, yet its words differ from the present
  // rule, so it has to be replaced.
  const std::string older =
      "-A TD_GUARD -m mark --mark 0xfe -m addrtype --dst-type LOCAL -j REJECT --reject-with icmp-port-unreachable\n";
  // Under --noflush the chain line creates TD_GUARD or, if it exists, empties it. A doubled or
  // outdated rule is gone before the one right rule is added.
  const std::string fill = "*filter\n:TD_GUARD - [0:0]\n-A TD_GUARD -o lo -m mark --mark 0xfe -j REJECT\n";
  // The jump is inserted after the old ones are deleted, and at position 1, so that no accept rule
  // in OUTPUT comes before it. Nothing takes effect until COMMIT.
  const std::string jumpFirst = "-I OUTPUT 1 -j TD_GUARD\nCOMMIT\n";
  struct Case {
    const char* name;
    bool v6;
    std::string listing;
    bool inPlace;
    // Each rule in OUTPUT that leads to the chain is deleted by its own words, because -D needs
    // the exact rule: "-A OUTPUT -p tcp -g TD_GUARD" becomes "-D OUTPUT -p tcp -g TD_GUARD". Two
    // equal jumps need two deletions. TD_GUARD2 is another chain, and its jump stays.
    std::string transaction;
  } cases[] = {
      {"in place", false, policies + "-N TD_GUARD\n-A OUTPUT -j TD_GUARD\n-A OUTPUT -o br-lan -j ACCEPT\n" + rule4,
       true, fill + "-D OUTPUT -j TD_GUARD\n" + jumpFirst},
      {"in place, IPv6", true, policies + "-N TD_GUARD\n-A OUTPUT -j TD_GUARD\n" + rule6, true,
       fill + "-D OUTPUT -j TD_GUARD\n" + jumpFirst},
      {"IPv4's rule in ip6tables", true, policies + "-N TD_GUARD\n-A OUTPUT -j TD_GUARD\n" + rule4, false,
       fill + "-D OUTPUT -j TD_GUARD\n" + jumpFirst},
      {"nothing there", false, policies, false, fill + jumpFirst},
      {"a chain without its jump", false, policies + "-N TD_GUARD\n" + rule4, false, fill + jumpFirst},
      {"an older release's", false, policies + "-N TD_GUARD\n-A OUTPUT -j TD_GUARD\n" + older, false,
       fill + "-D OUTPUT -j TD_GUARD\n" + jumpFirst},
      {"a rule above the jump", false,
       policies + "-N TD_GUARD\n-A OUTPUT -o lo -j ACCEPT\n-A OUTPUT -j TD_GUARD\n" + rule4, false,
       fill + "-D OUTPUT -j TD_GUARD\n" + jumpFirst},
      {"the jump twice", false, policies + "-N TD_GUARD\n-A OUTPUT -j TD_GUARD\n-A OUTPUT -j TD_GUARD\n" + rule4, false,
       fill + "-D OUTPUT -j TD_GUARD\n-D OUTPUT -j TD_GUARD\n" + jumpFirst},
      {"jumps of other words", false,
       policies + "-N TD_GUARD\n-A OUTPUT -o lo -j TD_GUARD\n-A OUTPUT -p tcp -g TD_GUARD\n" + rule4, false,
       fill + "-D OUTPUT -o lo -j TD_GUARD\n-D OUTPUT -p tcp -g TD_GUARD\n" + jumpFirst},
      {"the rule twice", false, policies + "-N TD_GUARD\n-A OUTPUT -j TD_GUARD\n" + rule4 + rule4, false,
       fill + "-D OUTPUT -j TD_GUARD\n" + jumpFirst},
      {"a chain of a similar name", false, policies + "-N TD_GUARD2\n-A OUTPUT -j TD_GUARD2\n-A TD_GUARD2 -j ACCEPT\n",
       false, fill + jumpFirst},
  };
  for (const auto& c : cases) {
    const IptGuardListing found = parseIptGuardListing(c.listing);
    EXPECT_EQ(iptGuardInPlace(found, c.v6), c.inPlace) << c.name;
    // The transaction is not told the family. Its rule leaves the reject type to the tool that
    // loads it, so IPv4 and IPv6 get the same text.
    EXPECT_EQ(iptLanGuardTransaction(found), c.transaction) << c.name;
  }
}

TEST(LanGuardRules, GuardsEveryLanProxyOtherHostsReach) {
  struct Case {
    const char* name;
    bool enabled;
    int32_t port;
    std::string listen;
    // Guarded means enabled, with a port, and listening on more than loopback. An empty address
    // counts as every address, so only the switch or port 0 turns that case to false.
    bool guarded;
  } cases[] = {
      {"every address by default", true, 10910, "", true},
      {"IPv4 wildcard", true, 10910, "0.0.0.0", true},
      {"IPv6 wildcard on the internal port", true, 10810, "::", true},
      {"one LAN address", true, 8080, "192.168.1.1", true},
      {"blanks around loopback: an engine may read it either way", true, 8080, " 127.0.0.1", true},
      {"loopback only", true, 8080, "127.0.0.1", false},
      {"IPv6 loopback only", true, 8080, "[::1]", false},
      {"switched off", false, 8080, "", false},
      {"no port", true, 0, "", false},
  };
  for (const auto& c : cases) {
    HttpProxy p;
    p.enabled = c.enabled;
    p.port = c.port;
    p.listenAddr = c.listen;
    EXPECT_EQ(lanProxyOpenToOthers(p), c.guarded) << c.name;
  }
}

}  // namespace
}  // namespace korb
