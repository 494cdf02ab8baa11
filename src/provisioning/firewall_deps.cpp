// The firewall tools transparent proxying needs: nft (with the tproxy
// kernel module) or iptables, installing nftables when neither is there.
#include <optional>
#include <string>

#include "base/command.h"
#include "base/files.h"
#include "core/system/logger.h"
#include "provisioning/packages.h"
#include "provisioning/provisioning_service.h"

namespace korb {
namespace {

constexpr auto kLsmodTimeout = std::chrono::seconds(10);
constexpr const char* kNoFirewallTool = "nftables 和 iptables 均不可用，透明代理无法工作";

std::optional<std::string> findNft(const Env& env) {
  if (auto p = env.commands().lookPath("nft")) return p;
  // The fixed places cover a PATH without the sbin directories. The path returned is the plain
  // one, without the mapping env.fixed applies for the check.
  for (const char* p : {"/usr/sbin/nft", "/usr/bin/nft", "/sbin/nft"}) {
    if (fileExists(env.fixed(p))) return std::string(p);
  }
  return std::nullopt;
}

// Best effort: it returns nothing, and a failed install is only logged, since the kernel may have
// the module built in.
void ensureTproxyModule(const Env& env, const CallContext& ctx) {
  Command cmd;
  cmd.argv = {"lsmod"};
  cmd.timeout = kLsmodTimeout;
  cmd.cancel = ctx.cancel;
  auto res = env.commands().run(cmd);
  if (!res || !res->ok()) return;  // no lsmod: the kernel may have it built in
  if (res->out.find("nft_tproxy") != std::string::npos) {
    KLOG("[依赖] kmod-nft-tproxy ✓ (已加载)");
    return;
  }
  KLOG("[依赖] kmod-nft-tproxy 未检测到，尝试安装...");
  if (auto st = installPackage(env, "kmod-nft-tproxy", ctx); !st) {
    KLOG("[依赖] kmod-nft-tproxy 安装失败，继续运行（内核可能已内置）");
  }
}

}  // namespace

Status ensureFirewallDeps(const Env& env, const CallContext& ctx) {
  // Looked up first because it decides whether a missing nft is worth an install.
  bool iptables = env.commands().lookPath("iptables").has_value();
  if (iptables) KLOG("[依赖] iptables ✓");
  if (auto nft = findNft(env)) {
    KLOG("[依赖] nftables ✓ (%s)", *nft);
  } else if (iptables) {
    KLOG("[依赖] nftables ✗（iptables 可用，跳过安装）");
    // Returns before the module check, which matters to nft alone.
    return {};
  } else {
    KLOG("[依赖] nftables ✗ 未找到，尝试安装...");
    if (auto st = installPackage(env, "nftables", ctx); !st) {
      // A package manager can report failure though nft is there, so nft is looked up once more
      // before giving up.
      auto found = env.commands().lookPath("nft");
      if (!found) {
        KLOG("[依赖] nftables 安装失败: %v", st.error());
        return fail(kNoFirewallTool);
      }
      KLOG("[依赖] nftables ✓ 安装后找到 (%s)", *found);
    }
  }
  // Reached when nft was found or its install reported success; the outcome here does not change
  // the result.
  ensureTproxyModule(env, ctx);
  return {};
}

}  // namespace korb
