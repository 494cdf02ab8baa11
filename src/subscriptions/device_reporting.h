// The anonymous device report: a random install ID and the platform, sent
// to the center on a jittered schedule kept in data.json, so a restart
// resumes the plan instead of reporting at once. The first report comes
// within a minute of the first start, later ones every 4 to 8 hours, and
// failures back off from 15 minutes up to 6 hours.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "core/store/records.h"

namespace korb {

class Store;
class CenterClient;

inline constexpr int32_t kMaxReportFailures = 6;
// A stored plan further ahead than this is not believed (the clock moved).
inline constexpr auto kReportPlanHorizon = std::chrono::hours(8);
inline constexpr auto kFirstReportWindow = std::chrono::seconds(60);

// ---- the store's records of the report ----
DeviceReportSchedule getDeviceReportSchedule(const Store& store);
// Replaces the stored plan and saves; a failed save is logged and the plan
// stays in memory for the next save.
void saveDeviceReportSchedule(Store& store, const DeviceReportSchedule& plan);
// The install ID, made (a random version-4 UUID) and saved the first time.
// A failed save takes the new ID back and gives the save's error, so the
// next report tries again.
Result<std::string> activityInstallID(Store& store);

// ---- the plan, as pure arithmetic (r is a fraction in [0, 1)) ----
// After a report: failures back to 0 on success, else one more, at most 6.
int32_t reportFailuresAfter(bool ok, int32_t failures);
// The wait after a report: 4 to 8 hours after success; after k failures
// 15 min × 2^(k−1) (at most 6 h) × 0.8 to 1.2, at most 6 h.
std::chrono::nanoseconds reportDelay(bool ok, int32_t failures, double r);
// Whether a planned time is not to be waited for: passed, or further ahead
// than the horizon.
bool reportPlanOutOfRange(WallTime next, WallTime now);

// One report: POST "/client/devices/report" {install_id, platform
// "openwrt"} without a device token. True on success, and when there is
// nothing to send (no center URL, client or store). cancel ends a send at
// shut-down.
bool sendDeviceReport(const std::string& centerURL, const CenterClient* center, Store* store, const StopSignal* cancel);

struct DeviceReportLoopDeps {
  Store& store;
  const Clock& clock;
  std::function<double()> random;                            // a fresh fraction in [0, 1) per call
  std::function<bool(const StopSignal&)> send;               // one report
  std::chrono::nanoseconds slice = std::chrono::minutes(1);  // longest single wait
};

// Reports on the stored plan until stop fires. Waits follow the wall clock
// but look at it at least every slice, so a clock set back (NTP after boot)
// never leaves the loop waiting beyond the horizon: such a plan is drawn
// anew within a minute. A stop during a report ends the loop without
// saving.
void runDeviceReportLoop(const DeviceReportLoopDeps& deps, const StopSignal& stop);

}  // namespace korb
