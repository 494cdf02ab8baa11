#include "mihomo/proxy_list.h"

#include "base/strf.h"
#include "base/strings.h"
#include "core/links/link_form.h"
#include "core/links/link_inspect.h"
#include "core/policy/chain_proxy.h"
#include "core/system/logger.h"
#include "mihomo/proxy_check.h"

namespace korb::mihomo {

MihomoProxyList::MihomoProxyList(const std::vector<ProxyNode>& nodes, const NodePlaces& used, ProxyNames& names,
                                 size_t heldBudget, const LeftOutNodes* leftOut)
    : nodes_(nodes), ordered_(orderedPlacesWithChain(nodes, used)), firstByID_(nodes, ordered_), texts_(heldBudget) {
  flags_.assign(ordered_.size(), 0);
  std::vector<bool> inOrder(nodes.size());
  domains_.reserve(used.size());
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
    if (const std::string* refusal = leftOut ? leftOut->refusal(node.outboundTag) : nullptr) {
      names.refused(node.outboundTag, *refusal);
      continue;
    }
    auto entry = usableProxy(node, form);
    if (!entry) {
      names.refused(node.outboundTag, entry.error().message());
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
    // Only a pin sets "fingerprint".
    flags_[i] = kKept | (entry->contains("fingerprint") ? kPinned : 0);
    ++count_;
    if (const std::string* hop = hopOf(node)) (*entry)["dialer-proxy"] = *hop;
    std::string item;
    writeYAMLListItem(item, *entry, 1);
    texts_.add(item);
  }
  texts_.finish();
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

std::optional<ProxyEntry> MihomoProxyList::rebuild(size_t i) const {
  // The link reads as in the first pass, which logged whatever it had to
  // say; only a link that had a pin needs it read again.
  const LogSilence quiet;
  const ProxyNode& node = nodes_[ordered_[i]];
  const LinkForm form = readLinkForm(trimSpace(node.link));
  auto entry = flags_[i] & kPinned ? parseLinkToProxy(node, form) : parseLinkToProxyUnpinned(node, form);
  if (!entry || !fitProxyEntry(*entry, node)) return std::nullopt;
  if (const std::string* hop = hopOf(node)) (*entry)["dialer-proxy"] = *hop;
  return entry;
}

void MihomoProxyList::writeEntries(YamlStream& out) const {
  CompressedTexts::Reader kept(texts_);
  size_t readSoFar = 0;
  std::string text;
  for (size_t i = 0; i < ordered_.size(); ++i) {
    if (!(flags_[i] & kKept)) continue;
    // A text that will not read back (which cannot happen to a kept one)
    // leaves its entry, and the ones after it, to be built again.
    if (readSoFar++ < texts_.count() && kept.next(text)) {
      out.text += text;
    } else if (auto entry = rebuild(i)) {
      writeYAMLListItem(out.text, *entry, 1);
    }
    out.drainIfFull();
  }
}

NodePlaces MihomoProxyList::entryPlaces() const {
  NodePlaces out;
  out.reserve(count_);
  for (size_t i = 0; i < ordered_.size(); ++i) {
    if (flags_[i] & kKept) out.push_back(ordered_[i]);
  }
  return out;
}

void MihomoProxyList::forEachEntry(const std::function<void(const ProxyEntry&)>& f) const {
  for (size_t i = 0; i < ordered_.size(); ++i) {
    if (!(flags_[i] & kKept)) continue;
    if (auto entry = rebuild(i)) f(*entry);
  }
}

}  // namespace korb::mihomo
