#include "core/store/store.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "base/files.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "core/links/country.h"
#include "core/links/link_inspect.h"
#include "core/policy/builtin_policies.h"
#include "core/store/record_kinds.h"
#include "core/store/store_save.h"
#include "core/system/logger.h"

namespace korb {

using namespace recordkinds;

namespace {

// The locks of stores this thread holds, innermost first.
thread_local const void* tlsTopLock = nullptr;

// Raises a counter above the largest ID of a list (an empty list counts as 0).
template <class T>
void raiseAbove(int32_t& counter, const std::vector<T>& list) {
  int32_t largest = 0;
  for (const auto& r : list) largest = std::max(largest, r.id);
  if (counter <= largest) counter = largest + 1;
}

StoreData newStoreData() {
  StoreData d;
  d.nodes.markSet();
  d.groups.markSet();
  d.nodeGroups.markSet();
  d.nextNodeId = 1;
  d.nextGroupId = 1;
  d.nextNodeGroupId = 1;
  d.nextSelfHostedId = 1;
  d.nextSubSourceId = 0;
  d.nextCustomPolicyId = 0;
  return d;
}

}  // namespace

// ---- locking -----------------------------------------------------------------

Store::Lock::Lock(const Store& store, bool exclusive)
    : store_(store), exclusive_(exclusive), prev_(static_cast<const Lock*>(tlsTopLock)) {
  for (const Lock* l = prev_; l; l = l->prev_) {
    if (&l->store_ == &store_) {
      KLOG("[Store] 存储的变更函数内调用了存储自身的操作（锁不可重入），进程终止");
      std::abort();
    }
  }
  if (exclusive_) {
    store_.mu_.lock();
  } else {
    store_.mu_.lock_shared();
  }
  tlsTopLock = this;
}

Store::Lock::~Lock() {
  tlsTopLock = prev_;
  if (exclusive_) {
    ++store_.generation_;
    if (!store_.nodesUntouched_) ++store_.nodesGeneration_;
    store_.nodesUntouched_ = false;
    store_.mu_.unlock();
  } else {
    store_.mu_.unlock_shared();
  }
}

uint64_t Store::Generation() const {
  Lock lk(*this, false);
  return generation_;
}

uint64_t Store::NodesGeneration() const {
  Lock lk(*this, false);
  return nodesGeneration_;
}

// ---- persistence -------------------------------------------------------------

Status writeStoreFile(const std::string& path, const std::string& text) {
  if (auto st = makeDirs(dirName(path), 0755); !st) return st;
  return writeFileAtomic(path, text, 0600);
}

Store::Store(std::string path, const Clock& clock, StoreFileWriter writer)
    : path_(std::move(path)), clock_(clock), writer_(std::move(writer)), data_(newStoreData()) {
  // No other thread sees the store yet: no lock to take.
  ensureBuiltInPoliciesLocked();
}

std::unique_ptr<Store> NewStore(std::string path, const Clock& clock, StoreFileWriter writer) {
  return std::make_unique<Store>(std::move(path), clock, std::move(writer));
}

void Store::ensureBuiltInPoliciesLocked() { direct().SetPlatformPolicies({}); }

void Store::repairLoaded(StoreData& d) const {
  if (d.selfHostedServers.isNull()) d.selfHostedServers.markSet();
  for (SelfHostedServer& s : d.selfHostedServers) {
    if (s.sshPort == 0) s.sshPort = 22;
    if (s.xrayPort == 0) s.xrayPort = 443;
    if (s.sni.empty()) s.sni = kDefaultRealitySNI;
    if (s.status.empty()) s.status = "pending";
    if (s.status == "deploying") {
      s.status = "failed";
      s.lastError = "部署被服务重启中断，请重新部署";
    }
    if (s.links.isNull()) s.links.markSet();
    raiseAbove(s.nextLinkId, s.links);
  }
  raiseAbove(d.nextSelfHostedId, d.selfHostedServers);

  for (ProxyNode& n : d.nodes) refreshNodeCountry(n, clock_);

  for (SubSource& src : d.subSources) {
    for (SubNode& n : src.nodes) {
      ServerAddr addr = extractServerAddr(n.protocol, n.link);
      n.country = inferCountryCode(n.name, trimChars(addr.host, "[]"));
      if (n.pingLatency > 0) n.pingOk = true;
      if (n.connectLatency > 0) {
        n.latency = n.connectLatency;
      } else {
        n.latency = 0;
        // A success without a measured latency cannot be trusted after a
        // restart: test again.
        if (n.testOk || n.testResult == "ok") {
          n.testOk = false;
          n.testResult = "untested";
          n.testIp.clear();
        }
      }
    }
  }
}

Status Store::Load() {
  // No save walks the document while the load replaces it.
  std::lock_guard save(saveMu_);
  Lock lk(*this, true);
  // Left by a save that a kill cut short; the file itself was never touched.
  if (int stale = sweepStaleTempFiles(path_); stale > 0) KLOG("[Store] 已清理 %d 个残留的临时文件", stale);
  auto text = readFile(path_);
  if (!text) {
    // A file that is there but cannot be read must not be replaced unseen.
    if (fileExists(path_)) keepAsidePending_ = true;
    return fail(text.error());
  }
  // A text saved by an editor in another encoding is still the owner's
  // data: its stray bytes become U+FFFD, as the writers make them, and the
  // original is kept aside before the repaired file replaces it.
  textSize_.store(text->size());
  const bool repaired = !isValidUTF8(*text);
  if (repaired) *text = toValidUTF8(*text);
  StoreData decoded = data_;
  Status st = decodeStoreData(*text, decoded);
  *text = std::string();  // the records hold it all now
  if (!st) {
    if (auto kept = keepAside(path_)) {
      KLOG("[Store] 数据文件无法解析，原文件已另存为 %s", *kept);
    } else {
      keepAsidePending_ = true;
      KLOG("[Store] 数据文件无法解析，另存原文件失败: %v", kept.error());
    }
    return fail(st.error());
  }
  keepAsidePending_ = false;
  if (repaired) {
    if (auto kept = keepAside(path_)) {
      KLOG("[Store] 数据文件含无效的 UTF-8 字节，已替换为 U+FFFD，原文件已另存为 %s", *kept);
    } else {
      keepAsidePending_ = true;
      KLOG("[Store] 数据文件含无效的 UTF-8 字节，已替换为 U+FFFD，另存原文件失败: %v", kept.error());
    }
  }
  data_ = std::move(decoded);
  ensureBuiltInPoliciesLocked();
  repairLoaded(data_);
  return {};
}

namespace {

// A save that changes keep tearing (none of the service's do) stops
// streaming after this many attempts and encodes the document whole.
constexpr int kStreamAttempts = 3;

}  // namespace

Status Store::writeDocument() {
  if (keepAsidePending_.load()) {
    auto kept = keepAside(path_);
    if (!kept) return fail(errorf("保留无法解析的数据文件失败: %w", kept.error()));
    KLOG("[Store] 数据文件无法解析，原文件已另存为 %s", *kept);
    keepAsidePending_ = false;
  }
  if (writer_) return writeWhole();
  for (int attempt = 0; attempt < kStreamAttempts; ++attempt) {
    if (auto st = streamDocument()) return *st;
  }
  return writeWhole();
}

std::optional<Status> Store::streamDocument() {
  if (auto st = makeDirs(dirName(path_), 0755); !st) return st;
  auto file = StreamedFile::create(path_, 0600);
  if (!file) return Status(fail(file.error()));
  Status written;
  std::optional<Lock> lk(std::in_place, *this, false);
  SaveView view(data_, generation_);
  saving_ = &view;
  DocumentStream stream(view, [&](std::string& piece) {
    lk.reset();
    written = file->write(piece);
    piece.clear();
    lk.emplace(*this, false);
    return written && !view.torn();
  });
  const bool whole = stream.run();
  saving_ = nullptr;
  lk.reset();
  // The temp file goes with `file` on every path that does not commit.
  if (!written) return written;
  if (!whole) return std::nullopt;  // torn: begin again
  (void)file->write(stream.rest());
  stream.rest() = std::string();
  if (auto st = file->commit(true); !st) return st;
  written_ = view.generation();
  return Status{};
}

Status Store::writeWhole() {
  std::string text;
  uint64_t generation = 0;
  {
    Lock lk(*this, false);
    generation = generation_;
    const size_t last = textSize_.load();
    text = encodeStoreData(data_, last + last / 16);
    textSize_.store(text.size());
  }
  if (auto st = writer_ ? writer_(path_, text) : writeStoreFile(path_, text); !st) return st;
  written_ = generation;
  return {};
}

Status Store::Save() {
  std::lock_guard save(saveMu_);
  {
    Lock lk(*this, false);
    // What an earlier save of an overlapping batch wrote is the document
    // as it is now.
    if (written_ && *written_ == generation_) return {};
  }
  return writeDocument();
}

Status Store::update(const std::function<Status(StoreEdit&)>& change) {
  // Held to the end, the undo included: no other save can encode the change
  // and write it while this one takes it back.
  std::lock_guard save(saveMu_);
  StoreEdit edit(data_, clock_, StoreEdit::Journal::on);
  uint64_t changedAt = 0;
  {
    Lock lk(*this, true);
    if (auto st = change(edit); !st) {
      edit.rollback();
      nodesUntouched_ = !edit.touchedNodes();
      return st;
    }
    nodesUntouched_ = !edit.touchedNodes();
    if (!edit.changed()) return {};
    // What the generation becomes as this lock goes.
    changedAt = generation_ + 1;
  }
  // A change made in between is in the file as well, with its generation.
  Status written = writeDocument();
  if (written) return {};
  {
    Lock lk(*this, true);
    // A change made since holds this one as well and its own save answers
    // for it.
    if (generation_ == changedAt) edit.rollback();
    nodesUntouched_ = !edit.touchedNodes();
  }
  Error err(written.error().message());
  err.setCause(written.error());
  return fail(std::move(err).withDetail(NotSaved{}));
}

void Store::editUnsaved(Unsaved /*why*/, const std::function<void(StoreEdit&)>& change) {
  Lock lk(*this, true);
  StoreEdit edit = direct();
  change(edit);
  nodesUntouched_ = !edit.touchedNodes();
}

// ---- proxy nodes -------------------------------------------------------------

std::vector<ProxyNode> Store::GetNodes() const {
  Lock lk(*this, false);
  return kNodes.all(data_);
}

std::vector<ProxyNode> Store::GetEnabledNodes() const {
  Lock lk(*this, false);
  return kNodes.enabled(data_);
}

std::vector<NodeTraffic> Store::NewTrafficSample() const {
  Lock lk(*this, false);
  std::vector<NodeTraffic> sample;
  sample.reserve(kNodes.countEnabled(data_));
  for (const ProxyNode& n : data_.nodes) {
    if (n.enabled) sample.push_back(NodeTraffic{n.outboundTag, 0, 0, 0});
  }
  return sample;
}

size_t Store::CountEnabledNodes() const {
  Lock lk(*this, false);
  return kNodes.countEnabled(data_);
}

std::optional<ProxyNode> Store::GetNode(int32_t id) const {
  Lock lk(*this, false);
  return kNodes.one(data_, id);
}

bool Store::HasNodes() const {
  Lock lk(*this, false);
  return !data_.nodes.empty();
}

std::optional<ProxyNode> Store::GetDefaultNode() const {
  Lock lk(*this, false);
  for (const ProxyNode& n : data_.nodes) {
    if (n.isDefault && n.enabled) return n;
  }
  return std::nullopt;
}

// ---- device groups -----------------------------------------------------------

std::vector<DeviceGroup> Store::GetGroups() const {
  Lock lk(*this, false);
  return kGroups.all(data_);
}

std::vector<DeviceGroup> Store::GetEnabledGroups() const {
  Lock lk(*this, false);
  return kGroups.enabled(data_);
}

size_t Store::CountEnabledGroups() const {
  Lock lk(*this, false);
  return kGroups.countEnabled(data_);
}

std::vector<DeviceGroup> Store::GroupsUsingSubSource(int32_t sourceId, bool enabledOnlyFlag) const {
  Lock lk(*this, false);
  std::vector<DeviceGroup> out;
  for (const DeviceGroup& g : data_.groups) {
    if (g.subSourceId == sourceId && (!enabledOnlyFlag || g.enabled)) out.push_back(g);
  }
  return out;
}

// ---- node groups -------------------------------------------------------------

std::vector<NodeGroup> Store::GetNodeGroups() const {
  Lock lk(*this, false);
  return kNodeGroups.all(data_);
}

std::vector<NodeGroup> Store::GetEnabledNodeGroups() const {
  Lock lk(*this, false);
  return kNodeGroups.enabled(data_);
}

// ---- subscription sources ----------------------------------------------------

std::vector<SubSource> Store::GetSubSources() const {
  Lock lk(*this, false);
  return kSubSources.all(data_);
}

std::optional<SubSource> Store::GetSubSource(int32_t id) const {
  Lock lk(*this, false);
  return kSubSources.one(data_, id);
}

// ---- self-hosted servers -----------------------------------------------------

std::vector<SelfHostedServer> Store::GetSelfHostedServers() const {
  Lock lk(*this, false);
  return kServers.all(data_);
}

std::optional<SelfHostedServer> Store::GetSelfHostedServer(int32_t id) const {
  Lock lk(*this, false);
  return kServers.one(data_, id);
}

// ---- custom policies ---------------------------------------------------------

std::vector<CustomPolicy> Store::GetCustomPolicies() const {
  Lock lk(*this, false);
  return kCustomPolicies.all(data_);
}

std::optional<CustomPolicy> Store::GetCustomPolicy(int32_t id) const {
  Lock lk(*this, false);
  return kCustomPolicies.one(data_, id);
}

// ---- policy choice -----------------------------------------------------------

int32_t Store::GetActivePolicyID() const {
  Lock lk(*this, false);
  return data_.activePolicyId;
}

bool Store::GetUseCustomPolicy() const {
  Lock lk(*this, false);
  return data_.useCustomPolicy;
}

int32_t Store::GetActiveCustomPolicyID() const {
  Lock lk(*this, false);
  return data_.activeCustomPolicyId;
}

std::vector<Policy> Store::GetPlatformPolicies() const {
  Lock lk(*this, false);
  return data_.platformPolicies;
}

// ---- settings ----------------------------------------------------------------

MobileAccess Store::GetMobileAccess() const {
  Lock lk(*this, false);
  return data_.mobileAccess;
}

HttpProxy Store::GetHttpProxy() const {
  Lock lk(*this, false);
  return data_.httpProxy;
}

}  // namespace korb
