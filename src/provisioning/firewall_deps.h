// The firewall tools transparent proxying needs: nft (with the tproxy
// kernel module) or iptables, installing nftables when neither is there.
#pragma once

#include "base/env.h"
#include "base/error.h"
#include "core/engine/kernel.h"

namespace korb {

// Fails only when neither nftables nor iptables can be used afterwards:
// "nftables 和 iptables 均不可用，透明代理无法工作". Installs within ctx.
Status ensureFirewallDeps(const Env& env, const CallContext& ctx);

}  // namespace korb
