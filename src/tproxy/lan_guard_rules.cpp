#include "tproxy/lan_guard_rules.h"

#include "base/strf.h"
#include "tproxy/firewall_contract.h"

namespace korb {

std::string buildNftLanGuard() {
  using firewall::kGuardTable;
  // Refused rather than dropped: the engine hears at once that the way is
  // shut, and tells its client, instead of waiting out its dial.
  return strf(
      "table inet %s\n"
      "delete table inet %s\n"
      "table inet %s {\n"
      "  chain output {\n"
      "    type filter hook output priority filter; policy accept;\n"
      "    meta mark 0x%08x fib daddr type local counter reject\n"
      "  }\n"
      "}\n",
      kGuardTable, kGuardTable, kGuardTable, firewall::kLanRelayMark);
}

std::vector<Argv> iptLanGuardCommands(bool ipv6) {
  using firewall::kGuardChain;
  const std::string tool = ipv6 ? "ip6tables" : "iptables";
  return {
      {tool, "-t", "filter", "-N", kGuardChain},
      {tool, "-t", "filter", "-A", kGuardChain, "-m", "mark", "--mark", strf("0x%x", firewall::kLanRelayMark), "-m",
       "addrtype", "--dst-type", "LOCAL", "-j", "REJECT"},
      // First in OUTPUT: a rule of the router's own firewall that accepts
      // earlier would end the chain before the guard is asked.
      {tool, "-t", "filter", "-I", "OUTPUT", "1", "-j", kGuardChain},
  };
}

std::string nftLanGuardRemoval() { return strf("nft delete table inet %s 2>/dev/null", firewall::kGuardTable); }

std::string iptLanGuardRemoval(bool ipv6) {
  const char* tool = ipv6 ? "ip6tables" : "iptables";
  const char* chain = firewall::kGuardChain;
  return strf(
      "if %s -t filter -S %s >/dev/null 2>&1; then\n"
      "  while %s -t filter -D OUTPUT -j %s 2>/dev/null; do :; done\n"
      "  %s -t filter -F %s 2>/dev/null\n"
      "  %s -t filter -X %s 2>/dev/null\n"
      "fi",
      tool, chain, tool, chain, tool, chain, tool, chain);
}

}  // namespace korb
