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

// Runs "<bin> api statsquery --server=127.0.0.1:10085" and hands its
// counters to the sink as the output arrives; false when the command fails,
// times out (logged) or its output cannot be read (logged), the sink having
// seen what came before the fault.
bool queryStatsViaCmd(CommandRunner& run, const std::string& binPath, XrayCounterSink sink);

// The same query, its counters kept by name; nothing where it fails.
std::optional<XrayCounters> queryAllStatsViaCmd(CommandRunner& run, const std::string& binPath);

// Fills each entry of the sample, which arrives tagged with a node's stored
// tag, with the uplink and downlink growth from previous to current of the
// counters the engine keeps under the node's engine tag. A counter that went
// down started again, so its whole current value is new traffic.
void xrayTrafficDeltas(std::vector<NodeTraffic>& sample, const XrayCounters& current, const XrayCounters& previous);

// The baseline of the readings. One per service, shared by every Xray
// adapter it builds, not tied to one adapter.
//
// A router with every node in use has two counters per node, and the engine
// names each in full. The baseline keeps no name per counter: per node that
// ever moved, its stored tag with its two totals, sorted by tag. A reading
// is matched against the sample as it arrives, the totals written into the
// sample's own entries, so a sample builds nothing that grows with the
// counters' names.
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
  struct Totals {
    std::string tag;  // stored tag
    int64_t up = 0;
    int64_t down = 0;
  };

  std::mutex mu_;
  std::vector<Totals> previous_;  // sorted by tag, nodes with a total only
  uint64_t generation_ = 0;       // counts resets
};

}  // namespace korb
