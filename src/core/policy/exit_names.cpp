/*
 * Keeps, for each node tag, whether it got an entry in a build or why it did not, and collects the
 * exits that had to be replaced. A tag's state goes through setWritten, into a flag at its index
 * position or, for a tag outside the index, into a set of texts. Refusal reasons sit in a map of
 * their own, from which written removes the tag.
 */
#include "core/policy/exit_names.h"

#include <algorithm>

#include "base/strf.h"
#include "core/system/logger.h"

namespace korb {

NodeExitNames::NodeExitNames(const std::vector<ProxyNode>& nodes, const NodePlaces& places)
    : index_(std::in_place, nodes, places), indexedWritten_(places.size(), 0) {}

void NodeExitNames::setWritten(const std::string& storedTag, bool on) {
  bool changed = false;
  if (auto first = index_ ? index_->first(storedTag) : std::nullopt) {
    changed = (indexedWritten_[*first] != 0) != on;
    indexedWritten_[*first] = on ? 1 : 0;
  } else {
    changed = on ? otherWritten_.insert(storedTag).second : otherWritten_.erase(storedTag) > 0;
  }
  // Only a real change counts, so writtenCount_ stays the number of distinct tags with an entry:
  // writing one tag twice and withdrawing it once gives 0, not 1.
  if (!changed) return;
  if (on) {
    ++writtenCount_;
  } else {
    --writtenCount_;
  }
}

bool NodeExitNames::has(const std::string& storedTag) const {
  if (index_) {
    if (auto first = index_->first(storedTag)) return indexedWritten_[*first] != 0;
  }
  return otherWritten_.contains(storedTag);
}

void NodeExitNames::written(const std::string& storedTag) {
  refused_.erase(storedTag);
  setWritten(storedTag, true);
}

void NodeExitNames::refused(const std::string& storedTag, std::string reason) {
  if (has(storedTag)) return;
  // emplace keeps a reason already there, so of two refused nodes with one tag the first is
  // reported; withdrawn overwrites it.
  refused_.emplace(storedTag, std::move(reason));
}

void NodeExitNames::withdrawn(const std::string& storedTag, std::string reason) {
  setWritten(storedTag, false);
  refused_.insert_or_assign(storedTag, std::move(reason));
}

std::string NodeExitNames::whyMissing(const std::string& storedTag) const {
  auto it = refused_.find(storedTag);
  return it == refused_.end() ? "没有启用的节点使用此标签" : it->second;
}

LostExits LostExits::heldBack() {
  LostExits held("");
  held.holding_ = true;
  return held;
}

void LostExits::passOn(LostExits& to) const {
  for (const auto& n : held_) to.note(n.what, n.tag, n.reason, n.replacement);
}

void LostExits::note(const std::string& what, const std::string& tag, const std::string& reason,
                     const std::string& replacement) {
  if (holding_) {
    held_.push_back({what, tag, reason, replacement});
    return;
  }
  std::string entry = strf("%s %s 不可用（%s），改用 %s", what, tag, reason, replacement);
  // Compared as whole text, so the same exit lost for another reason is a second entry.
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
