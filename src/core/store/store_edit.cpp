/*
 * Changes the document's records and settings and notes for each step how to reverse it. The
 * methods per record kind hand over to the templates add, update and remove. Edits of single
 * records in place call keepRecord first, and whole fields are reached through field(). Whichever
 * way is taken, a running save is told and the old value kept before the new one is written, since
 * afterwards neither could see it. rollback() replays the noted steps backwards; with the journal
 * off nothing is noted and only changed_ is set.
 */
#include "core/store/store_edit.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "base/time_text.h"
#include "core/policy/builtin_policies.h"
#include "core/policy/chain_proxy.h"
#include "core/store/record_kinds.h"
#include "core/store/store_save.h"

namespace korb {

using namespace recordkinds;

void StoreEdit::beforeReshape(const void* field) {
  // save_ is null when no save is streaming the document, and then there is nobody to tell.
  if (save_) save_->beforeReshape(field);
}

void StoreEdit::beforeRemoval(const void* list, size_t index) {
  if (save_) save_->beforeRemoval(list, index);
}

// Fields are told apart by their address inside d_, which stays the same for the life of the edit.
bool StoreEdit::wasKept(const void* f) const { return std::find(kept_.begin(), kept_.end(), f) != kept_.end(); }

// The order matters because the undo steps address records by index: each must find the lists just
// as its own operation left them. changed_ and touchedNodes_ stay set.
void StoreEdit::rollback() {
  for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) (*it)(d_);
  undo_.clear();
  // Cleared together with undo_: the steps that would restore these fields are gone, so a later
  // field() call has to remember them afresh.
  kept_.clear();
}

// Call this before writing to the record, as it copies the value found at that moment. The index
// holds for the undo only because later insertions and removals are reversed first.
template <class T>
void StoreEdit::keepRecord(NullableList<T> StoreData::*list, size_t index) {
  noteList(list);
  if (save_) save_->beforeChange(d_.*list, index);
  // Leaves before the closure below is built, because building it copies the record even when
  // remember() would drop it.
  if (!journal_) {
    changed_ = true;
    return;
  }
  remember([list, index, old = (d_.*list)[index]](StoreData& d) mutable { (d.*list)[index] = std::move(old); });
}

template <class T>
int32_t StoreEdit::add(const RecordList<T>& kind, T record) {
  noteList(kind.list);
  // Undone latest first, so the record added here is the last one then.
  remember([list = kind.list, counter = kind.nextId, before = d_.*kind.nextId](StoreData& d) {
    (d.*list).pop_back();
    // Puts back the counter value read before kind.add ran, so the taken-back addition leaves no
    // trace in the next ID either.
    d.*counter = before;
  });
  return kind.add(d_, std::move(record), clock_);
}

// Changes the first record with the ID; false means there is none and nothing was touched. The
// edit counts as changed once the record is found, even if the callback alters nothing.
template <class T>
bool StoreEdit::update(const RecordList<T>& kind, int32_t id, const std::function<void(T&)>& change) {
  NullableList<T>& records = d_.*kind.list;
  auto it = std::find_if(records.begin(), records.end(), [id](const T& r) { return r.id == id; });
  if (it == records.end()) return false;
  keepRecord(kind.list, static_cast<size_t>(it - records.begin()));
  change(*it);
  if (kind.afterChange) kind.afterChange(*it, clock_);
  return true;
}

template <class T>
bool StoreEdit::remove(const RecordList<T>& kind, int32_t id) {
  NullableList<T>& records = d_.*kind.list;
  auto it = std::find_if(records.begin(), records.end(), [id](const T& r) { return r.id == id; });
  if (it == records.end()) return false;
  const size_t index = static_cast<size_t>(it - records.begin());
  noteList(kind.list);
  // Has to come before the std::move below, while the record is still intact in the list.
  beforeRemoval(&records, index);
  if (journal_) {
    // The record is moved, not copied, into the journal, since the list drops it right after.
    remember([list = kind.list, index, old = std::move(*it)](StoreData& d) mutable {
      NullableList<T>& r = d.*list;
      r.insert(r.begin() + static_cast<std::ptrdiff_t>(index), std::move(old));
    });
  } else {
    changed_ = true;
  }
  records.erase(it);
  return true;
}

// ---- proxy nodes -------------------------------------------------------------

int32_t StoreEdit::AddNode(ProxyNode node) { return add(kNodes, std::move(node)); }

AddedNode StoreEdit::AddNodeDefaultIfFirst(ProxyNode node) {
  // Read before the addition, after which the list is never empty.
  const bool first = d_.nodes.empty();
  AddedNode out{add(kNodes, std::move(node)), first};
  if (!first) return out;
  ProxyNode& added = d_.nodes.back();
  added.isDefault = true;  // taken back with the addition itself
  // A disabled default node is no default for anyone, so groups stay unbound.
  if (!added.enabled || added.outboundTag.empty()) return out;
  const std::string tag = added.outboundTag;
  for (size_t i = 0; i < d_.groups.size(); ++i) {
    // A group that already names an exit keeps it.
    if (!d_.groups[i].outboundTag.empty()) continue;
    keepRecord(&StoreData::groups, i);
    d_.groups[i].outboundTag = tag;
  }
  return out;
}

bool StoreEdit::UpdateNode(int32_t id, const std::function<void(ProxyNode&)>& change) {
  return update(kNodes, id, change);
}

// The references are cleared after the removal, so their undo indexes are those of the shortened
// list. Deleting index 2 moves a node from index 5 to 4; rollback restores its chain target at 4,
// then reinserts the deleted node at 2, which moves it back to 5.
bool StoreEdit::DeleteNode(int32_t id) {
  if (!remove(kNodes, id)) return false;
  ClearChainProxyRefs(id);
  return true;
}

bool StoreEdit::SetDefaultNode(int32_t id) {
  // Checked first, so that an unknown ID does not strip the present default node of its flag.
  if (!findByID<ProxyNode>(d_.nodes, id)) return false;
  // Every node with the ID is the default node; there is normally one.
  for (size_t i = 0; i < d_.nodes.size(); ++i) {
    const bool isDefault = d_.nodes[i].id == id;
    // Only nodes whose flag flips are journaled: moving the default from node 3 to node 7 keeps
    // two records, and choosing the present default again changes nothing.
    if (d_.nodes[i].isDefault == isDefault) continue;
    keepRecord(&StoreData::nodes, i);
    d_.nodes[i].isDefault = isDefault;
  }
  return true;
}

Status StoreEdit::SetNodeChainProxy(int32_t nodeId, int32_t chainProxyId) {
  if (auto st = validateChainProxy(d_.nodes, nodeId, chainProxyId); !st) return st;
  // The template argument is spelled out because T cannot be deduced from a lambda passed for a
  // std::function parameter.
  if (!update<ProxyNode>(kNodes, nodeId, [&](ProxyNode& n) { n.chainProxyId = chainProxyId; })) {
    return fail("节点不存在");
  }
  return {};
}

int StoreEdit::ClearChainProxyRefs(int32_t id) {
  int count = 0;
  for (size_t i = 0; i < d_.nodes.size(); ++i) {
    if (d_.nodes[i].chainProxyId != id) continue;
    keepRecord(&StoreData::nodes, i);
    d_.nodes[i].chainProxyId = 0;
    ++count;
  }
  return count;
}

namespace {

// Year and month in local time, zero-padded: March 2025 gives "2025-03".
std::string trafficMonth(const WallTime& t) {
  LocalFields f = localFields(t);
  return fmt::format("{:04}-{:02}", f.year, f.month);
}

}  // namespace

// The map's keys are views into the sample's tags, so the sample must stay unchanged until the
// loop over the nodes ends.
void StoreEdit::AccumulateNodeTraffic(const std::vector<NodeTraffic>& sample) {
  const std::string month = trafficMonth(clock_.now());
  // Only the entries that moved: an idle node changes nothing, and a
  // sample of thousands of idle nodes needs no index of them. A repeated
  // tag: the later entry counts, also when it is the idle one.
  std::unordered_map<std::string_view, const NodeTraffic*> byTag;
  for (const NodeTraffic& t : sample) {
    if (t.upload != 0 || t.download != 0) {
      // Replaces and does not sum: 100 bytes followed by 40 for one tag count as 40, and 100
      // followed by 0 as nothing.
      byTag[t.tag] = &t;
    } else if (!byTag.empty()) {
      byTag.erase(t.tag);
    }
  }
  if (byTag.empty()) return;

  for (size_t i = 0; i < d_.nodes.size(); ++i) {
    auto it = byTag.find(d_.nodes[i].outboundTag);
    if (it == byTag.end()) continue;
    const NodeTraffic& t = *it->second;
    keepRecord(&StoreData::nodes, i);
    ProxyNode& n = d_.nodes[i];
    // The totals are left out of the restart. With 900 bytes stored for March, a first 50 in April
    // make the month counter 50 and raise the total by 50. A node without traffic keeps its old
    // month and counters.
    if (n.trafficMonth != month) {
      n.monthUpload = 0;
      n.monthDownload = 0;
      n.trafficMonth = month;
    }
    n.monthUpload += t.upload;
    n.totalUpload += t.upload;
    n.monthDownload += t.download;
    n.totalDownload += t.download;
  }
}

// ---- device groups -----------------------------------------------------------

int32_t StoreEdit::AddGroup(DeviceGroup group) { return add(kGroups, std::move(group)); }

bool StoreEdit::UpdateGroup(int32_t id, const std::function<void(DeviceGroup&)>& change) {
  return update(kGroups, id, change);
}

bool StoreEdit::DeleteGroup(int32_t id) { return remove(kGroups, id); }

// A disabled group is a group too and prevents the addition.
void StoreEdit::EnsureDefaultGroup(int32_t policyId) {
  if (!d_.groups.empty()) return;
  DeviceGroup g;
  g.name = "所有设备";
  g.policyId = policyId;
  g.enabled = true;
  g.allDevices = true;
  add(kGroups, std::move(g));
}

namespace {

Error groupOrderChanged() { return Error(kGroupOrderChangedText).withDetail(GroupOrderChanged{}); }

}  // namespace

// Equal sizes plus finding each ID once prove a permutation: for groups 1, 2, 3 the order 1, 2, 2
// fails at the second 2. The new list is built aside, so a refusal halfway leaves the document as
// it was.
Result<bool> StoreEdit::ReorderGroups(const std::vector<int32_t>& ids) {
  NullableList<DeviceGroup>& groups = d_.groups;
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
    // groups still has the old order here, so one differing position is enough to tell a real
    // reorder.
    if (groups[pos].id != ids[pos]) changed = true;
  }
  if (!changed) return false;
  // Reached only for a valid and different order; the running save hears of it before the swap.
  beforeReshape(&groups);
  // The old order moves into the journal: the list is not copied twice.
  std::swap(groups, ordered);
  // After the swap, ordered holds the former list.
  remember([old = std::move(ordered)](StoreData& d) mutable { d.groups = std::move(old); });
  return true;
}

// ---- node groups, sources, servers, custom policies --------------------------

int32_t StoreEdit::AddNodeGroup(NodeGroup group) { return add(kNodeGroups, std::move(group)); }
bool StoreEdit::UpdateNodeGroup(int32_t id, const std::function<void(NodeGroup&)>& change) {
  return update(kNodeGroups, id, change);
}
bool StoreEdit::DeleteNodeGroup(int32_t id) { return remove(kNodeGroups, id); }

int32_t StoreEdit::AddSubSource(SubSource source) { return add(kSubSources, std::move(source)); }
bool StoreEdit::UpdateSubSource(int32_t id, const std::function<void(SubSource&)>& change) {
  return update(kSubSources, id, change);
}
bool StoreEdit::DeleteSubSource(int32_t id) { return remove(kSubSources, id); }

int32_t StoreEdit::AddSelfHostedServer(SelfHostedServer server) { return add(kServers, std::move(server)); }
bool StoreEdit::UpdateSelfHostedServer(int32_t id, const std::function<void(SelfHostedServer&)>& change) {
  return update(kServers, id, change);
}
bool StoreEdit::DeleteSelfHostedServer(int32_t id) { return remove(kServers, id); }

int32_t StoreEdit::AddCustomPolicy(CustomPolicy policy) { return add(kCustomPolicies, std::move(policy)); }
bool StoreEdit::UpdateCustomPolicy(int32_t id, const std::function<void(CustomPolicy&)>& change) {
  return update(kCustomPolicies, id, change);
}
bool StoreEdit::DeleteCustomPolicy(int32_t id) { return remove(kCustomPolicies, id); }

// ---- policy choice and settings ----------------------------------------------

void StoreEdit::SetActivePolicyID(int32_t id) { field(&StoreData::activePolicyId) = id; }
// Assigning through field() counts as a change even when the value is the same.
void StoreEdit::SetUseCustomPolicy(bool use) { field(&StoreData::useCustomPolicy) = use; }
void StoreEdit::SetActiveCustomPolicyID(int32_t id) { field(&StoreData::activeCustomPolicyId) = id; }

void StoreEdit::SetPlatformPolicies(const std::vector<Policy>& /*policies*/) {
  NullableList<Policy>& platform = field(&StoreData::platformPolicies);
  std::map<int32_t, Policy>& cached = field(&StoreData::cachedPolicies);
  platform = BuiltInPolicies();
  // Overwrites cached entries with the same IDs and leaves the others in place.
  for (const Policy& p : platform) cached[p.id] = p;
  int32_t& active = field(&StoreData::activePolicyId);
  if (active < 1 || active > kBuiltInPolicyCount) active = 1;
  for (size_t i = 0; i < d_.groups.size(); ++i) {
    // Only IDs above the built-in range are moved to 1; a group with 0 or less keeps its value.
    if (d_.groups[i].policyId <= kBuiltInPolicyCount) continue;
    keepRecord(&StoreData::groups, i);
    d_.groups[i].policyId = 1;
  }
}

void StoreEdit::SetCachedPolicy(const std::optional<Policy>& policy) {
  if (!policy || policy->id <= 0) return;
  // Adds the policy or replaces the one cached under its ID. The first call in a journaled edit
  // copies the whole map for the undo, later ones do not.
  field(&StoreData::cachedPolicies)[policy->id] = *policy;
}

void StoreEdit::SetMobileAccess(const MobileAccess& access) { field(&StoreData::mobileAccess) = access; }
void StoreEdit::SetHttpProxy(const HttpProxy& proxy) { field(&StoreData::httpProxy) = proxy; }

}  // namespace korb
