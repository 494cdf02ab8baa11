#include "mihomo/proxy_list.h"

#include "base/strf.h"
#include "base/strings.h"
#include "core/links/link_form.h"
#include "core/links/link_inspect.h"
#include "core/policy/chain_proxy.h"
#include "core/system/logger.h"

namespace korb::mihomo {

MihomoProxyList::MihomoProxyList(const std::vector<ProxyNode>& nodes, const NodePlaces& used, ProxyNames& names)
    : nodes_(nodes), ordered_(orderedPlacesWithChain(nodes, used)), firstByID_(nodes, ordered_) {
  kept_.assign(ordered_.size(), false);
  std::vector<bool> inOrder(nodes.size());
  for (size_t i = 0; i < ordered_.size(); ++i) {
    const ProxyNode& node = nodes[ordered_[i]];
    inOrder[ordered_[i]] = true;
    const LinkForm form = readLinkForm(trimSpace(node.link));
    domains_.add(serverDomainOf(form));
    // A node without a tag has no name the file could give it.
    if (node.outboundTag.empty()) continue;
    if (names.has(node.outboundTag)) {
      KLOG("[Mihomo] 节点 %s (%s) 与其他节点标签重复，已跳过", node.name, node.outboundTag);
      continue;
    }
    if (!parseLinkToProxy(node, form)) {
      names.refused(node.outboundTag, "链接无法解析");
      continue;
    }
    // Hops come first, so an entry missing here is one the file will never
    // hold (no usable link, or a stored chain that loops).
    if (const std::string* hop = hopOf(node); hop && !names.has(*hop)) {
      std::string reason = strf("前置节点 %s 不可用", *hop);
      KLOG("[Mihomo] 节点 %s (%s) 无法使用: %s", node.name, node.outboundTag, reason);
      names.withdrawn(node.outboundTag, std::move(reason));
      continue;
    }
    names.written(node.outboundTag);
    kept_[i] = true;
    ++count_;
  }
  // A node whose ID another node repeats is not in the chain order, but its
  // server is still one of the nodes' servers.
  for (uint32_t p : used) {
    if (!inOrder[p]) domains_.add(extractServerDomain(nodes[p].link));
  }
  domains_.finish();
}

const std::string* MihomoProxyList::hopOf(const ProxyNode& node) const {
  if (node.chainProxyId == 0) return nullptr;
  auto place = firstByID_.first(node.chainProxyId);
  if (!place || !nodes_[*place].enabled || nodes_[*place].outboundTag.empty()) return nullptr;
  return &nodes_[*place].outboundTag;
}

void MihomoProxyList::forEachEntry(const std::function<void(const ProxyEntry&)>& f) const {
  // The first pass logged whatever the links had to say.
  const LogSilence quiet;
  for (size_t i = 0; i < ordered_.size(); ++i) {
    if (!kept_[i]) continue;
    const ProxyNode& node = nodes_[ordered_[i]];
    auto entry = parseLinkToProxy(node, readLinkForm(trimSpace(node.link)));
    if (!entry) continue;  // read the same way as in the first pass, so never
    if (const std::string* hop = hopOf(node)) (*entry)["dialer-proxy"] = *hop;
    f(*entry);
  }
}

}  // namespace korb::mihomo
