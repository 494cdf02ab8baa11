#include "subscriptions/subscription_refresh.h"

#include <ctime>
#include <unordered_map>

#include "base/time_text.h"
#include "core/app/app.h"
#include "core/store/store.h"
#include "core/system/logger.h"
#include "subscriptions/answer_status.h"
#include "subscriptions/subscription_content.h"
#include "subscriptions/subscription_expand.h"
#include "subscriptions/subscription_probe.h"
#include "subscriptions/subscription_url.h"

namespace korb {

namespace {

constexpr auto kDailyRetry = std::chrono::minutes(30);

// 00:00 of now's date in the local zone (what mktime makes of it on a day
// whose midnight a daylight-saving change skips).
WallTime localMidnight(WallTime now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  local.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

// The attempt's time and error stay in memory when the disk refuses them:
// they keep the schedule from retrying every minute.
void storeRefreshError(Store& store, int32_t id, const std::string& text) {
  store.editUnsaved(Store::Unsaved::keptOnFailure,
                    [&](StoreEdit& e) { e.UpdateSubSource(id, [&](SubSource& s) { s.lastError = text; }); });
  if (auto saved = store.Save(); !saved) KLOG("[订阅] ⚠ 保存刷新错误失败: %v", saved.error());
}

}  // namespace

bool subscriptionRefreshDue(const SubSource& source, WallTime now) {
  if (!isRefreshableSubscriptionURL(source.url)) return false;
  // Compared as stored, in seconds: data.json may hold any time of the years
  // 1 to 9999 and any interval, and most of them do not fit the clock's
  // nanoseconds.
  auto after = [](Time t, int64_t seconds) {
    t.sec += seconds;
    return t;
  };
  const Time current = Time::fromWall(now);
  if (source.refreshIntervalMinutes > 0) {
    const Time last = std::max(source.updatedAt, source.lastAttemptAt);
    if (last.isZero()) return true;
    return current >= after(last, int64_t{source.refreshIntervalMinutes} * 60);
  }
  const Time midnight = Time::fromWall(localMidnight(now));
  if (!source.updatedAt.isZero() && source.updatedAt >= midnight) return false;
  if (!source.lastAttemptAt.isZero()) {
    const Time& attempt = source.lastAttemptAt;
    if (attempt >= midnight && current < after(attempt, kDailyRetry.count() * 60)) return false;
  }
  return true;
}

void preserveSubscriptionNodeState(std::vector<SubNode>& fresh, const std::vector<SubNode>& old) {
  // By the link itself, else by what the engine reads of it: a node whose
  // provider renamed it is the same server, and losing its test result
  // would change which nodes the engine gets.
  std::unordered_map<std::string_view, const SubNode*> byLink;
  std::unordered_map<std::string, const SubNode*> byIdentity;
  byLink.reserve(old.size());
  byIdentity.reserve(old.size());
  for (const SubNode& n : old) {
    byLink[n.link] = &n;
    byIdentity[subscriptionLinkIdentity(n.link)] = &n;
  }
  for (SubNode& n : fresh) {
    const SubNode* match = nullptr;
    if (auto it = byLink.find(n.link); it != byLink.end()) {
      match = it->second;
    } else if (auto same = byIdentity.find(subscriptionLinkIdentity(n.link)); same != byIdentity.end()) {
      match = same->second;
    }
    if (!match) continue;
    const SubNode& o = *match;
    n.added = o.added;
    n.testOk = o.testOk;
    n.testResult = o.testResult;
    n.testIp = o.testIp;
    n.connectLatency = o.connectLatency;
    n.latency = o.connectLatency;
  }
}

Result<RefreshOutcome> refreshSubSource(const SubscriptionRun& run, int32_t id) {
  Store& store = run.app.store();
  auto claim = run.activity.claim(id);
  if (!claim) return fail(refusal(409, kSourceBusy));
  // Its name and address; the old list is merged from the store itself.
  struct Head {
    std::string name, url;
  };
  const std::optional<Head> source = store.Read([&](const StoreData& d) -> std::optional<Head> {
    for (const SubSource& s : d.subSources) {
      if (s.id == id) return Head{s.name, s.url};
    }
    return std::nullopt;
  });
  if (!source) return fail(refusal(404, "订阅不存在"));
  if (!isRefreshableSubscriptionURL(source->url)) return fail(refusal(400, "粘贴内容不支持定时刷新"));

  // The attempt's time goes to disk with its outcome, in the one save that
  // follows: with a few large sources data.json runs to megabytes, and a
  // save of its own would encode all of it once more per refresh. Memory
  // has it from now, so the schedule does not pick the source again.
  const Time attempt = Time::now(run.app.clock());
  store.editUnsaved(Store::Unsaved::batched, [&](StoreEdit& e) {
    e.UpdateSubSource(id, [&](SubSource& s) {
      s.lastAttemptAt = attempt;
      s.lastError.clear();
    });
  });

  auto body = fetchSubscriptionURL(&store, source->url, run.fetch,
                                   CallContext::withTimeout(kSubscriptionDownloadLimit, &run.stop));
  if (run.stop.stopped()) return fail(refusal(503, kServiceStopping));
  if (!body) {
    storeRefreshError(store, id, body.error().message());
    return fail(refusal(400, body.error().message()));
  }
  auto parsed = parseSubscriptionContent(std::move(*body));
  body = std::string();
  if (!parsed) {
    // The stored nodes stay; the source shows why they were not replaced.
    storeRefreshError(store, id, parsed.error().message());
    return fail(refusal(400, parsed.error().message()));
  }
  std::vector<SubNode> nodes = std::move(*parsed);
  if (nodes.empty()) {
    storeRefreshError(store, id, "未解析到任何节点");
    return fail(refusal(400, "未解析到任何节点"));
  }

  pingSubscriptionNodes(nodes, run.pinger);
  // A ping cut short leaves every node looking dead: such a list is not
  // stored.
  if (run.stop.stopped()) return fail(refusal(503, kServiceStopping));
  RefreshOutcome out;
  out.total = static_cast<int64_t>(nodes.size());
  for (const SubNode& n : nodes) out.reachable += n.pingOk || n.pingLatency > 0;

  // The state is carried over from the list as it is now, inside the same
  // change: a node copied while the download ran keeps its mark.
  const Time done = Time::now(run.app.clock());
  auto saved = store.update([&](StoreEdit& e) -> Status {
    const bool found = e.UpdateSubSource(id, [&](SubSource& s) {
      preserveSubscriptionNodeState(nodes, s.nodes);
      s.nodes = std::move(nodes);
      s.updatedAt = done;
      s.lastAttemptAt = attempt;
      s.lastError.clear();
    });
    if (!found) return fail(refusal(404, "订阅不存在"));
    return {};
  });
  if (!saved && !saved.error().find<NotSaved>()) return fail(saved.error());
  if (!saved) return fail(refusal(500, errorf("保存订阅刷新结果: %w", saved.error()).message()));

  // A list that gives the engine what it has (the usual refresh: the
  // provider's list as before) is no reason to cut every connection.
  if (engineHasSourceAsStored(run, id)) return out;
  out.reloadError = reapplyForSource(run, id);
  if (!out.reloadError.empty()) {
    KLOG("[订阅] %s 已刷新，但重新应用动态出口失败: %v", source->name, out.reloadError);
  }
  return out;
}

void refreshDueSubSources(const SubscriptionRun& run, WallTime now) {
  // What the schedule looks at, without the node lists: a pass every minute
  // must not copy thousands of nodes.
  const std::vector<SubSource> sources = run.app.store().Read([](const StoreData& d) {
    std::vector<SubSource> heads;
    heads.reserve(d.subSources.size());
    for (const SubSource& s : d.subSources) {
      SubSource h;
      h.id = s.id;
      h.name = s.name;
      h.url = s.url;
      h.refreshIntervalMinutes = s.refreshIntervalMinutes;
      h.updatedAt = s.updatedAt;
      h.lastAttemptAt = s.lastAttemptAt;
      heads.push_back(std::move(h));
    }
    return heads;
  });
  for (const SubSource& s : sources) {
    if (run.stop.stopped()) return;
    if (!subscriptionRefreshDue(s, now)) continue;
    // Someone is refreshing or testing it right now: the next pass looks
    // again.
    if (run.activity.busy(s.id)) continue;
    KLOG("[订阅定时刷新] 开始刷新 %s", s.name);
    auto r = refreshSubSource(run, s.id);
    if (!r) {
      KLOG("[订阅定时刷新] %s 刷新失败: %v", s.name, r.error());
      continue;
    }
    KLOG("[订阅定时刷新] %s 刷新完成: %d 个节点，%d 个 Ping 可达", s.name, r->total, r->reachable);
  }
}

}  // namespace korb
