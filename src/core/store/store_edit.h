// One change of the store's document, made under the store's write lock: the
// store's operations on records, each remembering what it replaced, so that a
// change whose save failed can be taken back whole (Store::update). Reads
// through data() see the document as the change has left it so far.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <type_traits>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "core/store/record_list.h"
#include "core/store/records.h"
#include "core/system/traffic.h"

namespace korb {

class SaveView;

// The detail of a group reorder's error when the order asked for is not a
// permutation of the stored groups (one was added or removed meanwhile, or
// the page showed an older list).
struct GroupOrderChanged {};
inline constexpr const char* kGroupOrderChangedText = "设备组列表已变更，请刷新后重试";

// What AddNodeDefaultIfFirst did.
struct AddedNode {
  int32_t id = 0;
  bool madeDefault = false;
};

class StoreEdit {
 public:
  StoreEdit(const StoreEdit&) = delete;
  StoreEdit& operator=(const StoreEdit&) = delete;

  const StoreData& data() const { return d_; }

  // ---- proxy nodes ----
  // Gives the node the next ID, "proxy-<id>" as tag when it has none,
  // "untested", type "user", the time of addition and its country.
  int32_t AddNode(ProxyNode node);
  // AddNode; when the store held no node at all, the node also becomes the
  // default node and, when it is enabled, every device group without an exit
  // tag gets its tag: two first nodes added at once never both (or neither)
  // become the default.
  AddedNode AddNodeDefaultIfFirst(ProxyNode node);
  // The country is recomputed after the change.
  bool UpdateNode(int32_t id, const std::function<void(ProxyNode&)>& change);
  // Also clears the chain target of every node that used the deleted one.
  bool DeleteNode(int32_t id);
  bool SetDefaultNode(int32_t id);
  Status SetNodeChainProxy(int32_t nodeId, int32_t chainProxyId);
  int ClearChainProxyRefs(int32_t id);
  // Adds one sample of per-tag byte deltas to the nodes' month and total
  // counters; month counters restart with the first traffic of a new local
  // month.
  void AccumulateNodeTraffic(const std::vector<NodeTraffic>& sample);

  // ---- device groups ----
  int32_t AddGroup(DeviceGroup group);
  bool UpdateGroup(int32_t id, const std::function<void(DeviceGroup&)>& change);
  bool DeleteGroup(int32_t id);
  // Adds the group "所有设备" for every device when there is no group at all.
  void EnsureDefaultGroup(int32_t policyId);
  // Puts the groups in the order of ids, which must name every stored group
  // exactly once, else the error carries GroupOrderChanged and nothing
  // changes. False when the order is the stored one already.
  Result<bool> ReorderGroups(const std::vector<int32_t>& ids);

  // ---- node groups ----
  int32_t AddNodeGroup(NodeGroup group);
  bool UpdateNodeGroup(int32_t id, const std::function<void(NodeGroup&)>& change);
  bool DeleteNodeGroup(int32_t id);

  // ---- subscription sources ----
  int32_t AddSubSource(SubSource source);
  bool UpdateSubSource(int32_t id, const std::function<void(SubSource&)>& change);
  bool DeleteSubSource(int32_t id);

  // ---- self-hosted servers ----
  int32_t AddSelfHostedServer(SelfHostedServer server);
  // Stamps updated_at after the change, whatever it changed.
  bool UpdateSelfHostedServer(int32_t id, const std::function<void(SelfHostedServer&)>& change);
  bool DeleteSelfHostedServer(int32_t id);

  // ---- custom policies ----
  int32_t AddCustomPolicy(CustomPolicy policy);
  bool UpdateCustomPolicy(int32_t id, const std::function<void(CustomPolicy&)>& change);
  bool DeleteCustomPolicy(int32_t id);

  // ---- policy choice and settings ----
  void SetActivePolicyID(int32_t id);
  void SetUseCustomPolicy(bool use);
  void SetActiveCustomPolicyID(int32_t id);
  // Installs the built-in policies again: they become the platform policies
  // and are cached under their IDs; an active ID outside them becomes 1, and
  // so does every group's policy above them. The list given is not stored.
  void SetPlatformPolicies(const std::vector<Policy>& policies);
  // Keeps a copy under its ID; nothing, or an ID of 0 or below, is ignored.
  void SetCachedPolicy(const std::optional<Policy>& policy);
  void SetMobileAccess(const MobileAccess& access);
  void SetHttpProxy(const HttpProxy& proxy);

  // Any other part of the document (the device-report schedule, the
  // installation ID, the free subscriptions, …), remembered whole before
  // the first change through it.
  template <class T>
  T& field(T StoreData::*member) {
    T& f = d_.*member;
    beforeReshape(&f);
    changed_ = true;
    if (static_cast<const void*>(&f) == static_cast<const void*>(&d_.nodes)) touchedNodes_ = true;
    if (journal_ && !wasKept(&f)) {
      kept_.push_back(&f);
      remember([member, old = f](StoreData& d) mutable { d.*member = std::move(old); });
    }
    return f;
  }

  // Whether any operation changed the document.
  bool changed() const { return changed_; }
  // Whether an operation may have changed the node list.
  bool touchedNodes() const { return touchedNodes_; }

 private:
  friend class Store;
  enum class Journal { off, on };
  // save: the save in progress beside the change, if any.
  StoreEdit(StoreData& d, const Clock& clock, Journal journal, SaveView* save = nullptr)
      : d_(d), clock_(clock), journal_(journal == Journal::on), save_(save) {}

  // Puts back what the operations replaced, latest first.
  void rollback();
  // Every operation that changes the document says so here, with how to
  // take the change back (kept only by a change that may be taken back).
  template <class F>
  void remember(F&& undo) {
    changed_ = true;
    if (journal_) undo_.emplace_back(std::forward<F>(undo));
  }
  bool wasKept(const void* f) const;
  // What a save in progress must hear of before a change reaches the
  // document (store_save.h).
  void beforeReshape(const void* field);
  void beforeRemoval(const void* list, size_t index);
  // The record at index of list, as it is now, for the undo of a change of
  // it in place.
  template <class T>
  void keepRecord(NullableList<T> StoreData::*list, size_t index);
  template <class T>
  void noteList(NullableList<T> StoreData::*list) {
    if constexpr (std::is_same_v<T, ProxyNode>) {
      if (list == &StoreData::nodes) touchedNodes_ = true;
    }
  }

  template <class T>
  int32_t add(const RecordList<T>& kind, T record);
  template <class T>
  bool update(const RecordList<T>& kind, int32_t id, const std::function<void(T&)>& change);
  template <class T>
  bool remove(const RecordList<T>& kind, int32_t id);

  StoreData& d_;
  const Clock& clock_;
  bool journal_;
  SaveView* save_;
  bool changed_ = false;
  bool touchedNodes_ = false;
  std::vector<std::function<void(StoreData&)>> undo_;
  std::vector<const void*> kept_;  // the fields field() remembered whole
};

}  // namespace korb
