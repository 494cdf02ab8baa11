#include "core/policy/exit_names.h"

#include <algorithm>

#include "base/strf.h"
#include "core/system/logger.h"

namespace korb {

void NodeExitNames::written(const std::string& storedTag) {
  refused_.erase(storedTag);
  written_.insert(storedTag);
}

void NodeExitNames::refused(const std::string& storedTag, std::string reason) {
  if (written_.contains(storedTag)) return;
  refused_.emplace(storedTag, std::move(reason));
}

void NodeExitNames::withdrawn(const std::string& storedTag, std::string reason) {
  written_.erase(storedTag);
  refused_.insert_or_assign(storedTag, std::move(reason));
}

std::string NodeExitNames::whyMissing(const std::string& storedTag) const {
  auto it = refused_.find(storedTag);
  return it == refused_.end() ? "没有启用的节点使用此标签" : it->second;
}

void LostExits::note(const std::string& what, const std::string& tag, const std::string& reason,
                     const std::string& replacement) {
  std::string entry = strf("%s %s 不可用（%s），改用 %s", what, tag, reason, replacement);
  if (std::find(entries_.begin(), entries_.end(), entry) != entries_.end()) return;
  KLOG("%s %s", logTag_, entry);
  entries_.push_back(std::move(entry));
}

std::string lostExitsText(const std::vector<std::string>& entries) {
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) out += (i == 0 ? "出口不可用: " : "；") + entries[i];
  return out;
}

}  // namespace korb
