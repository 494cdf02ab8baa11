// The LAN guard of the transparent-proxy controller: the rule that refuses
// the LAN HTTP proxy's direct exit every way to the router. It lives in a
// table (or chain) of its own, apart from the redirect rules, and stands
// for the service's whole life.
#include "base/strings.h"
#include "core/system/logger.h"
#include "tproxy/lan_guard_rules.h"
#include "tproxy/transparent_proxy.h"

namespace korb {

Status TransparentProxy::EnsureLanGuard() {
  const Backend b = backend_.load();
  if (b == Backend::None) return fail("无可用防火墙引擎，无法禁止内网 HTTP 代理连接路由器本机");
  if (auto st = installLanGuard(b); !st) {
    KLOG("[Proxy] ⚠ 内网 HTTP 代理防护规则加载失败: %v", st.error());
    return st;
  }
  KLOG("[Proxy] 内网 HTTP 代理的直连出口已禁止连接路由器本机（%s）", backendName(b));
  return {};
}

void TransparentProxy::RemoveLanGuard() { runShell(lanGuardRemoval()); }

Status TransparentProxy::installLanGuard(Backend b) {
  if (b == Backend::Nft) {
    // The table is replaced inside its own load; a guard that iptables
    // held before goes after it.
    NftLoad load = loadNftFile(firewall::kGuardRuleFile, buildNftLanGuard());
    if (load.stage == NftLoad::WriteFailed) return fail(errorf("写入 nft 防护规则文件失败: %w", load.error));
    if (load.stage == NftLoad::LoadFailed) {
      return fail(errorf("加载 nft 防护规则失败: %w (%s)", load.error, std::string(trimSpace(load.output))));
    }
    runShell({iptLanGuardRemoval(false), iptLanGuardRemoval(true)});
    return {};
  }
  runShell({nftLanGuardRemoval(), iptLanGuardRemoval(false), iptLanGuardRemoval(true)});
  for (bool v6 : {false, true}) {
    if (v6 && !hasCommand("ip6tables")) {
      KLOG("[IPT] 未找到 ip6tables，IPv6 下无法禁止内网 HTTP 代理连接路由器本机");
      break;
    }
    for (const auto& argv : iptLanGuardCommands(v6)) {
      auto r = runArgs(argv);
      if (r && r->ok()) continue;
      Error err = r ? r->status().error() : r.error();
      const std::string text = commandText(argv);
      const std::string output(trimSpace(r ? r->combined() : ""));
      if (!v6) return fail(errorf("iptables 防护规则失败: %s: %w (%s)", text, err, output));
      // As with the proxy rules, IPv6 is kept apart: a kernel without it
      // keeps the IPv4 guard.
      KLOG("[IPT] IPv6 防护规则加载失败，保留 IPv4: %s → %v (%s)", text, err, output);
      runShell({iptLanGuardRemoval(true)});
      break;
    }
  }
  return {};
}

std::vector<std::string> TransparentProxy::lanGuardRemoval() {
  return {nftLanGuardRemoval(), iptLanGuardRemoval(false), iptLanGuardRemoval(true)};
}

}  // namespace korb
