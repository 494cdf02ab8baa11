// The LAN guard's rules as text and argument lists, and which LAN HTTP
// proxies it guards. The real kernel judges them in the integration tests.
#include "tproxy/lan_guard_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/system/own_addresses.h"

namespace korb {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(LanGuardRules, OneInetTableAndOneChainPerFamily) {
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
    std::vector<std::string> texts;
    for (const auto& argv : iptLanGuardCommands(v6)) texts.push_back(commandText(argv));
    EXPECT_THAT(texts, ElementsAre(tool + " -t filter -N TD_GUARD",
                                   tool + " -t filter -A TD_GUARD -m mark --mark 0xfe -m addrtype --dst-type LOCAL "
                                          "-j REJECT",
                                   tool + " -t filter -I OUTPUT 1 -j TD_GUARD"));
    // Every copy of the jump goes, and only where the chain is there.
    const std::string removal = iptLanGuardRemoval(v6);
    EXPECT_THAT(removal, HasSubstr("if " + tool + " -t filter -S TD_GUARD >/dev/null 2>&1; then"));
    EXPECT_THAT(removal, HasSubstr("while " + tool + " -t filter -D OUTPUT -j TD_GUARD 2>/dev/null; do :; done"));
    EXPECT_THAT(removal, HasSubstr(tool + " -t filter -X TD_GUARD 2>/dev/null"));
  }
  EXPECT_EQ(nftLanGuardRemoval(), "nft delete table inet razizizeru_guard 2>/dev/null");
}

TEST(LanGuardRules, GuardsEveryLanProxyOtherHostsReach) {
  struct Case {
    const char* name;
    bool enabled;
    int32_t port;
    std::string listen;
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
