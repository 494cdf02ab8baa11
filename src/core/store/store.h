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

// Puts the data file's whole text on disk atomically (temp file, fsync,
// rename, fsync of the directory) with mode 0600, creating the directory
// first. A store given a writer of its own (tests that make the disk fail)
// hands it the whole text; without one the store writes the file itself,
// piece by piece, in the same atomic way.
using StoreFileWriter = std::function<Status(const std::string& path, const std::string& text)>;
Status writeStoreFile(const std::string& path, const std::string& text);

class SaveView;

// The detail of update's error when the change was made but data.json could
// not be written; the error's text is the write's.
struct NotSaved {};

class Store {
 public:
  // A store for the file at path (the real path to open; start-up passes
  // Env::fixed(kDataFilePath)) in the new-store state. Does not touch the
  // file.
  Store(std::string path, const Clock& clock, StoreFileWriter writer = {});
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Reads and repairs the file. On any error the store keeps the state it
  // had. A file that exists but cannot be decoded is copied aside (next to
  // it, ".bad") before any save may write over it.
  Status Load();
  // Writes the whole document atomically with mode 0600; on failure the old
  // file stays as it was and the in-memory document keeps its changes. The
  // text goes into the file in pieces of a few dozen KiB, each encoded
  // under the read lock from the records themselves and written after the
  // lock is let go: the document, megabytes on a large router, is never
  // held twice, and neither readers nor changes wait for the disk. Saves
  // take turns, and a save that finds the file holding the document as it
  // is writes nothing.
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
    // refresh's error, a pinned host key. Taken back, they would leave the
    // rules, the page or the key check at odds with what happened.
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
  // What the traffic loop asks the engine to fill: one entry per enabled
  // node, in list order, tagged with its outbound tag, all counts zero. No
  // node is copied for it.
  std::vector<NodeTraffic> NewTrafficSample() const;
  size_t CountEnabledNodes() const;
  std::optional<ProxyNode> GetNode(int32_t id) const;
  bool HasNodes() const;
  // The first node that is both default and enabled.
  std::optional<ProxyNode> GetDefaultNode() const;

  // ---- device groups ----
  std::vector<DeviceGroup> GetGroups() const;
  std::vector<DeviceGroup> GetEnabledGroups() const;
  size_t CountEnabledGroups() const;
  std::vector<DeviceGroup> GroupsUsingSubSource(int32_t sourceId, bool enabledOnly) const;

  // ---- node groups ----
  std::vector<NodeGroup> GetNodeGroups() const;
  std::vector<NodeGroup> GetEnabledNodeGroups() const;

  // ---- subscription sources ----
  std::vector<SubSource> GetSubSources() const;
  std::optional<SubSource> GetSubSource(int32_t id) const;

  // ---- self-hosted servers ----
  std::vector<SelfHostedServer> GetSelfHostedServers() const;
  std::optional<SelfHostedServer> GetSelfHostedServer(int32_t id) const;

  // ---- custom policies ----
  std::vector<CustomPolicy> GetCustomPolicies() const;
  std::optional<CustomPolicy> GetCustomPolicy(int32_t id) const;

  // ---- policy choice ----
  int32_t GetActivePolicyID() const;
  bool GetUseCustomPolicy() const;
  int32_t GetActiveCustomPolicyID() const;
  std::vector<Policy> GetPlatformPolicies() const;

  // ---- settings ----
  MobileAccess GetMobileAccess() const;
  HttpProxy GetHttpProxy() const;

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

  // Writes the document as it is; the caller holds saveMu_ and no lock.
  Status writeDocument();
  // Streams it into the file; nothing when changes beside it moved records
  // under it (SaveView::torn) and it has to begin again.
  std::optional<Status> streamDocument();
  // Encodes it whole and hands it to writer_ (or writes it).
  Status writeWhole();
  // The document as a change that is not taken back; the caller holds the
  // write lock.
  StoreEdit direct() { return StoreEdit(data_, clock_, StoreEdit::Journal::off, saving_); }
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
  // The save streaming the document, while it runs; set and cleared under
  // the read lock by the save, read by changes under the write lock.
  SaveView* saving_ = nullptr;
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
std::unique_ptr<Store> NewStore(std::string path, const Clock& clock = systemClock(), StoreFileWriter writer = {});

}  // namespace korb
