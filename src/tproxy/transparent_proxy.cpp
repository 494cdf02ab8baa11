#include "tproxy/transparent_proxy.h"

#include "base/command.h"
#include "core/system/logger.h"

namespace korb {

std::string TransparentProxy::detectEngine() {
  CommandRunner& run = env_->commands();
  if (auto nft = run.lookPath("nft")) {
    Command c{{*nft, "list", "tables"}, std::nullopt, std::nullopt, std::chrono::seconds(10)};
    auto r = run.run(c);
    if (r && r->ok()) {
      KLOG("[Proxy] 使用 nftables 引擎 (%s)", *nft);
      return "nft";
    }
    if (run.lookPath("iptables")) KLOG("[Proxy] nft 命令存在但无法执行，回退 iptables");
  }
  if (run.lookPath("iptables")) {
    KLOG("[Proxy] 使用 iptables 引擎");
    return "ipt";
  }
  KLOG("[Proxy] ⚠ 未找到 nft 或 iptables，透明代理将无法工作");
  return "";
}

Status TransparentProxy::Enable(const std::vector<DeviceGroup>&) {
  if (engine_.empty()) return fail("无可用防火墙引擎（需要 nftables 或 iptables）");
  (void)cfg_;
  // Until the rule sets exist nothing is installed; say so instead of
  // pretending the devices are proxied.
  return fail("透明代理规则尚未实现");
}

void TransparentProxy::Disable() {}

bool TransparentProxy::IsEnabled() { return false; }

}  // namespace korb
