/*
 * Runs engine tests on the nodes of one subscription source and copies chosen nodes into the
 * owner's own list. Both test calls first refuse during a reload, then claim the source, test
 * copies of its nodes outside the store, merge the figures back and finally reapply the source.
 * The copy calls take no claim: they mark and add nodes within a single store update. Refusals
 * raised inside an update reach the caller unchanged, while a NotSaved error is logged and turned
 * into a refusal of its own.
 */
#include "subscriptions/source_node_tests.h"

#include <unordered_map>

#include "core/app/app.h"
#include "core/store/store.h"
#include "core/system/logger.h"
#include "subscriptions/answer_status.h"
#include "subscriptions/subscription_expand.h"
#include "subscriptions/subscription_probe.h"

namespace korb {

namespace {

// Only measured figures move; the name, link, protocol and added mark of the target stay as the
// store has them now.
void takeFigures(SubNode& to, const SubNode& tested) {
  to.country = tested.country;
  to.testOk = tested.testOk;
  to.testResult = tested.testResult;
  to.testIp = tested.testIp;
  to.pingOk = tested.pingOk;
  to.pingLatency = tested.pingLatency;
  to.connectLatency = tested.connectLatency;
  to.latency = tested.latency;
}

// The figures of the tested nodes into the source's list as it is now, by
// link, saved; a refusal of 404 when the source is gone.
Status mergeTested(Store& store, int32_t sourceId, const std::vector<SubNode>& tested) {
  std::unordered_map<std::string_view, const SubNode*> byLink;
  // The keys are views into the links of tested, which must outlive the map. If two tested nodes
  // share a link, the later one's figures win.
  for (const SubNode& n : tested) byLink[n.link] = &n;
  auto saved = store.update([&](StoreEdit& e) -> Status {
    const bool found = e.UpdateSubSource(sourceId, [&](SubSource& s) {
      for (SubNode& n : s.nodes) {
        // Nodes whose link was not tested keep their old figures, and tested nodes no longer in
        // the list are dropped.
        if (auto it = byLink.find(n.link); it != byLink.end()) takeFigures(n, *it->second);
      }
    });
    if (!found) return fail(refusal(404, "订阅不存在"));
    return {};
  });
  if (saved || !saved.error().find<NotSaved>()) return saved;
  KLOG("[订阅] ⚠ 保存测试结果失败: %v", saved.error());
  return fail(refusal(500, "保存测试结果失败"));
}

Status checkTestable(const SubscriptionRun& run) {
  if (run.app.reloading()) return fail(refusal(409, kTestWhileReloading));
  return {};
}

// The connect latency becomes the own node's testLatency. The country is not carried over, and the
// ID comes later from AddNode.
ProxyNode ownNode(const SubNode& sub) {
  ProxyNode n;
  n.name = sub.name;
  n.protocol = sub.protocol;
  n.link = sub.link;
  n.testResult = sub.testResult;
  n.testIp = sub.testIp;
  n.pingLatency = sub.pingLatency;
  n.testLatency = sub.connectLatency;
  n.enabled = true;
  return n;
}

}  // namespace

Result<SourceNodeTested> testSourceNode(const SubscriptionRun& run, int32_t sourceId, int64_t index) {
  if (auto st = checkTestable(run); !st) return fail(st.error());
  Store& store = run.app.store();
  struct Found {
    bool source = false;
    std::optional<SubNode> node;
  };
  // The node is copied out, so the slow test runs after the read has ended. With three nodes,
  // index 2 is found, while 3 or -1 leaves node empty and gives the 400 below.
  const Found found = store.Read([&](const StoreData& d) {
    Found f;
    for (const SubSource& s : d.subSources) {
      if (s.id != sourceId) continue;
      f.source = true;
      if (index >= 0 && static_cast<size_t>(index) < s.nodes.size()) f.node = s.nodes[static_cast<size_t>(index)];
    }
    return f;
  });
  if (!found.source) return fail(refusal(404, "订阅不存在"));
  if (!found.node) return fail(refusal(400, "节点索引无效"));
  auto claim = run.activity.claim(sourceId);
  if (!claim) return fail(refusal(409, kSourceBusy));

  SourceNodeTested out{*found.node, ""};
  testSubscriptionNodeWithKernel(run.app.kernel(), out.node, static_cast<int>(index), run.pinger, &run.stop);
  if (run.stop.stopped()) return fail(refusal(503, kServiceStopping));
  if (auto merged = mergeTested(store, sourceId, {out.node}); !merged) return fail(merged.error());
  // A failed reapply does not undo the saved figures; it is reported beside them in the answer.
  out.reloadError = reapplyForSource(run, sourceId);
  return out;
}

Result<SourceNodesTested> testAllSourceNodes(const SubscriptionRun& run, int32_t sourceId) {
  if (auto st = checkTestable(run); !st) return fail(st.error());
  Store& store = run.app.store();
  auto claim = run.activity.claim(sourceId);
  // A missing source is told apart from a busy one, so the caller gets 404 rather than 409.
  if (!claim) {
    if (!store.GetSubSource(sourceId)) return fail(refusal(404, "订阅不存在"));
    return fail(refusal(409, kSourceBusy));
  }
  auto source = store.GetSubSource(sourceId);
  if (!source) return fail(refusal(404, "订阅不存在"));

  std::vector<SubNode> nodes = std::move(source->nodes);
  SourceNodesTested out;
  out.total = static_cast<int64_t>(nodes.size());
  std::shared_ptr<Kernel> kernel = run.app.kernel();
  size_t done = 0;
  for (; done < nodes.size() && !run.stop.stopped(); ++done) {
    // Testing a copy keeps half-written figures out of nodes when the stop comes midway.
    SubNode tested = nodes[done];
    testSubscriptionNodeWithKernel(kernel, tested, static_cast<int>(done), run.pinger, &run.stop);
    // A test cut short says nothing about the node.
    if (run.stop.stopped()) break;
    nodes[done] = std::move(tested);
    out.ok += nodes[done].testOk && nodes[done].testResult == "ok";
  }
  // Keeps finished tests only: a stop during the third of ten nodes leaves done at 2, so two
  // results are saved before the 503.
  nodes.resize(done);
  if (auto merged = mergeTested(store, sourceId, nodes); !merged) return fail(merged.error());
  if (run.stop.stopped()) return fail(refusal(503, kServiceStopping));
  out.reloadError = reapplyForSource(run, sourceId);
  return out;
}

Result<int32_t> copySourceNode(Store& store, int32_t sourceId, int64_t index) {
  std::optional<SubNode> picked;
  int32_t id = 0;
  auto saved = store.update([&](StoreEdit& e) -> Status {
    const bool found = e.UpdateSubSource(sourceId, [&](SubSource& s) {
      if (index < 0 || static_cast<size_t>(index) >= s.nodes.size()) return;
      SubNode& n = s.nodes[static_cast<size_t>(index)];
      picked = n;
      n.added = true;
    });
    if (!found) return fail(refusal(404, "订阅不存在"));
    // The source exists but the index was out of range, so nothing was picked or marked.
    if (!picked) return fail(refusal(400, "节点索引无效"));
    id = e.AddNode(ownNode(*picked));
    return {};
  });
  if (!saved && !saved.error().find<NotSaved>()) return fail(saved.error());
  if (!saved) {
    KLOG("[订阅] ⚠ 添加节点后保存失败: %v", saved.error());
    return fail(saveRefusal(saved.error()));
  }
  KLOG("[订阅] 添加节点: %s (ID=%d)", picked->name, id);
  return id;
}

Result<int64_t> copyUsableSourceNodes(Store& store, int32_t sourceId) {
  // Chosen, marked and copied in one change: two copy-alls at once never
  // copy a node twice.
  std::vector<SubNode> picked;
  std::string name;
  auto saved = store.update([&](StoreEdit& e) -> Status {
    const bool found = e.UpdateSubSource(sourceId, [&](SubSource& s) {
      name = s.name;
      for (SubNode& n : s.nodes) {
        // An untested node with a ping latency of 40 qualifies; one whose last test result is an
        // error text does not.
        if (n.added || !subscriptionNodeQualifies(n)) continue;
        n.added = true;
        picked.push_back(n);
      }
    });
    if (!found) return fail(refusal(404, "订阅不存在"));
    for (const SubNode& n : picked) e.AddNode(ownNode(n));
    return {};
  });
  if (!saved && !saved.error().find<NotSaved>()) return fail(saved.error());
  if (!saved) {
    KLOG("[订阅] ⚠ 一键添加后保存失败: %v", saved.error());
    return fail(saveRefusal(saved.error()));
  }
  KLOG("[订阅] 一键添加 %d 个节点 (来源: %s)", static_cast<int64_t>(picked.size()), name);
  // Zero is a success too: nothing was left to copy.
  return static_cast<int64_t>(picked.size());
}

}  // namespace korb
