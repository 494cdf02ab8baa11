#include "core/store/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "base/files.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "core/links/country.h"
#include "core/links/link_inspect.h"
#include "core/policy/builtin_policies.h"
#include "core/policy/chain_proxy.h"
#include "core/store/record_list.h"
#include "core/system/logger.h"

namespace korb {

namespace {

// The locks of stores this thread holds, innermost first.
thread_local const void* tlsTopLock = nullptr;

std::string monthText(const WallTime& t) {
  LocalFields f = localFields(t);
  return fmt::format("{:04}-{:02}", f.year, f.month);
}

void refreshCountry(ProxyNode& n) { n.country = nodeCountry(n.name, n.link, n.countryOverride); }

// Raises a counter above the largest ID of a list (an empty list counts as 0).
template <class T>
void raiseAbove(int32_t& counter, const std::vector<T>& list) {
  int32_t largest = 0;
  for (const auto& r : list) largest = std::max(largest, r.id);
  if (counter <= largest) counter = largest + 1;
}

// What each kind of record fills in on its own when it is added or changed.
void refreshCountryAfterChange(ProxyNode& n, const Clock&) { refreshCountry(n); }

void fillInNode(ProxyNode& n, const Clock& clock) {
  n.createdAt = Time::now(clock);
  if (n.outboundTag.empty()) n.outboundTag = "proxy-" + std::to_string(n.id);
  if (n.testResult.empty()) n.testResult = "untested";
  if (n.nodeType.empty()) n.nodeType = "user";
  refreshCountry(n);
}

void fillInGroup(DeviceGroup& g, const Clock&) {
  if (g.members.isNull()) g.members.markSet();
}

void fillInNodeGroup(NodeGroup& g, const Clock& clock) { g.createdAt = Time::now(clock); }

void fillInSubSource(SubSource& s, const Clock& clock) {
  s.updatedAt = Time::now(clock);
  if (s.nodes.isNull()) s.nodes.markSet();
}

void fillInServer(SelfHostedServer& s, const Clock& clock) {
  s.createdAt = Time::now(clock);
  s.updatedAt = s.createdAt;
  if (s.status.empty()) s.status = "pending";
  if (s.nextLinkId < 1) s.nextLinkId = 1;
  if (s.links.isNull()) s.links.markSet();
}

void stampServer(SelfHostedServer& s, const Clock& clock) { s.updatedAt = Time::now(clock); }

void fillInCustomPolicy(CustomPolicy& p, const Clock& clock) {
  p.createdAt = Time::now(clock);
  if (p.rules.isNull()) p.rules.markSet();
}

// Copies handed out keep empty node and link lists as "absent", the way they
// always reached JSON answers (null).
void copyOutSubSource(SubSource& s) {
  if (s.nodes.empty()) s.nodes.setNull();
}
void copyOutServer(SelfHostedServer& s) {
  if (s.links.empty()) s.links.setNull();
}

constexpr RecordList<ProxyNode> kNodes{
    .list = &StoreData::nodes,
    .nextId = &StoreData::nextNodeId,
    .fillIn = fillInNode,
    .afterChange = refreshCountryAfterChange,
};
constexpr RecordList<DeviceGroup> kGroups{
    .list = &StoreData::groups,
    .nextId = &StoreData::nextGroupId,
    .fillIn = fillInGroup,
};
constexpr RecordList<NodeGroup> kNodeGroups{
    .list = &StoreData::nodeGroups,
    .nextId = &StoreData::nextNodeGroupId,
    .fillIn = fillInNodeGroup,
};
constexpr RecordList<SubSource> kSubSources{
    .list = &StoreData::subSources,
    .nextId = &StoreData::nextSubSourceId,
    .firstId = FirstId::zeroIsOne,
    .fillIn = fillInSubSource,
    .copyOut = copyOutSubSource,
};
constexpr RecordList<SelfHostedServer> kServers{
    .list = &StoreData::selfHostedServers,
    .nextId = &StoreData::nextSelfHostedId,
    .firstId = FirstId::belowOneIsOne,
    .fillIn = fillInServer,
    .afterChange = stampServer,
    .copyOut = copyOutServer,
};
constexpr RecordList<CustomPolicy> kCustomPolicies{
    .list = &StoreData::customPolicies,
    .nextId = &StoreData::nextCustomPolicyId,
    .firstId = FirstId::zeroIsOne,
    .fillIn = fillInCustomPolicy,
};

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
    store_.mu_.unlock();
  } else {
    store_.mu_.unlock_shared();
  }
}

uint64_t Store::Generation() const {
  Lock lk(*this, false);
  return generation_;
}

// ---- persistence -------------------------------------------------------------

Status writeStoreFile(const std::string& path, const std::string& text) {
  if (auto st = makeDirs(dirName(path), 0755); !st) return st;
  return writeFileAtomic(path, text, 0600);
}

Store::Store(std::string path, const Clock& clock, StoreFileWriter writer)
    : path_(std::move(path)), clock_(clock), writer_(std::move(writer)), data_(newStoreData()) {
  ensureBuiltInPolicies();
}

std::unique_ptr<Store> NewStore(std::string path, const Clock& clock, StoreFileWriter writer) {
  return std::make_unique<Store>(std::move(path), clock, std::move(writer));
}

void Store::ensureBuiltInPoliciesLocked() {
  data_.platformPolicies = BuiltInPolicies();
  for (const Policy& p : data_.platformPolicies) data_.cachedPolicies[p.id] = p;
  if (data_.activePolicyId < 1 || data_.activePolicyId > kBuiltInPolicyCount) data_.activePolicyId = 1;
  for (DeviceGroup& g : data_.groups) {
    if (g.policyId > kBuiltInPolicyCount) g.policyId = 1;
  }
}

void Store::ensureBuiltInPolicies() {
  Lock lk(*this, true);
  ensureBuiltInPoliciesLocked();
}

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

  for (ProxyNode& n : d.nodes) refreshCountry(n);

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
  Lock lk(*this, true);
  // Left by a save that a kill cut short; the file itself was never touched.
  if (int stale = removeStaleTempFiles(path_); stale > 0) KLOG("[Store] 已清理 %d 个残留的临时文件", stale);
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

Store::Snapshot Store::encodeLocked(bool exclusive) const {
  Snapshot snap;
  snap.generation = generation_ + (exclusive ? 1 : 0);
  const size_t last = textSize_.load();
  snap.text = encodeStoreData(data_, last + last / 16);
  textSize_.store(snap.text.size());
  return snap;
}

Status Store::writeSnapshot(Snapshot snap) {
  if (keepAsidePending_.load()) {
    auto kept = keepAside(path_);
    if (!kept) return fail(errorf("保留无法解析的数据文件失败: %w", kept.error()));
    KLOG("[Store] 数据文件无法解析，原文件已另存为 %s", *kept);
    keepAsidePending_ = false;
  }
  if (auto st = writer_(path_, snap.text); !st) return st;
  written_ = snap.generation;
  return {};
}

Status Store::Save() {
  std::lock_guard save(saveMu_);
  Snapshot snap;
  {
    Lock lk(*this, false);
    // What an earlier save of an overlapping batch wrote is the document
    // as it is now.
    if (written_ && *written_ == generation_) return {};
    snap = encodeLocked(false);
  }
  return writeSnapshot(std::move(snap));
}

Status Store::ChangeAndSave(const std::function<Status(StoreData&)>& change) {
  std::lock_guard save(saveMu_);
  Snapshot snap;
  {
    Lock lk(*this, true);
    if (auto st = change(data_); !st) return st;
    snap = encodeLocked(true);
  }
  return writeSnapshot(std::move(snap));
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

size_t Store::CountEnabledNodes() const {
  Lock lk(*this, false);
  return kNodes.countEnabled(data_);
}

std::optional<ProxyNode> Store::GetNode(int32_t id) const {
  Lock lk(*this, false);
  return kNodes.one(data_, id);
}

int32_t Store::AddNode(ProxyNode node) {
  Lock lk(*this, true);
  return kNodes.add(data_, std::move(node), clock_);
}

Store::AddedNode Store::AddNodeDefaultIfFirst(ProxyNode node) {
  Lock lk(*this, true);
  const bool first = data_.nodes.empty();
  AddedNode out{kNodes.add(data_, std::move(node), clock_), first};
  if (!first) return out;
  ProxyNode& added = data_.nodes.back();
  added.isDefault = true;
  // A disabled default node is no default for anyone, so groups stay unbound.
  if (!added.enabled || added.outboundTag.empty()) return out;
  for (DeviceGroup& g : data_.groups) {
    if (g.outboundTag.empty()) g.outboundTag = added.outboundTag;
  }
  return out;
}

bool Store::UpdateNode(int32_t id, const std::function<void(ProxyNode&)>& change) {
  Lock lk(*this, true);
  return kNodes.update(data_, id, change, clock_);
}

bool Store::DeleteNode(int32_t id) {
  Lock lk(*this, true);
  if (!kNodes.remove(data_, id)) return false;
  for (ProxyNode& n : data_.nodes) {
    if (n.chainProxyId == id) n.chainProxyId = 0;
  }
  return true;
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

bool Store::SetDefaultNode(int32_t id) {
  Lock lk(*this, true);
  if (!findByID<ProxyNode>(data_.nodes, id)) return false;
  // Every node with the ID is the default node; there is normally one.
  for (ProxyNode& n : data_.nodes) n.isDefault = n.id == id;
  return true;
}

Status Store::SetNodeChainProxy(int32_t nodeId, int32_t chainProxyId) {
  Lock lk(*this, true);
  if (auto st = validateChainProxy(data_.nodes, nodeId, chainProxyId); !st) return st;
  ProxyNode* n = findByID<ProxyNode>(data_.nodes, nodeId);
  if (!n) return fail("节点不存在");
  n->chainProxyId = chainProxyId;
  return {};
}

int Store::ClearChainProxyRefs(int32_t id) {
  Lock lk(*this, true);
  int count = 0;
  for (ProxyNode& n : data_.nodes) {
    if (n.chainProxyId == id) {
      n.chainProxyId = 0;
      ++count;
    }
  }
  return count;
}

void Store::AccumulateNodeTraffic(const std::vector<NodeTraffic>& sample) {
  const std::string month = monthText(clock_.now());
  std::unordered_map<std::string_view, const NodeTraffic*> byTag;
  byTag.reserve(sample.size());
  for (const NodeTraffic& t : sample) byTag[t.tag] = &t;  // a repeated tag: the later entry counts

  Lock lk(*this, true);
  for (ProxyNode& n : data_.nodes) {
    auto it = byTag.find(n.outboundTag);
    if (it == byTag.end()) continue;
    const NodeTraffic& t = *it->second;
    if (t.upload == 0 && t.download == 0) continue;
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

int32_t Store::AddGroup(DeviceGroup group) {
  Lock lk(*this, true);
  return kGroups.add(data_, std::move(group), clock_);
}

bool Store::UpdateGroup(int32_t id, const std::function<void(DeviceGroup&)>& change) {
  Lock lk(*this, true);
  return kGroups.update(data_, id, change, clock_);
}

bool Store::DeleteGroup(int32_t id) {
  Lock lk(*this, true);
  return kGroups.remove(data_, id);
}

void Store::EnsureDefaultGroup(int32_t policyId) {
  Lock lk(*this, true);
  if (!data_.groups.empty()) return;
  DeviceGroup g;
  g.name = "所有设备";
  g.policyId = policyId;
  g.enabled = true;
  g.allDevices = true;
  kGroups.add(data_, std::move(g), clock_);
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

int32_t Store::AddNodeGroup(NodeGroup group) {
  Lock lk(*this, true);
  return kNodeGroups.add(data_, std::move(group), clock_);
}

bool Store::UpdateNodeGroup(int32_t id, const std::function<void(NodeGroup&)>& change) {
  Lock lk(*this, true);
  return kNodeGroups.update(data_, id, change, clock_);
}

bool Store::DeleteNodeGroup(int32_t id) {
  Lock lk(*this, true);
  return kNodeGroups.remove(data_, id);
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

int32_t Store::AddSubSource(SubSource source) {
  Lock lk(*this, true);
  return kSubSources.add(data_, std::move(source), clock_);
}

bool Store::UpdateSubSource(int32_t id, const std::function<void(SubSource&)>& change) {
  Lock lk(*this, true);
  return kSubSources.update(data_, id, change, clock_);
}

bool Store::DeleteSubSource(int32_t id) {
  Lock lk(*this, true);
  return kSubSources.remove(data_, id);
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

int32_t Store::AddSelfHostedServer(SelfHostedServer server) {
  Lock lk(*this, true);
  return kServers.add(data_, std::move(server), clock_);
}

bool Store::UpdateSelfHostedServer(int32_t id, const std::function<void(SelfHostedServer&)>& change) {
  Lock lk(*this, true);
  return kServers.update(data_, id, change, clock_);
}

bool Store::DeleteSelfHostedServer(int32_t id) {
  Lock lk(*this, true);
  return kServers.remove(data_, id);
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

int32_t Store::AddCustomPolicy(CustomPolicy policy) {
  Lock lk(*this, true);
  return kCustomPolicies.add(data_, std::move(policy), clock_);
}

bool Store::UpdateCustomPolicy(int32_t id, const std::function<void(CustomPolicy&)>& change) {
  Lock lk(*this, true);
  return kCustomPolicies.update(data_, id, change, clock_);
}

bool Store::DeleteCustomPolicy(int32_t id) {
  Lock lk(*this, true);
  return kCustomPolicies.remove(data_, id);
}

// ---- policy choice -----------------------------------------------------------

int32_t Store::GetActivePolicyID() const {
  Lock lk(*this, false);
  return data_.activePolicyId;
}

void Store::SetActivePolicyID(int32_t id) {
  Lock lk(*this, true);
  data_.activePolicyId = id;
}

bool Store::GetUseCustomPolicy() const {
  Lock lk(*this, false);
  return data_.useCustomPolicy;
}

void Store::SetUseCustomPolicy(bool use) {
  Lock lk(*this, true);
  data_.useCustomPolicy = use;
}

int32_t Store::GetActiveCustomPolicyID() const {
  Lock lk(*this, false);
  return data_.activeCustomPolicyId;
}

void Store::SetActiveCustomPolicyID(int32_t id) {
  Lock lk(*this, true);
  data_.activeCustomPolicyId = id;
}

std::vector<Policy> Store::GetPlatformPolicies() const {
  Lock lk(*this, false);
  return data_.platformPolicies;
}

void Store::SetPlatformPolicies(const std::vector<Policy>& /*policies*/) {
  Lock lk(*this, true);
  ensureBuiltInPoliciesLocked();
}

void Store::SetCachedPolicy(const std::optional<Policy>& policy) {
  if (!policy || policy->id <= 0) return;
  Lock lk(*this, true);
  data_.cachedPolicies[policy->id] = *policy;
}

// ---- settings ----------------------------------------------------------------

MobileAccess Store::GetMobileAccess() const {
  Lock lk(*this, false);
  return data_.mobileAccess;
}

void Store::SetMobileAccess(const MobileAccess& access) {
  Lock lk(*this, true);
  data_.mobileAccess = access;
}

HttpProxy Store::GetHttpProxy() const {
  Lock lk(*this, false);
  return data_.httpProxy;
}

void Store::SetHttpProxy(const HttpProxy& proxy) {
  Lock lk(*this, true);
  data_.httpProxy = proxy;
}

}  // namespace korb
