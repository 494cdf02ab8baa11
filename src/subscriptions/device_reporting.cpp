/*
 * Waits for the planned time, sends one report and turns its outcome into the next plan, until the
 * stop signal ends the loop. runDeviceReportLoop works from its own copy of the plan: the store is
 * read once at the start and written whenever a new time is set. After a report the failure count
 * is updated before the delay is worked out, since reportDelay expects the new count. The install
 * ID is made on first use, by the first report that has somewhere to go.
 */
#include "subscriptions/device_reporting.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/random.h"
#include "base/strings.h"
#include "core/store/store.h"
#include "core/system/logger.h"
#include "subscriptions/center_client.h"

namespace korb {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr auto kAfterSuccess = std::chrono::hours(6);
constexpr auto kFirstBackOff = std::chrono::minutes(15);
constexpr auto kBackOffCap = std::chrono::hours(6);

nanoseconds scaled(nanoseconds d, double factor) {
  return nanoseconds(static_cast<int64_t>(std::trunc(static_cast<double>(d.count()) * factor)));
}

// The stored plan as an instant, when the clock can hold it. data.json is
// anyone's to edit, and a time past the year 2262 (or before 1677) does not
// fit the clock's nanoseconds: such a plan is no plan and is drawn anew.
std::optional<WallTime> storedReportTime(int64_t ms) {
  // Both limits are cut toward zero to whole milliseconds, so a value that passes still fits when
  // widened to the clock's finer unit.
  constexpr int64_t kLatest = duration_cast<milliseconds>(WallTime::duration::max()).count();
  constexpr int64_t kEarliest = duration_cast<milliseconds>(WallTime::duration::min()).count();
  if (ms > kLatest || ms < kEarliest) return std::nullopt;
  return WallTime(duration_cast<WallTime::duration>(milliseconds(ms)));
}

int64_t unixMs(WallTime t) { return duration_cast<milliseconds>(t.time_since_epoch()).count(); }

}  // namespace

DeviceReportSchedule getDeviceReportSchedule(const Store& store) {
  return store.Read([](const StoreData& d) { return d.deviceReportSchedule; });
}

void saveDeviceReportSchedule(Store& store, const DeviceReportSchedule& plan) {
  auto saved = store.update([&](StoreEdit& e) -> Status {
    e.field(&StoreData::deviceReportSchedule) = plan;
    return {};
  });
  if (!saved) KLOG("[上报] ⚠ 保存上报计划失败: %v", saved.error());
}

Result<std::string> activityInstallID(Store& store) {
  std::string id = store.Read([](const StoreData& d) { return d.activityInstallId; });
  if (!id.empty()) return id;
  auto fresh = randomSelfHostedUUID();
  if (!fresh) return fail(fresh.error());
  auto saved = store.update([&](StoreEdit& e) -> Status {
    // Made meanwhile by another caller: that one stays.
    id = e.data().activityInstallId;
    if (id.empty()) e.field(&StoreData::activityInstallId) = id = *fresh;
    return {};
  });
  // id may already hold the new ID here, but one that was not saved is never handed out.
  if (!saved) return fail(saved.error());
  return id;
}

int32_t reportFailuresAfter(bool ok, int32_t failures) {
  if (ok) return 0;
  // A negative stored count is taken as 0, so -3 becomes 1, while 6 stays 6.
  return std::min(std::max(failures, 0) + 1, kMaxReportFailures);
}

nanoseconds reportDelay(bool ok, int32_t failures, double r) {
  // r = 0 gives 4 hours and r = 0.5 gives 6. With r below 1 the wait stays within
  // kReportPlanHorizon, so the loop does not take its own plan for a clock set back.
  if (ok) return scaled(kAfterSuccess, 2.0 / 3.0 + 2.0 / 3.0 * r);
  // Keeps the shift below between 0 and 5, whatever count is passed.
  const int32_t k = std::clamp(failures, 1, kMaxReportFailures);
  // Three failures give 15 min × 4 = 1 hour; six give 8 hours, cut to 6.
  const nanoseconds base = std::min<nanoseconds>(kFirstBackOff * (int64_t{1} << (k - 1)), kBackOffCap);
  // Capped again because the jitter could stretch 6 hours to 7.2.
  return std::min<nanoseconds>(scaled(base, 0.8 + 0.4 * r), kBackOffCap);
}

bool reportPlanOutOfRange(WallTime next, WallTime now) { return next <= now || next - now > kReportPlanHorizon; }

bool sendDeviceReport(const std::string& centerURL, const CenterClient* center, Store* store,
                      const StopSignal* cancel) {
  if (trimSpace(centerURL).empty() || !center || !store) return true;
  auto id = activityInstallID(*store);
  if (!id) return false;
  const nlohmann::json report = {{"install_id", *id}, {"platform", "openwrt"}};
  return center->withoutToken().doRequest("POST", "/client/devices/report", {}, &report, nullptr, cancel).has_value();
}

void runDeviceReportLoop(const DeviceReportLoopDeps& deps, const StopSignal& stop) {
  DeviceReportSchedule plan = getDeviceReportSchedule(deps.store);
  const std::optional<WallTime> stored = storedReportTime(plan.nextAtMs);
  WallTime next = stored.value_or(WallTime());
  // Only the time changes: the failure count is kept, so a clock change does not reset the
  // back-off.
  auto redraw = [&](WallTime now) {
    next = now + duration_cast<WallTime::duration>(scaled(kFirstReportWindow, deps.random()));
    plan.nextAtMs = unixMs(next);
    saveDeviceReportSchedule(deps.store, plan);
  };
  // A plan that came due while the service was down is also redrawn, which spreads the report over
  // the first window instead of sending it at once.
  if (!stored || reportPlanOutOfRange(next, deps.clock.now())) redraw(deps.clock.now());

  for (;;) {
    for (;;) {
      if (stop.stopped()) return;
      const WallTime now = deps.clock.now();
      // Set back, the clock would have the loop wait past the horizon.
      if (next - now > kReportPlanHorizon) redraw(now);
      if (now >= next) break;
      const nanoseconds left = duration_cast<nanoseconds>(next - now);
      // A slice of zero or less means one wait for all the time left.
      if (stop.waitFor(deps.slice.count() > 0 ? std::min(left, deps.slice) : left)) return;
    }
    const bool ok = deps.send(stop);
    if (stop.stopped()) return;
    plan.failures = reportFailuresAfter(ok, plan.failures);
    // The clock is read again so that the delay runs from the end of the report, however long
    // sending took.
    next = deps.clock.now() + duration_cast<WallTime::duration>(reportDelay(ok, plan.failures, deps.random()));
    plan.nextAtMs = unixMs(next);
    saveDeviceReportSchedule(deps.store, plan);
  }
}

}  // namespace korb
