// The LAN guard of the transparent-proxy controller: the rule that refuses
// the LAN HTTP proxy's direct exit every way to the router. It lives in a
// table (or chain) of its own, apart from the redirect rules, and stands
// for the service's whole life. The proxy watch asks for it every few
// seconds, so a check that finds it standing costs one listing per family
// and says nothing; anything else is put right in one transaction per
// family, never by taking the guard down first.
#include "base/strings.h"
#include "core/system/logger.h"
#include "tproxy/lan_guard_rules.h"
#include "tproxy/transparent_proxy.h"

namespace korb {

namespace {

// A tool run that failed, as "command: error (what it printed)".
Error toolFailure(const Argv& argv, const Result<CommandResult>& r) {
  Error err = r ? r->status().error() : r.error();
  const std::string printed(trimSpace(r ? r->combined() : ""));
  if (printed.empty()) return errorf("%s: %w", commandText(argv), err);
  return errorf("%s: %w (%s)", commandText(argv), err, printed);
}

}  // namespace

Status TransparentProxy::EnsureLanGuard() {
  std::lock_guard lk(guardMu_);
  const Backend b = backend_.load();
  Result<bool> changed = fail("无可用防火墙引擎，无法禁止内网 HTTP 代理连接路由器本机");
  if (b == Backend::Nft) changed = ensureNftGuard();
  if (b == Backend::Ipt) changed = ensureIptGuard();
  if (!changed) {
    // The watch asks again every few seconds: one line per failing spell.
    if (!guard_.failing) KLOG("[Proxy] ⚠ 内网 HTTP 代理防护规则加载失败: %v", changed.error());
    guard_.failing = true;
    return fail(changed.error());
  }
  guard_.failing = false;
  if (guard_.standing != b) {
    KLOG("[Proxy] 内网 HTTP 代理的直连出口已禁止连接路由器本机（%s）", backendName(b));
    // What the other backend may hold of it (an older run's, or this one's
    // before nftables gave way) goes only now that this one stands.
    runShell(b == Backend::Nft ? std::vector<std::string>{iptLanGuardRemoval(false), iptLanGuardRemoval(true)}
                               : std::vector<std::string>{nftLanGuardRemoval()});
    guard_.standing = b;
  } else if (*changed) {
    KLOG("[Proxy] 内网 HTTP 代理防护规则缺失，已重新加载（%s）", backendName(b));
  }
  return {};
}

void TransparentProxy::RemoveLanGuard() {
  std::lock_guard lk(guardMu_);
  runShell({nftLanGuardRemoval(), iptLanGuardRemoval(false), iptLanGuardRemoval(true)});
  guard_ = {};
}

Result<bool> TransparentProxy::ensureNftGuard() {
  // An absent table makes the listing fail: that is no error, only work.
  if (auto listed = runArgs(nftLanGuardListing()); listed && listed->ok() && nftLanGuardInPlace(listed->out)) {
    return false;
  }
  NftLoad load = loadNftFile(firewall::kGuardRuleFile, buildNftLanGuard());
  if (load.stage == NftLoad::WriteFailed) return fail(errorf("写入 nft 防护规则文件失败: %w", load.error));
  if (load.stage == NftLoad::LoadFailed) {
    return fail(errorf("加载 nft 防护规则失败: %w (%s)", load.error, std::string(trimSpace(load.output))));
  }
  return true;
}

Result<bool> TransparentProxy::ensureIptGuard() {
  auto v4 = ensureIptGuardFamily(false);
  if (!v4) return fail(errorf("iptables 防护规则失败: %w", v4.error()));
  // The proxy's direct exit dials whichever family a name resolves to (a
  // name with only an AAAA record reaches the router's IPv6 address), so
  // the guard stands only with both halves; a failed IPv6 half fails it,
  // and the IPv4 half stays, since it only refuses the proxy's mark. A
  // kernel without IPv6 has no such address to dial.
  if (!hasIPv6_()) {
    if (!guard_.ipv4OnlyTold) KLOG("[IPT] 内核不支持 IPv6，内网 HTTP 代理防护规则只需 IPv4");
    guard_.ipv4OnlyTold = true;
    return *v4;
  }
  if (!hasCommand("ip6tables")) return fail("未找到 ip6tables，IPv6 下无法禁止内网 HTTP 代理连接路由器本机");
  auto v6 = ensureIptGuardFamily(true);
  if (!v6) return fail(errorf("ip6tables 防护规则失败: %w", v6.error()));
  return *v4 || *v6;
}

Result<bool> TransparentProxy::ensureIptGuardFamily(bool v6) {
  const Argv list = iptLanGuardListing(v6);
  auto listed = runArgs(list);
  if (!listed || !listed->ok()) return fail(toolFailure(list, listed));
  const IptGuardListing found = parseIptGuardListing(listed->out);
  if (iptGuardInPlace(found, v6)) return false;
  const Argv restore = iptLanGuardRestore(v6);
  auto loaded = runArgs(restore, iptLanGuardTransaction(found));
  if (!loaded || !loaded->ok()) return fail(toolFailure(restore, loaded));
  return true;
}

}  // namespace korb
