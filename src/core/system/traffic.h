// Per-node traffic as the engine adapters measure it, and the recent history
// of it that the web API shows. The history lives in memory only: the counters
// that survive a restart are the nodes' own (Store::AccumulateNodeTraffic).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/time_text.h"

namespace korb {

// The traffic of one node since the previous sample.
struct NodeTraffic {
  std::string tag;  // the node's engine tag (outbound_tag)
  int64_t upload = 0;
  int64_t download = 0;
  int64_t total = 0;  // upload + download, filled by the producing adapter
  bool operator==(const NodeTraffic&) const = default;
};
void to_json(nlohmann::ordered_json& j, const NodeTraffic& v);

// One recorded sample. Its node map never changes after it is recorded, so
// copies of a point share it.
struct TrafficPoint {
  Time time;
  std::shared_ptr<const std::map<std::string, NodeTraffic>> nodes;
  int64_t totalUp = 0;
  int64_t totalDn = 0;
};
void to_json(nlohmann::ordered_json& j, const TrafficPoint& v);

// A sample's local clock time as the charts label it, "15:04:05".
std::string clockTimeText(const Time& t);

// One entry of a node's history; "time" is local clock time "15:04:05".
struct NodeHistoryEntry {
  std::string time;
  int64_t upload = 0;
  int64_t download = 0;
  int64_t total = 0;
};
void to_json(nlohmann::ordered_json& j, const NodeHistoryEntry& v);

// Totals of one engine tag since the service started.
struct NodeTrafficTotal {
  std::string tag;
  int64_t upload = 0;
  int64_t download = 0;
  int64_t total = 0;
};
void to_json(nlohmann::ordered_json& j, const NodeTrafficTotal& v);

struct TrafficSummary {
  int64_t totalUpload = 0;
  int64_t totalDownload = 0;
  std::vector<NodeTrafficTotal> nodes;  // in no fixed order
  Time time;                            // of the newest point; zero time when none
};
void to_json(nlohmann::ordered_json& j, const TrafficSummary& v);

class TrafficHistory {
 public:
  static constexpr size_t kMaxPoints = 120;

  explicit TrafficHistory(const Clock& clock = systemClock(), size_t maxLen = kMaxPoints);

  void Record(const std::vector<NodeTraffic>& sample);
  // The last n points, oldest first; every point when n <= 0 or n > held.
  std::vector<TrafficPoint> GetRecent(int n) const;
  // One entry per point (of the last n) that holds the tag, oldest first;
  // nothing at all (written as null) when no such point exists.
  std::optional<std::vector<NodeHistoryEntry>> GetNodeHistory(const std::string& tag, int n) const;
  TrafficSummary GetSummary() const;

 private:
  size_t firstOfLast(int n) const;

  const Clock& clock_;
  mutable std::shared_mutex mu_;
  std::deque<TrafficPoint> points_;  // oldest first, at most maxLen_
  size_t maxLen_;
  int64_t accumUp_ = 0;
  int64_t accumDn_ = 0;
  std::map<std::string, std::pair<int64_t, int64_t>> accumNodes_;
};

}  // namespace korb
