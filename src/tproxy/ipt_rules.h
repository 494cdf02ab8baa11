// The iptables and ip6tables rule sets as argument lists, in the order they
// run: chains, reserved-destination and mark returns, the selection rules,
// and the PREROUTING jumps last, so traffic reaches the chains only once
// they are complete. Also the fixed clean-up scripts that remove them.
#pragma once

#include <string>
#include <vector>

#include "tproxy/device_selection.h"
#include "tproxy/firewall_contract.h"

namespace korb {

using Argv = std::vector<std::string>;

std::vector<Argv> iptIPv4Commands(const GroupSelection& sel, const firewall::Ports& ports,
                                  const std::vector<std::string>& lanInterfaces);
std::vector<Argv> iptIPv6Commands(const GroupSelection& sel, const firewall::Ports& ports,
                                  const std::vector<std::string>& lanInterfaces);

// Fixed `sh -c` texts that remove the jumps and chains of one family; each
// fails quietly when its rule or chain is absent.
std::vector<std::string> iptCleanupScripts(bool ipv6);

// The same as one script that first looks whether the family has any of
// its chains and runs the removal only then: a rebuild on an nftables
// router pays two listings instead of fifteen tool runs.
std::string iptCleanupIfPresent(bool ipv6);

// A command as one text, its words joined by blanks (for the log).
std::string commandText(const Argv& argv);

}  // namespace korb
