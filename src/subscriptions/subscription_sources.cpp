/*
 * Checks each add, rename, re-time or delete of a subscription source and carries it out as one
 * edit of the store. Both ways of adding meet in addPinged: the URL way downloads first, the text
 * way parses what it was handed, and from there the nodes are pinged, counted and saved together
 * with their source. Names, intervals and addresses are checked before any download, ping or edit,
 * so a refusal there leaves the store as it was. The slow work is done before the edit begins.
 */
#include "subscriptions/subscription_sources.h"

#include <algorithm>

#include "base/strings.h"
#include "base/time_text.h"
#include "base/utf8.h"
#include "core/app/app.h"
#include "core/links/link_url.h"
#include "core/store/store.h"
#include "core/system/logger.h"
#include "subscriptions/answer_status.h"
#include "subscriptions/subscription_content.h"
#include "subscriptions/subscription_expand.h"
#include "subscriptions/subscription_probe.h"
#include "subscriptions/subscription_url.h"

namespace korb {

namespace {

constexpr size_t kMaxSourceName = 100;
constexpr const char* kNameTooLong = "订阅名称不能超过100个字符";
constexpr const char* kPastedURL = "(粘贴)";
constexpr const char* kUnrefreshableURL = "订阅URL无效：需要可解析的 http 或 https 地址";

// A name is counted as it is stored: as sent on adding, blanks and all,
// trimmed on a rename. It goes out with every list of the sources.
Status checkStoredName(std::string_view name) {
  if (!isCleanOutsideText(name, OutsideText::Name)) return fail(refusal(400, "参数错误"));
  if (utf8CodePoints(name) > kMaxSourceName) return fail(refusal(400, kNameTooLong));
  return {};
}

// Pings the nodes and adds the source with them; the save's failure takes
// it back out.
Result<SourceAdded> addPinged(const SubscriptionRun& run, SubSource source, std::vector<SubNode> nodes) {
  pingSubscriptionNodes(nodes, run.pinger);
  // A ping cut short leaves every node looking dead.
  if (run.stop.stopped()) return fail(refusal(503, kServiceStopping));
  SourceAdded added;
  // Both counts are taken before the nodes move into the source, which leaves the vector unusable.
  added.total = static_cast<int64_t>(nodes.size());
  added.usable = std::ranges::count_if(nodes, subscriptionNodeQualifies);
  source.nodes = std::move(nodes);
  Store& store = run.app.store();
  // A time set by the caller marks a downloaded source. Pasted text comes without one, so neither
  // of its times is set here.
  const bool attempted = !source.lastAttemptAt.isZero();
  auto saved = store.update([&](StoreEdit& e) -> Status {
    // The time of adding is the time of the download, too.
    if (attempted) source.lastAttemptAt = source.updatedAt = Time::now(run.app.clock());
    // The source is moved out here, so this edit can run only once. The id comes from the store,
    // which is why added is complete only after the save.
    added.id = e.AddSubSource(std::move(source));
    return {};
  });
  if (!saved) {
    KLOG("[订阅] ⚠ 保存新订阅失败: %v", saved.error());
    return fail(saveRefusal(saved.error()));
  }
  return added;
}

}  // namespace

// The bound is tested before a byte is appended: with 101 characters, the first byte of the last
// one ends the loop, so the cut never splits a character.
std::string boundedSourceName(std::string_view outside) {
  std::string name;
  size_t count = 0;
  for (char c : outside) {
    if (c == '\0') continue;
    // Each byte that does not continue a sequence starts a character, as
    // the bound counts them.
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80 && ++count > kMaxSourceName) break;
    name += c;
  }
  return name;
}

Result<SourceAdded> addSubSourceByURL(const SubscriptionRun& run, const std::string& url, const std::string& name,
                                      int32_t intervalMinutes) {
  if (auto valid = validateSubscriptionRefreshInterval(intervalMinutes); !valid) {
    return fail(refusal(400, valid.error().message()));
  }
  if (auto valid = checkStoredName(name); !valid) return fail(valid.error());
  // What the schedule could never download again is not stored: it would
  // sit there with its first list for ever, skipped without a word.
  auto u = parseURL(trimSpace(url));
  if (!u || !isRefreshableSubscriptionURL(url)) return fail(refusal(400, kUnrefreshableURL));
  auto body = fetchSubscriptionURL(&run.app.store(), url, run.fetch,
                                   CallContext::withTimeout(kSubscriptionDownloadLimit, &run.stop));
  // Asked before the body's own error: a download broken off by the stop would otherwise be
  // answered with 400, as if the address were at fault.
  if (run.stop.stopped()) return fail(refusal(503, kServiceStopping));
  if (!body) return fail(refusal(400, body.error().message()));
  auto parsed = parseSubscriptionContent(std::move(*body));
  // Lets go of the downloaded text before the pings, which can take far longer than the parsing.
  body = std::string();
  if (!parsed) return fail(refusal(400, parsed.error().message()));
  std::vector<SubNode> nodes = std::move(*parsed);
  if (nodes.empty()) return fail(refusal(400, "未解析到任何节点"));

  SubSource source;
  // Named after the host, which the bound holds too; a refreshable URL
  // has one.
  source.name = name.empty() ? boundedSourceName(u->host) : name;
  source.url = url;
  source.refreshIntervalMinutes = intervalMinutes;
  // Must be set before addPinged, which reads it as the sign of a download and replaces it with
  // the time of the save.
  source.lastAttemptAt = Time::now(run.app.clock());
  // Copied for the log line, since the source is moved away in the call.
  const std::string shown = source.name;
  auto added = addPinged(run, std::move(source), std::move(nodes));
  if (added) KLOG("[订阅] 添加订阅 %s: %d 个节点, %d 个可用", shown, added->total, added->usable);
  return added;
}

Result<SourceAdded> addSubSourceFromText(const SubscriptionRun& run, const std::string& content,
                                         const std::string& name) {
  if (auto valid = checkStoredName(name); !valid) return fail(valid.error());
  auto parsed = parseSubscriptionContent(content);
  if (!parsed) return fail(refusal(400, parsed.error().message()));
  std::vector<SubNode> nodes = std::move(*parsed);
  if (nodes.empty()) return fail(refusal(400, "未解析到任何节点"));
  SubSource source;
  source.name = name.empty() ? "粘贴订阅" : name;
  source.url = kPastedURL;
  const std::string shown = source.name;
  auto added = addPinged(run, std::move(source), std::move(nodes));
  if (added) KLOG("[订阅] 粘贴添加 %s: %d 个节点, %d 个可用", shown, added->total, added->usable);
  return added;
}

Result<SourceEdit> editSubSource(Store& store, int32_t id, SourceEdit edit) {
  if (edit.name) {
    // Trimmed in place, so the check, the store, the log and the returned edit all see the same
    // name. Blanks alone count as empty.
    edit.name = std::string(trimSpace(*edit.name));
    if (edit.name->empty()) return fail(refusal(400, "订阅名称不能为空"));
    if (auto valid = checkStoredName(*edit.name); !valid) return fail(valid.error());
  }
  if (edit.intervalMinutes) {
    // Name and interval are both checked before the edit starts, so a bad interval never leaves a
    // new name behind.
    if (auto valid = validateSubscriptionRefreshInterval(*edit.intervalMinutes); !valid) {
      return fail(refusal(400, valid.error().message()));
    }
  }
  auto saved = store.update([&](StoreEdit& e) -> Status {
    // A field missing from the edit keeps its stored value. With both missing, the id is still
    // looked up and an unknown one answers 404.
    const bool found = e.UpdateSubSource(id, [&](SubSource& s) {
      if (edit.name) s.name = *edit.name;
      if (edit.intervalMinutes) s.refreshIntervalMinutes = *edit.intervalMinutes;
    });
    if (!found) return fail(refusal(404, "订阅不存在"));
    return {};
  });
  // Two kinds of failure arrive here: the 404 from the edit itself goes out unchanged, while one
  // holding NotSaved means the write failed and becomes a logged 500.
  if (!saved && !saved.error().find<NotSaved>()) return fail(saved.error());
  if (!saved) {
    KLOG("[订阅] 保存设置失败: ID=%d, err=%v", id, saved.error());
    return fail(refusal(500, "保存订阅设置失败"));
  }
  if (edit.name) KLOG("[订阅] 名称已更新: ID=%d, Name=%s", id, *edit.name);
  if (edit.intervalMinutes) KLOG("[订阅] 刷新周期已更新: ID=%d, Minutes=%d", id, *edit.intervalMinutes);
  return edit;
}

Status deleteSubSource(Store& store, int32_t id) {
  auto saved = store.update([&](StoreEdit& e) -> Status {
    // The groups are searched within the same edit that deletes, so both steps work on the same
    // data. Groups named A and B give "A、B" in the refusal.
    std::string users;
    for (const DeviceGroup& g : e.data().groups) {
      if (id > 0 && g.subSourceId == id) users += (users.empty() ? "" : "、") + g.name;
    }
    if (!users.empty()) return fail(refusal(409, "订阅正在被设备组使用: " + users));
    // An id of 0 or less is refused as unknown without asking the store; the loop above likewise
    // never counts a group as its user.
    if (id <= 0 || !e.DeleteSubSource(id)) return fail(refusal(404, "订阅不存在"));
    return {};
  });
  if (saved || !saved.error().find<NotSaved>()) return saved;
  KLOG("[订阅] ⚠ 删除订阅后保存失败: %v", saved.error());
  return fail(saveRefusal(saved.error()));
}

}  // namespace korb
