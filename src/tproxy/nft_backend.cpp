// The nftables backend: one rule file per family, each loaded as one
// transaction. IPv4 is required; IPv6 is best effort.
#include <unistd.h>

#include "base/files.h"
#include "base/strings.h"
#include "core/system/logger.h"
#include "tproxy/nft_rules.h"
#include "tproxy/transparent_proxy.h"

namespace korb {

// Writes the rule file fresh (owner-only: it lists the owner's devices),
// loads it, and removes it again on every way out.
TransparentProxy::NftLoad TransparentProxy::loadNftFile(const char* fixedPath, const std::string& text) {
  const std::string path = env_->fixed(fixedPath);
  if (auto w = writeFileFresh(path, text, 0600); !w) return {NftLoad::WriteFailed, w.error(), ""};
  auto r = runArgs({"nft", "-f", path});
  ::unlink(path.c_str());
  if (!r) return {NftLoad::LoadFailed, r.error(), ""};
  if (!r->ok()) return {NftLoad::LoadFailed, r->status().error(), r->combined()};
  return {};
}

Status TransparentProxy::enableNft(const GroupSelection& sel, const firewall::Ports& ports) {
  auto lan = lanInterfaces(true);
  NftLoad load = loadNftFile(firewall::kRuleFile4, buildNftIPv4Rules(sel, ports, lan));
  if (load.stage == NftLoad::WriteFailed) return fail(errorf("写入 nft 规则文件失败: %w", load.error));
  if (load.stage == NftLoad::LoadFailed) {
    KLOG("[NFT] 加载规则失败: %v\n%s", load.error, load.output);
    return fail(errorf("加载 nft 规则失败: %w", load.error));
  }
  if (auto st6 = enableNftIPv6(sel, ports, lan); !st6) {
    KLOG("[NFT] IPv6 透明代理规则加载失败，保留 IPv4: %v", st6.error());
    runShell({strf("nft delete table ip6 %s 2>/dev/null", firewall::kTable6)});
  } else {
    KLOG("[NFT] IPv6 TCP/UDP/DNS 透明代理规则已加载");
  }
  return {};
}

Status TransparentProxy::enableNftIPv6(const GroupSelection& sel, const firewall::Ports& ports,
                                       const std::vector<std::string>& lan) {
  NftLoad load = loadNftFile(firewall::kRuleFile6, buildNftIPv6Rules(sel, ports, lan));
  if (load.stage == NftLoad::WriteFailed) return fail(errorf("写入 IPv6 nft 规则文件失败: %w", load.error));
  if (load.stage == NftLoad::LoadFailed) {
    return fail(errorf("加载 IPv6 nft 规则失败: %w (%s)", load.error, std::string(trimSpace(load.output))));
  }
  return {};
}

}  // namespace korb
