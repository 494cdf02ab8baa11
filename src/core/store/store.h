// The one owner of user data: the whole data.json document in memory behind
// one read/write lock. Reads hand out copies; changes go through the
// operations below, and an update's change function gets only the record it
// changes, under the write lock. Nothing here writes the file except Save and
// ChangeAndSave: callers save when they want a change kept.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "core/store/records.h"
#include "core/system/traffic.h"

namespace korb {

inline constexpr const char* kDataFilePath = "/etc/tandu-proxy/data.json";

// Puts the data file's whole text on disk: by default atomically (temp file,
// fsync, rename) with mode 0600, creating the directory first.
using StoreFileWriter = std::function<Status(const std::string& path, const std::string& text)>;
Status writeStoreFile(const std::string& path, const std::string& text);

// The detail of ReorderGroups' error when the order asked for is not a
// permutation of the stored groups (one was added or removed meanwhile, or
// the page showed an older list).
struct GroupOrderChanged {};
inline constexpr const char* kGroupOrderChangedText = "设备组列表已变更，请刷新后重试";

class Store {
 public:
  // A store for the file at path (the real path to open; start-up passes
  // Env::fixed(kDataFilePath)) in the new-store state. Does not touch the
  // file.
  Store(std::string path, const Clock& clock, StoreFileWriter writer = writeStoreFile);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Reads and repairs the file. On any error the store keeps the state it
  // had. A file that exists but cannot be decoded is copied aside (next to
  // it, ".bad") before any save may write over it.
  Status Load();
  // Writes the whole document atomically with mode 0600; on failure the old
  // file stays as it was and the in-memory document keeps the change. The
  // document is encoded under the read lock and written after it is
  // released, so neither readers nor changes wait for the disk. Saves take
  // turns from the encoding on: only one copy of the document's text exists
  // at a time however many saves overlap (it runs to megabytes), and a save
  // that finds the file holding the document as it is writes nothing.
  Status Save();

  const std::string& path() const { return path_; }

  // A number that changes with every change of the document (every write
  // operation counts, even one that found nothing to change): an answer
  // made at one generation holds as long as the generation stays.
  uint64_t Generation() const;

  // ---- proxy nodes ----
  std::vector<ProxyNode> GetNodes() const;
  std::vector<ProxyNode> GetEnabledNodes() const;
  size_t CountEnabledNodes() const;
  std::optional<ProxyNode> GetNode(int32_t id) const;
  // Gives the node the next ID, "proxy-<id>" as tag when it has none,
  // "untested", type "user", the time of addition and its country.
  int32_t AddNode(ProxyNode node);
  // AddNode; when the store held no node at all, the node also becomes the
  // default node and, when it is enabled, every device group without an exit
  // tag gets its tag, all in the same change: two first nodes added at once
  // never both (or neither) become the default.
  struct AddedNode {
    int32_t id = 0;
    bool madeDefault = false;
  };
  AddedNode AddNodeDefaultIfFirst(ProxyNode node);
  // The country is recomputed after the change.
  bool UpdateNode(int32_t id, const std::function<void(ProxyNode&)>& change);
  // Also clears the chain target of every node that used the deleted one.
  bool DeleteNode(int32_t id);
  bool HasNodes() const;
  // The first node that is both default and enabled.
  std::optional<ProxyNode> GetDefaultNode() const;
  bool SetDefaultNode(int32_t id);
  Status SetNodeChainProxy(int32_t nodeId, int32_t chainProxyId);
  int ClearChainProxyRefs(int32_t id);
  // Adds one sample of per-tag byte deltas to the nodes' month and total
  // counters; month counters restart with the first traffic of a new local
  // month.
  void AccumulateNodeTraffic(const std::vector<NodeTraffic>& sample);

  // ---- device groups ----
  std::vector<DeviceGroup> GetGroups() const;
  std::vector<DeviceGroup> GetEnabledGroups() const;
  size_t CountEnabledGroups() const;
  int32_t AddGroup(DeviceGroup group);
  bool UpdateGroup(int32_t id, const std::function<void(DeviceGroup&)>& change);
  bool DeleteGroup(int32_t id);
  // Adds the group "所有设备" for every device when there is no group at all.
  void EnsureDefaultGroup(int32_t policyId);
  std::vector<DeviceGroup> GroupsUsingSubSource(int32_t sourceId, bool enabledOnly) const;
  // Puts the groups in the order of ids and writes data.json, checked,
  // replaced and written under one hold of the lock. ids must name every
  // stored group exactly once, else the error carries GroupOrderChanged and
  // nothing changes. The same order again writes nothing and gives false. A
  // failed write puts the old order back and gives the write's error.
  Result<bool> ReorderGroups(const std::vector<int32_t>& ids);

  // ---- node groups ----
  std::vector<NodeGroup> GetNodeGroups() const;
  std::vector<NodeGroup> GetEnabledNodeGroups() const;
  int32_t AddNodeGroup(NodeGroup group);
  bool UpdateNodeGroup(int32_t id, const std::function<void(NodeGroup&)>& change);
  bool DeleteNodeGroup(int32_t id);

  // ---- subscription sources ----
  std::vector<SubSource> GetSubSources() const;
  std::optional<SubSource> GetSubSource(int32_t id) const;
  int32_t AddSubSource(SubSource source);
  bool UpdateSubSource(int32_t id, const std::function<void(SubSource&)>& change);
  bool DeleteSubSource(int32_t id);

  // ---- self-hosted servers ----
  std::vector<SelfHostedServer> GetSelfHostedServers() const;
  std::optional<SelfHostedServer> GetSelfHostedServer(int32_t id) const;
  int32_t AddSelfHostedServer(SelfHostedServer server);
  // Stamps updated_at after the change, whatever it changed.
  bool UpdateSelfHostedServer(int32_t id, const std::function<void(SelfHostedServer&)>& change);
  bool DeleteSelfHostedServer(int32_t id);

  // ---- custom policies ----
  std::vector<CustomPolicy> GetCustomPolicies() const;
  std::optional<CustomPolicy> GetCustomPolicy(int32_t id) const;
  int32_t AddCustomPolicy(CustomPolicy policy);
  bool UpdateCustomPolicy(int32_t id, const std::function<void(CustomPolicy&)>& change);
  bool DeleteCustomPolicy(int32_t id);

  // ---- policy choice ----
  int32_t GetActivePolicyID() const;
  void SetActivePolicyID(int32_t id);
  bool GetUseCustomPolicy() const;
  void SetUseCustomPolicy(bool use);
  int32_t GetActiveCustomPolicyID() const;
  void SetActiveCustomPolicyID(int32_t id);
  std::vector<Policy> GetPlatformPolicies() const;
  // Resets the platform and cached built-in policies; the list given is not
  // stored: the platform policies are always the built-in ones.
  void SetPlatformPolicies(const std::vector<Policy>& policies);
  // Keeps a copy under its ID; nothing, or an ID of 0 or below, is ignored.
  void SetCachedPolicy(const std::optional<Policy>& policy);
  void ensureBuiltInPolicies();

  // ---- settings ----
  MobileAccess GetMobileAccess() const;
  void SetMobileAccess(const MobileAccess& access);
  HttpProxy GetHttpProxy() const;
  void SetHttpProxy(const HttpProxy& proxy);

  // ---- for operations of other subsystems that are store operations too
  // (device-report schedule, installation ID, free subscriptions, group
  // order) ----
  // Runs fn on the document under the read lock and returns its result; fn
  // must copy what it keeps.
  template <class F>
  auto Read(F&& fn) const {
    Lock lk(*this, false);
    return fn(static_cast<const StoreData&>(data_));
  }
  // Runs fn on the document under the write lock, in memory only: for the
  // undoing of a change whose save failed. fn must not call the store.
  template <class F>
  auto Change(F&& fn) {
    Lock lk(*this, true);
    return fn(data_);
  }
  // Runs change on the document under the write lock and, when it succeeds,
  // encodes the changed document before the lock is released and saves it as
  // Save does. An error of change is returned as it is and nothing is saved.
  Status ChangeAndSave(const std::function<Status(StoreData&)>& change);

 private:
  // Takes the lock, after checking that this thread does not already hold
  // it: a change function that calls back into the store is a programming
  // error that would otherwise deadlock, so it stops the process with a
  // clear message instead.
  class Lock {
   public:
    Lock(const Store& store, bool exclusive);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    const Store& store_;
    bool exclusive_;
    const Lock* prev_;  // the lock this thread took before, of another store
  };

  // The document's text and the generation it shows; the caller holds
  // saveMu_ and the lock (shared, or exclusive: then the generation is the
  // one the lock leaves behind).
  struct Snapshot {
    std::string text;
    uint64_t generation = 0;
  };
  Snapshot encodeLocked(bool exclusive) const;
  // ReorderGroups' change under the write lock; previous receives the old
  // order when the order changed.
  Result<bool> reorderLocked(const std::vector<int32_t>& ids, NullableList<DeviceGroup>& previous);
  // The caller holds saveMu_.
  Status writeSnapshot(Snapshot snapshot);
  void ensureBuiltInPoliciesLocked();
  void repairLoaded(StoreData& d) const;

  std::string path_;
  const Clock& clock_;
  StoreFileWriter writer_;
  mutable std::shared_mutex mu_;
  StoreData data_;
  // The size of the last text read or encoded: the next one is about as
  // large.
  mutable std::atomic<size_t> textSize_{0};

  // Taken before mu_, never the other way round: the saves, one at a time
  // from their encoding to the end of their write.
  std::mutex saveMu_;
  // The document generation on disk after this store's last write; none
  // before the first. Under saveMu_.
  std::optional<uint64_t> written_;
  // Set when a file that could not be decoded is still to be copied aside.
  std::atomic<bool> keepAsidePending_{false};
  // Counted up as every write lock is let go; read under the read lock.
  mutable uint64_t generation_ = 0;
};

// NewStore(path) as start-up calls it.
std::unique_ptr<Store> NewStore(std::string path, const Clock& clock = systemClock(),
                                StoreFileWriter writer = writeStoreFile);

}  // namespace korb
