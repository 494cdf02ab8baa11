// The LAN guard's rules: the connections an engine makes for the LAN HTTP
// proxy's direct exit carry a mark of their own, and the firewall refuses
// that mark toward any address of the router itself, in both families. The
// kernel judges the address the engine finally dials, so the guard needs no
// list, no name and no lookup: an address the router gains is covered the
// moment it exists, and a name that leads to the router is refused whichever
// resolver answered it.
//
// Under iptables the rule asks for the loopback device as the way out: the
// kernel sends every packet bound for one of the router's own addresses
// through lo, in both families, so the rule needs nothing beyond core
// iptables (OpenWrt ships the addrtype match only in its extra packages).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tproxy/ipt_rules.h"

namespace korb {

// The guard's nftables table as one `nft -f` transaction that replaces any
// earlier one.
std::string buildNftLanGuard();
// The command that lists the guard's table, and whether what it printed is
// that table exactly as buildNftLanGuard makes it (its counter aside).
Argv nftLanGuardListing();
bool nftLanGuardInPlace(std::string_view listing);

// What one family's filter table holds of the guard, read from `-S`.
struct IptGuardListing {
  bool chain = false;                   // the guard's chain exists
  std::vector<std::string> chainRules;  // its rules, as listed
  std::vector<std::string> jumps;       // OUTPUT's rules that lead to it, as listed
  bool jumpFirst = false;               // OUTPUT's first rule is one of them
};
IptGuardListing parseIptGuardListing(std::string_view listing);
// The guard's one rule in its chain and a single jump to it, first in
// OUTPUT: nothing to do.
bool iptGuardInPlace(const IptGuardListing& l, bool ipv6);

// The commands that list a family's filter table and load a transaction
// into it (without flushing the rest), waiting a while for the xtables
// lock another tool may hold.
Argv iptLanGuardListing(bool ipv6);
Argv iptLanGuardRestore(bool ipv6);
// The transaction that puts the guard in place over whatever l found: its
// chain created or emptied and filled with the one rule, every jump to it
// removed and one put first in OUTPUT. iptables-restore commits a table in
// one step, so the router never sees the guard absent, and no rule but the
// chain's own and the jumps to it is touched.
std::string iptLanGuardTransaction(const IptGuardListing& l);

// Fixed `sh -c` texts that remove the guard: its nftables table, and each
// family's chain with its jumps when the chain is there. Each fails quietly
// when there is nothing to remove.
std::string nftLanGuardRemoval();
std::string iptLanGuardRemoval(bool ipv6);

}  // namespace korb
