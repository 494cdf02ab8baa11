#include "tproxy/lan_guard_rules.h"

#include "base/strf.h"
#include "base/strings.h"
#include "tproxy/firewall_contract.h"

namespace korb {

namespace {

using firewall::kGuardChain;
using firewall::kGuardTable;

// The table's body as nft lists it, a line each without indentation.
std::vector<std::string> nftGuardBody() {
  // Refused rather than dropped: the engine hears at once that the way is
  // shut, and tells its client, instead of waiting out its dial.
  return {
      strf("table inet %s {", kGuardTable),
      "chain output {",
      "type filter hook output priority filter; policy accept;",
      strf("meta mark 0x%08x fib daddr type local counter reject", firewall::kLanRelayMark),
      "}",
      "}",
  };
}

// The chain's rule after "-A TD_GUARD".
std::string iptGuardRule() { return strf("-o lo -m mark --mark 0x%x -j REJECT", firewall::kLanRelayMark); }

// Whether a listed rule sends its packets to the guard's chain.
bool leadsToGuard(std::string_view rule) {
  const auto words = splitOn(rule, ' ');
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if ((words[i] == "-j" || words[i] == "-g") && words[i + 1] == kGuardChain) return true;
  }
  return false;
}

// Each line of text, without surrounding white space, empty lines left out.
std::vector<std::string_view> listedLines(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view l : splitOn(text, '\n')) {
    l = trimSpace(l);
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

}  // namespace

std::string buildNftLanGuard() {
  // The table is declared before it is deleted, so the delete never fails,
  // and the whole file is one transaction: no moment without the guard.
  std::string out = strf("table inet %s\ndelete table inet %s\n", kGuardTable, kGuardTable);
  int depth = 0;
  for (const std::string& l : nftGuardBody()) {
    if (l == "}") --depth;
    out += std::string(2 * depth, ' ') + l + "\n";
    if (l.ends_with("{")) ++depth;
  }
  return out;
}

Argv nftLanGuardListing() { return {"nft", "list", "table", "inet", kGuardTable}; }

bool nftLanGuardInPlace(std::string_view listing) {
  const std::vector<std::string> want = nftGuardBody();
  const std::vector<std::string_view> got = listedLines(listing);
  if (got.size() != want.size()) return false;
  for (size_t i = 0; i < got.size(); ++i) {
    std::string line(got[i]);
    // The counter's figures change with every refusal.
    if (size_t at = line.find(" counter packets "); at != std::string::npos) {
      const size_t end = line.find(" bytes ", at);
      const size_t after = end == std::string::npos ? end : line.find(' ', end + 7);
      if (after == std::string::npos) return false;
      line.erase(at + 8, after - (at + 8));
    }
    if (line != want[i]) return false;
  }
  return true;
}

IptGuardListing parseIptGuardListing(std::string_view listing) {
  IptGuardListing l;
  const std::string newChain = strf("-N %s", kGuardChain);
  const std::string chainRule = strf("-A %s ", kGuardChain);
  bool firstOutput = true;
  for (std::string_view line : listedLines(listing)) {
    if (line == newChain) {
      l.chain = true;
    } else if (line.starts_with(chainRule)) {
      l.chainRules.emplace_back(line);
    } else if (line.starts_with("-A OUTPUT ")) {
      const bool jump = leadsToGuard(line);
      if (jump) l.jumps.emplace_back(line);
      if (firstOutput) l.jumpFirst = jump;
      firstOutput = false;
    }
  }
  return l;
}

bool iptGuardInPlace(const IptGuardListing& l, bool ipv6) {
  const std::string rule = strf("-A %s %s --reject-with %s", kGuardChain, iptGuardRule(),
                                ipv6 ? "icmp6-port-unreachable" : "icmp-port-unreachable");
  return l.chain && l.jumpFirst && l.chainRules == std::vector<std::string>{rule} &&
         l.jumps == std::vector<std::string>{strf("-A OUTPUT -j %s", kGuardChain)};
}

Argv iptLanGuardListing(bool ipv6) { return {ipv6 ? "ip6tables" : "iptables", "-w", "5", "-t", "filter", "-S"}; }

Argv iptLanGuardRestore(bool ipv6) { return {ipv6 ? "ip6tables-restore" : "iptables-restore", "-w", "5", "--noflush"}; }

std::string iptLanGuardTransaction(const IptGuardListing& l) {
  // Declaring a user chain under --noflush creates it, or empties it when
  // it exists.
  std::string out = strf("*filter\n:%s - [0:0]\n-A %s %s\n", kGuardChain, kGuardChain, iptGuardRule());
  // Each listed jump goes by its own words: a delete removes the first rule
  // that matches them, so duplicates go one line each, and no other rule of
  // OUTPUT can match.
  for (const std::string& jump : l.jumps) out += "-D" + jump.substr(2) + "\n";
  // First in OUTPUT: a rule of the router's own firewall that accepts
  // earlier would end the chain before the guard is asked.
  out += strf("-I OUTPUT 1 -j %s\nCOMMIT\n", kGuardChain);
  return out;
}

std::string nftLanGuardRemoval() { return strf("nft delete table inet %s 2>/dev/null", kGuardTable); }

std::string iptLanGuardRemoval(bool ipv6) {
  const char* tool = ipv6 ? "ip6tables" : "iptables";
  const char* chain = kGuardChain;
  return strf(
      "if %s -t filter -S %s >/dev/null 2>&1; then\n"
      "  while %s -t filter -D OUTPUT -j %s 2>/dev/null; do :; done\n"
      "  %s -t filter -F %s 2>/dev/null\n"
      "  %s -t filter -X %s 2>/dev/null\n"
      "fi",
      tool, chain, tool, chain, tool, chain, tool, chain);
}

}  // namespace korb
