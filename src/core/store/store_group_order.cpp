// The device groups' priority order: the one store operation of the web API
// that writes data.json itself, so a new order is never half made or seen
// unsaved by another request.
#include <unordered_map>

#include "core/store/store.h"

namespace korb {

namespace {

Error groupOrderChanged() { return Error(kGroupOrderChangedText).withDetail(GroupOrderChanged{}); }

}  // namespace

Result<bool> Store::ReorderGroups(const std::vector<int32_t>& ids) {
  std::lock_guard save(saveMu_);
  Snapshot snap;
  NullableList<DeviceGroup> previous;
  uint64_t changedAt = 0;
  {
    Lock lk(*this, true);
    auto reordered = reorderLocked(ids, previous);
    if (!reordered || !*reordered) return reordered;
    snap = encodeLocked(true);
    // The generation this write lock leaves behind when it is let go.
    changedAt = generation_ + 1;
  }
  if (auto saved = writeSnapshot(std::move(snap)); !saved) {
    Lock lk(*this, true);
    // Undone only when nothing changed the store since: a later change holds
    // this order as well, and its own save answers for it.
    if (generation_ == changedAt) std::swap(data_.groups, previous);
    return fail(saved.error());
  }
  return true;
}

Result<bool> Store::reorderLocked(const std::vector<int32_t>& ids, NullableList<DeviceGroup>& previous) {
  NullableList<DeviceGroup>& groups = data_.groups;
  if (ids.size() != groups.size()) return fail(groupOrderChanged());
  std::unordered_map<int32_t, size_t> index;
  index.reserve(groups.size());
  for (size_t i = 0; i < groups.size(); ++i) index[groups[i].id] = i;

  NullableList<DeviceGroup> ordered;
  ordered.markSet();
  ordered.reserve(groups.size());
  bool changed = false;
  for (size_t pos = 0; pos < ids.size(); ++pos) {
    auto it = index.find(ids[pos]);
    // An ID no group has, or one given twice (taken out of the index below).
    if (it == index.end()) return fail(groupOrderChanged());
    ordered.push_back(groups[it->second]);
    index.erase(it);
    if (groups[pos].id != ids[pos]) changed = true;
  }
  if (!changed) return false;

  std::swap(groups, ordered);
  previous = std::move(ordered);
  return true;
}

}  // namespace korb
