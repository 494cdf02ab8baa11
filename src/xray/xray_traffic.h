// Per-node traffic of the Xray engine: the engine keeps running byte totals
// per outbound; the service turns them into the bytes moved since the
// previous reading.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/command.h"
#include "base/error.h"
#include "core/system/traffic.h"
#include "xray/xray_stats_reader.h"

namespace korb {

// A query of the engine's own counters answers at once; one that hangs is
// killed so the traffic loop goes on.
inline constexpr std::chrono::seconds kStatsQueryTimeout{5};

// Runs "<bin> api statsquery --server=127.0.0.1:10085" and reads its counters
// as the output arrives; nothing when the command fails, times out (logged)
// or its output cannot be read (logged).
std::optional<XrayCounters> queryAllStatsViaCmd(CommandRunner& run, const std::string& binPath);

// Fills each entry of the sample, which arrives tagged with a node's stored
// tag, with the uplink and downlink growth from previous to current of the
// counters the engine keeps under the node's engine tag. A counter that went
// down started again, so its whole current value is new traffic.
void xrayTrafficDeltas(std::vector<NodeTraffic>& sample, const XrayCounters& current, const XrayCounters& previous);

// The baseline of the readings. One per service, shared by every Xray
// adapter it builds, not tied to one adapter.
class XrayTrafficBaseline {
 public:
  // The whole reading: query, deltas against the previous reading, new
  // baseline. A failed query gives zeros and keeps the baseline, so the next
  // good reading reports everything since the last good one. One reader at a
  // time (the traffic loop); the query runs without the lock.
  void collect(CommandRunner& run, const std::string& binPath, std::vector<NodeTraffic>& sample);

  // Forgets the baseline. Every engine start calls it once the old engine is
  // gone, so totals of the old engine never become the baseline of the new
  // one (which would lose the new engine's first bytes) and the first
  // reading of the new engine counts from zero.
  void reset();

 private:
  std::mutex mu_;
  XrayCounters previous_;
  uint64_t generation_ = 0;  // counts resets
};

}  // namespace korb
