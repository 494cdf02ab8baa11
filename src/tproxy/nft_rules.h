// The nftables rule files: the IPv4 table and the IPv6 table, each a whole
// `nft -f` transaction that first makes sure its table exists, deletes it
// and defines it anew, so a reload replaces the old rules in one step and
// traffic is never left unredirected in between.
#pragma once

#include <string>
#include <vector>

#include "tproxy/device_selection.h"
#include "tproxy/firewall_contract.h"

namespace korb {

// The LAN ingress guard: "" without LAN interfaces, else a rule that
// returns packets entering elsewhere.
std::string nftLANIngressGuard(const std::vector<std::string>& lanInterfaces);

// The IPv6 source selectors of one item: its MAC set, else one per IPv6
// address.
std::vector<std::string> nftIPv6GroupSelectors(const GroupItem& item);

std::string buildNftIPv4Rules(const GroupSelection& sel, const firewall::Ports& ports,
                              const std::vector<std::string>& lanInterfaces);
std::string buildNftIPv6Rules(const GroupSelection& sel, const firewall::Ports& ports,
                              const std::vector<std::string>& lanInterfaces);

}  // namespace korb
