#include "subscriptions/subscription_expand.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <unordered_set>

#include "base/sha256.h"
#include "base/strings.h"
#include "core/links/country.h"
#include "core/links/link_helpers.h"
#include "core/links/share_links.h"

namespace korb {

namespace {

// What one source resolves to during one expansion.
struct SourceTarget {
  std::string outboundTag;
  int32_t nodeGroupId = 0;
};

// Unmeasured latencies sort after every measured one.
int64_t latencyKey(const SubNode& n) {
  const int32_t key = n.connectLatency > 0 ? n.connectLatency : n.pingLatency;
  return key > 0 ? key : std::numeric_limits<int64_t>::max();
}

// A usable node with what tells it apart for the engine.
struct Usable {
  const SubNode* node;
  std::string identity;
};

std::string runtimeTag(int32_t sourceId, std::string_view identity) {
  Sha256 h;
  h.update(identity);
  return strf("sub-%d-%s", sourceId, h.hexDigest().substr(0, 12));
}

ProxyNode runtimeNode(int32_t id, int32_t sourceId, const Usable& usable) {
  const SubNode& sub = *usable.node;
  ProxyNode n;
  n.id = id;
  n.name = sub.name;
  n.protocol = sub.protocol;
  n.link = sub.link;
  n.country = sub.country;
  n.outboundTag = runtimeTag(sourceId, usable.identity);
  n.testResult = sub.testResult;
  n.testIp = sub.testIp;
  n.pingLatency = sub.pingLatency;
  n.testLatency = sub.connectLatency;
  n.enabled = true;
  n.nodeType = "sub_source";
  // No override: the country follows the name and the server address.
  refreshNodeCountry(n);
  return n;
}

// Counts on from the highest ID in use; a store that already holds the
// largest ID has none left to give.
Result<int32_t> nextId(int32_t& last) {
  if (last == std::numeric_limits<int32_t>::max()) return fail("运行时节点 ID 已用尽");
  return ++last;
}

}  // namespace

bool isUsableSubscriptionNode(const SubNode& node) {
  return !trimSpace(node.link).empty() && subscriptionNodeQualifies(node);
}

bool subscriptionNodeQualifies(const SubNode& node) {
  const bool passed = node.testOk && (node.testResult.empty() || node.testResult == "ok");
  const bool untested = node.testResult.empty() || node.testResult == "untested";
  return passed || (untested && (node.pingOk || node.pingLatency > 0));
}

namespace {

// A vmess payload without its name, as JSON text with its keys in order.
std::optional<std::string> vmessIdentity(std::string_view payload) {
  auto doc = decodeVMessPayload(payload);
  if (!doc) return std::nullopt;
  doc->erase("ps");
  return "vmess://" + doc->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An ssr link's decoded text without the parameters that only label it.
std::optional<std::string> ssrIdentity(std::string_view encoded) {
  auto decoded = base64Decode(encoded);
  if (!decoded) return std::nullopt;
  const std::string_view text = *decoded;
  const size_t query = text.find("/?");
  if (query == std::string_view::npos) return "ssr://" + *decoded;
  std::string out = "ssr://" + std::string(text.substr(0, query + 2));
  bool first = true;
  for (std::string_view param : splitOn(text.substr(query + 2), '&')) {
    const std::string_view key = cutBefore(param, "=");
    if (key == "remarks" || key == "group") continue;
    if (!first) out += '&';
    out += param;
    first = false;
  }
  return out;
}

bool hasScheme(std::string_view link, std::string_view scheme) {
  return link.size() >= scheme.size() && equalFoldASCII(link.substr(0, scheme.size()), scheme);
}

// The usable nodes in their order, pointing into the source: the
// expansion copies each once, into its runtime node.
std::vector<Usable> usableNodes(const SubSource& source) {
  std::vector<Usable> kept;
  std::unordered_set<std::string> seen;
  for (const SubNode& n : source.nodes) {
    if (!isUsableSubscriptionNode(n)) continue;
    std::string identity = subscriptionLinkIdentity(n.link);
    if (!seen.insert(identity).second) continue;
    kept.push_back({&n, std::move(identity)});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Usable& a, const Usable& b) {
    const int64_t ka = latencyKey(*a.node), kb = latencyKey(*b.node);
    if (ka != kb) return ka < kb;
    return a.node->name < b.node->name;  // bytes, as std::string compares
  });
  return kept;
}

}  // namespace

std::string subscriptionLinkIdentity(std::string_view link) {
  const std::string_view body = cutBefore(trimSpace(link), "#");
  std::optional<std::string> identity;
  if (hasScheme(body, "vmess://")) identity = vmessIdentity(body.substr(8));
  if (hasScheme(body, "ssr://")) identity = ssrIdentity(body.substr(6));
  return identity ? std::move(*identity) : std::string(body);
}

std::string subscriptionEngineView(const SubSource& source) {
  const std::vector<Usable> usable = usableNodes(source);
  std::vector<std::string_view> links;
  links.reserve(usable.size());
  for (const Usable& u : usable) links.push_back(u.identity);
  std::sort(links.begin(), links.end());
  Sha256 h;
  const std::string id = std::to_string(source.id);
  h.update(id);
  for (std::string_view link : links) {
    // Each link after its length: no two lists hash alike by where one
    // link ends and the next begins.
    const std::string length = "\n" + std::to_string(link.size()) + "\n";
    h.update(length);
    h.update(link);
  }
  return h.hexDigest();
}

std::vector<SubNode> availableSubscriptionNodes(const SubSource& source) {
  std::vector<SubNode> out;
  for (const Usable& u : usableNodes(source)) out.push_back(*u.node);
  return out;
}

std::string subscriptionRuntimeNodeTag(int32_t sourceId, std::string_view link) {
  return runtimeTag(sourceId, subscriptionLinkIdentity(link));
}

Result<ExpandedOutbounds> expandSubscriptionSourceOutbounds(std::vector<ProxyNode> nodes,
                                                            std::vector<DeviceGroup> groups,
                                                            std::vector<NodeGroup> nodeGroups,
                                                            const std::vector<SubSource>& sources,
                                                            StoredIdFloor floor) {
  // The sources the groups name, in the order groups first name them, each
  // with its usable nodes; the first group whose source is missing or has
  // none stops everything.
  struct Plan {
    const SubSource* source;
    std::vector<Usable> usable;
  };
  std::vector<Plan> plans;
  std::map<int32_t, size_t> planOf;
  size_t runtimeCount = 0;
  for (const DeviceGroup& group : groups) {
    if (group.subSourceId <= 0 || planOf.contains(group.subSourceId)) continue;
    auto source =
        std::find_if(sources.begin(), sources.end(), [&](const SubSource& s) { return s.id == group.subSourceId; });
    if (source == sources.end()) return fail(strf("设备组「%s」引用的订阅链接不存在", group.name));
    std::vector<Usable> usable = usableNodes(*source);
    if (usable.empty()) return fail(strf("订阅链接「%s」当前没有检测可用的节点", source->name));
    runtimeCount += usable.size();
    planOf.emplace(group.subSourceId, plans.size());
    plans.push_back({&*source, std::move(usable)});
  }
  if (plans.empty()) return ExpandedOutbounds{std::move(nodes), std::move(groups), std::move(nodeGroups)};

  int32_t lastNodeId = std::max(floor.nodeId, 0);
  for (const ProxyNode& n : nodes) lastNodeId = std::max(lastNodeId, n.id);
  int32_t lastGroupId = std::max(floor.nodeGroupId, 0);
  for (const NodeGroup& g : nodeGroups) lastGroupId = std::max(lastGroupId, g.id);

  nodes.reserve(nodes.size() + runtimeCount);
  std::vector<SourceTarget> targets;
  targets.reserve(plans.size());
  for (const Plan& plan : plans) {
    std::vector<int32_t> ids;
    ids.reserve(plan.usable.size());
    for (const Usable& sub : plan.usable) {
      auto id = nextId(lastNodeId);
      if (!id) return fail(id.error());
      nodes.push_back(runtimeNode(*id, plan.source->id, sub));
      ids.push_back(*id);
    }
    SourceTarget target;
    if (ids.size() == 1) {
      target.outboundTag = nodes.back().outboundTag;
    } else {
      auto id = nextId(lastGroupId);
      if (!id) return fail(id.error());
      NodeGroup runtime;
      runtime.id = *id;
      runtime.name = plan.source->name;
      runtime.strategy = "leastLoad";
      runtime.nodeIds = std::move(ids);
      runtime.enabled = true;
      nodeGroups.push_back(std::move(runtime));
      target.nodeGroupId = *id;
    }
    targets.push_back(std::move(target));
  }
  for (DeviceGroup& group : groups) {
    if (group.subSourceId <= 0) continue;
    const SourceTarget& target = targets[planOf.at(group.subSourceId)];
    group.outboundTag = target.outboundTag;
    group.nodeGroupId = target.nodeGroupId;
  }
  return ExpandedOutbounds{std::move(nodes), std::move(groups), std::move(nodeGroups)};
}

}  // namespace korb
