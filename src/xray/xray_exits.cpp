#include "xray/xray_exits.h"

#include <algorithm>

#include "base/strf.h"
#include "core/system/logger.h"

namespace korb {

std::string xrayEngineTag(std::string_view storedTag) {
  std::string out;
  out.reserve(storedTag.size() + 2);
  out.push_back('[');
  for (char c : storedTag) {
    if (c == '\\' || c == ']') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back(']');
  return out;
}

void XrayNodeOutbounds::written(const std::string& storedTag) {
  refused_.erase(storedTag);
  written_.insert(storedTag);
}

void XrayNodeOutbounds::refused(const std::string& storedTag, std::string reason) {
  if (written_.contains(storedTag)) return;
  refused_.emplace(storedTag, std::move(reason));
}

void XrayNodeOutbounds::withdrawn(const std::string& storedTag, std::string reason) {
  written_.erase(storedTag);
  refused_.insert_or_assign(storedTag, std::move(reason));
}

std::optional<std::string> XrayNodeOutbounds::engineTag(const std::string& storedTag) const {
  if (!has(storedTag)) return std::nullopt;
  return xrayEngineTag(storedTag);
}

std::optional<std::string> XrayNodeOutbounds::ruleTag(const std::string& exitTag) const {
  if (exitTag == "direct" || exitTag == "block") return exitTag;
  return engineTag(exitTag);
}

std::string XrayNodeOutbounds::whyMissing(const std::string& storedTag) const {
  auto it = refused_.find(storedTag);
  return it == refused_.end() ? "没有启用的节点使用此标签" : it->second;
}

void LostExits::note(const std::string& what, const std::string& tag, const std::string& reason,
                     const std::string& replacement) {
  std::string entry = strf("%s %s 不可用（%s），改用 %s", what, tag, reason, replacement);
  if (std::find(entries_.begin(), entries_.end(), entry) != entries_.end()) return;
  KLOG("[Xray] %s", entry);
  entries_.push_back(std::move(entry));
}

std::string lostExitsText(const std::vector<std::string>& entries) {
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) out += (i == 0 ? "出口不可用: " : "；") + entries[i];
  return out;
}

DefaultExit chooseDefaultExit(const std::vector<ProxyNode>& used, const XrayNodeOutbounds& outbounds, LostExits& lost) {
  const ProxyNode* wanted = nullptr;
  for (const auto& n : used) {
    if (n.enabled && n.isDefault && !n.outboundTag.empty()) {
      wanted = &n;
      break;
    }
  }
  for (const auto& n : used) {
    if (wanted) break;
    if (n.enabled && !n.outboundTag.empty()) wanted = &n;
  }
  if (wanted && outbounds.has(wanted->outboundTag)) {
    return {{"outboundTag", xrayEngineTag(wanted->outboundTag)}, wanted->outboundTag};
  }

  DefaultExit exit{{"outboundTag", "block"}, kBlockShown};
  for (const auto& n : used) {
    if (n.enabled && !n.outboundTag.empty() && outbounds.has(n.outboundTag)) {
      exit = {{"outboundTag", xrayEngineTag(n.outboundTag)}, n.outboundTag};
      break;
    }
  }
  if (wanted) {
    lost.note("默认出口", wanted->outboundTag, outbounds.whyMissing(wanted->outboundTag), exit.shown);
  } else {
    KLOG("[Xray] 没有可用的代理节点，需要代理的流量将被阻断");
  }
  return exit;
}

}  // namespace korb
