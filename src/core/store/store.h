// The one owner of user data: the whole data.json document in memory behind
// one read/write lock. Reads hand out copies. Every change goes through a
// StoreEdit: update() makes it, writes data.json and takes the change back
// when the file could not be written; editUnsaved() is for the few changes
// that must stay in memory until their caller saves (see Unsaved).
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
#include "core/store/store_edit.h"
#include "core/system/traffic.h"

namespace korb {

inline constexpr const char* kDataFilePath = "/etc/tandu-proxy/data.json";

// Puts the data file's whole text on disk: by default atomically (temp file,
// fsync, rename) with mode 0600, creating the directory first.
using StoreFileWriter = std::function<Status(const std::string& path, const std::string& text)>;
Status writeStoreFile(const std::string& path, const std::string& text);

// The detail of update's error when the change was made but data.json could
// not be written; the error's text is the write's.
struct NotSaved {};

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
  // file stays as it was and the in-memory document keeps its changes. The
  // document is encoded under the read lock and written after it is
  // released, so neither readers nor changes wait for the disk. Saves take
  // turns from the encoding on: only one copy of the document's text exists
  // at a time however many saves overlap (it runs to megabytes), and a save
  // that finds the file holding the document as it is writes nothing.
  Status Save();

  // Makes change under the write lock and writes data.json with it. An error
  // of change comes back as it is, with whatever change did taken back; a
  // change that changed nothing writes nothing. When the write fails the
  // error carries NotSaved and the change is taken back, unless the store
  // changed again before the lock was taken again: that later state holds
  // the change and its own save answers for it. The document is encoded
  // under the read lock once the change is made, and written after that is
  // released; the update takes its turn with the saves from the change to
  // the undo.
  Status update(const std::function<Status(StoreEdit&)>& change);

  // Why a change may be made without writing data.json: its caller saves
  // when it chooses, and a failed save does not take the change back.
  enum class Unsaved {
    // Small changes that come often and reach the disk now and then, as
    // flash wears out: traffic counters (every tenth sample), a deploy's
    // log (at most once a second), a refresh's attempt time (with its
    // outcome).
    batched,
    // Changes the service acts on whether or not the disk takes them:
    // start-up repairs, devices' new addresses, how a deploy ended, a
    // refresh's error, a pinned host key. Taken back, they would leave the rules, the page or the
    // key check at odds with what happened.
    keptOnFailure,
  };
  // Makes change under the write lock, in memory only; see Unsaved.
  void editUnsaved(Unsaved why, const std::function<void(StoreEdit&)>& change);

  const std::string& path() const { return path_; }

  // A number that changes with every change of the document (every write
  // operation counts, even one that found nothing to change): an answer
  // made at one generation holds as long as the generation stays.
  uint64_t Generation() const;
  // The same for the node list alone: it stays while changes leave the
  // nodes alone (a subscription refresh, say), so the node-list answer is
  // not written again for them.
  uint64_t NodesGeneration() const;

  // ---- proxy nodes ----
  std::vector<ProxyNode> GetNodes() const;
  std::vector<ProxyNode> GetEnabledNodes() const;
  size_t CountEnabledNodes() const;
  std::optional<ProxyNode> GetNode(int32_t id) const;
  // Gives the node the next ID, "proxy-<id>" as tag when it has none,
  // "untested", type "user", the time of addition and its country.
  int32_t AddNode(ProxyNode node);
  // See StoreEdit for what each operation does.
  using AddedNode = korb::AddedNode;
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

  // ---- reads of several parts at once (an apply's snapshot, answers
  // written straight from the document) ----
  // Runs fn on the document under the read lock and returns its result; fn
  // must copy what it keeps.
  template <class F>
  auto Read(F&& fn) const {
    Lock lk(*this, false);
    return fn(static_cast<const StoreData&>(data_));
  }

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
  // saveMu_ and the read lock.
  struct Snapshot {
    std::string text;
    uint64_t generation = 0;
  };
  Snapshot encodeLocked() const;
  // The caller holds saveMu_.
  Status writeSnapshot(Snapshot snapshot);
  // The document as a change that is not taken back; the caller holds the
  // write lock.
  StoreEdit direct() { return StoreEdit(data_, clock_, StoreEdit::Journal::off); }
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
  // Counted up with it unless the holder of the write lock knew the node
  // list untouched and said so here (under the write lock).
  mutable uint64_t nodesGeneration_ = 0;
  mutable bool nodesUntouched_ = false;
};

// NewStore(path) as start-up calls it.
std::unique_ptr<Store> NewStore(std::string path, const Clock& clock = systemClock(),
                                StoreFileWriter writer = writeStoreFile);

}  // namespace korb
