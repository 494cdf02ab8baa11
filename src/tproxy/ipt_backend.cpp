// The iptables backend: the IPv4 chains are required (a TPROXY rule the
// kernel lacks costs UDP only); the IPv6 chains are best effort.
#include "base/strings.h"
#include "core/system/logger.h"
#include "tproxy/transparent_proxy.h"

namespace korb {

namespace {

bool hasWord(const Argv& argv, std::string_view word) {
  for (const auto& a : argv) {
    if (a == word) return true;
  }
  return false;
}

}  // namespace

Status TransparentProxy::enableIpt(const GroupSelection& sel, const firewall::Ports& ports) {
  auto lan = lanInterfaces(true);
  for (const auto& argv : iptIPv4Commands(sel, ports, lan)) {
    auto r = runArgs(argv);
    if (r && r->ok()) continue;
    Error err = r ? r->status().error() : r.error();
    const std::string text = commandText(argv);
    KLOG("[IPT] 执行失败: %s → %v (%s)", text, err, std::string(trimSpace(r ? r->combined() : "")));
    if (hasWord(argv, "TPROXY")) {
      KLOG("[IPT] TPROXY 规则失败（UDP 代理不可用，TCP 正常）");
      continue;
    }
    return fail(errorf("iptables 规则失败: %s: %w", text, err));
  }
  if (!hasCommand("ip6tables")) {
    KLOG("[IPT] 未找到 ip6tables，IPv6 透明代理不可用");
    return {};
  }
  if (auto st6 = enableIpt6(sel, ports, lan); !st6) {
    KLOG("[IPT] IPv6 透明代理规则加载失败，保留 IPv4: %v", st6.error());
    disableIpt6();
  } else {
    KLOG("[IPT] IPv6 TCP/UDP/DNS 透明代理规则已加载");
  }
  return {};
}

Status TransparentProxy::enableIpt6(const GroupSelection& sel, const firewall::Ports& ports,
                                    const std::vector<std::string>& lan) {
  for (const auto& argv : iptIPv6Commands(sel, ports, lan)) {
    auto r = runArgs(argv);
    if (r && r->ok()) continue;
    Error err = r ? r->status().error() : r.error();
    return fail(errorf("%s: %w (%s)", commandText(argv), err, std::string(trimSpace(r ? r->combined() : ""))));
  }
  return {};
}

std::vector<std::string> TransparentProxy::iptCleanupLines() {
  auto lines = iptCleanupScripts(false);
  for (auto& s : iptCleanupScripts(true)) lines.push_back(std::move(s));
  return lines;
}

void TransparentProxy::disableIpt6() { runShell(iptCleanupScripts(true)); }

}  // namespace korb
