// The LAN guard's rules: the connections an engine makes for the LAN HTTP
// proxy's direct exit carry a mark of their own, and the firewall refuses
// that mark toward any address of the router itself, in both families. The
// kernel judges the address the engine finally dials, so the guard needs no
// list, no name and no lookup: an address the router gains is covered the
// moment it exists, and a name that leads to the router is refused whichever
// resolver answered it.
#pragma once

#include <string>
#include <vector>

#include "core/store/records.h"
#include "tproxy/ipt_rules.h"

namespace korb {

// The guard's nftables table as one `nft -f` transaction that replaces any
// earlier one.
std::string buildNftLanGuard();

// The guard's chain of one family as iptables (ip6tables) argument lists,
// in the order they run; the jump from OUTPUT comes last and first in line.
std::vector<Argv> iptLanGuardCommands(bool ipv6);

// Fixed `sh -c` texts that remove the guard: its nftables table, and each
// family's chain with its jumps when the chain is there. Each fails quietly
// when there is nothing to remove.
std::string nftLanGuardRemoval();
std::string iptLanGuardRemoval(bool ipv6);

}  // namespace korb
