/*
 * Translates stored node tags into the names the engine file uses and picks the default exit from
 * nodes whose outbound was written. Both lookups go through the set of written outbounds, so a tag
 * without one yields no name, and the default exit ends at "block" when no node is left.
 */
#include "xray/xray_exits.h"

#include <algorithm>

#include "base/strf.h"
#include "core/system/logger.h"

namespace korb {

std::string xrayEngineTag(std::string_view storedTag) {
  std::string out;
  out.reserve(storedTag.size() + 2);
  out.push_back('[');
  // The tag a]b becomes [a\]b]. An unescaped closing bracket thus occurs only at the very end,
  // which keeps [proxy-1] from matching the start of [proxy-10].
  for (char c : storedTag) {
    if (c == '\\' || c == ']') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back(']');
  return out;
}

std::optional<std::string> XrayNodeOutbounds::engineTag(const std::string& storedTag) const {
  if (!has(storedTag)) return std::nullopt;
  return xrayEngineTag(storedTag);
}

std::optional<std::string> XrayNodeOutbounds::ruleTag(const std::string& exitTag) const {
  if (exitTag == "direct" || exitTag == "block") return exitTag;
  return engineTag(exitTag);
}

DefaultExit chooseDefaultExit(const std::vector<ProxyNode>& used, const XrayNodeOutbounds& outbounds, LostExits& lost) {
  return chooseDefaultExit(used, allNodePlaces(used), outbounds, lost);
}

DefaultExit chooseDefaultExit(const std::vector<ProxyNode>& nodes, const NodePlaces& used,
                              const XrayNodeOutbounds& outbounds, LostExits& lost) {
  // Chosen without asking whether its outbound exists, so that a loss can be reported: if default
  // A was not written and B was, B is returned and A is noted as lost.
  const ProxyNode* wanted = nullptr;
  for (uint32_t p : used) {
    const ProxyNode& n = nodes[p];
    if (n.enabled && n.isDefault && !n.outboundTag.empty()) {
      wanted = &n;
      break;
    }
  }
  for (uint32_t p : used) {
    const ProxyNode& n = nodes[p];
    if (wanted) break;
    if (n.enabled && !n.outboundTag.empty()) wanted = &n;
  }
  if (wanted && outbounds.has(wanted->outboundTag)) {
    return {{"outboundTag", xrayEngineTag(wanted->outboundTag)}, wanted->outboundTag};
  }

  DefaultExit exit{{"outboundTag", "block"}, kBlockShown};
  for (uint32_t p : used) {
    const ProxyNode& n = nodes[p];
    if (n.enabled && !n.outboundTag.empty() && outbounds.has(n.outboundTag)) {
      exit = {{"outboundTag", xrayEngineTag(n.outboundTag)}, n.outboundTag};
      break;
    }
  }
  // With no wanted node there was no enabled, tagged one, so the search above found nothing either
  // and exit is still "block".
  if (wanted) {
    lost.note("默认出口", wanted->outboundTag, outbounds.whyMissing(wanted->outboundTag), exit.shown);
  } else {
    KLOG("[Xray] 没有可用的代理节点，需要代理的流量将被阻断");
  }
  return exit;
}

}  // namespace korb
