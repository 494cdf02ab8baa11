#include "subscriptions/subscription_expand.h"

namespace korb {

Result<ExpandedOutbounds> expandSubscriptionSourceOutbounds(std::vector<ProxyNode> nodes,
                                                            std::vector<DeviceGroup> groups,
                                                            std::vector<NodeGroup> nodeGroups,
                                                            const std::vector<SubSource>& sources) {
  for (const auto& g : groups) {
    if (g.subSourceId == 0) continue;
    const SubSource* source = nullptr;
    for (const auto& s : sources) {
      if (s.id == g.subSourceId) source = &s;
    }
    if (!source) return fail(strf("设备组「%s」引用的订阅链接不存在", g.name));
    // Turning a source's checked nodes into runtime outbounds comes with the
    // subscription code. Until then no node of it counts as usable: the group
    // fails loudly instead of falling through to another exit.
    return fail(strf("订阅链接「%s」当前没有检测可用的节点", source->name));
  }
  return ExpandedOutbounds{std::move(nodes), std::move(groups), std::move(nodeGroups)};
}

}  // namespace korb
