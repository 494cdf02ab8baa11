// Per-node traffic as the engine adapters measure it, and the recent history
// of it that the web API shows. The history lives in memory only: the counters
// that survive a restart are the nodes' own (Store::AccumulateNodeTraffic).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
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

// One recorded sample as the charts read it: when, and the sums of its
// entries.
struct TrafficPoint {
  Time time;
  int64_t totalUp = 0;
  int64_t totalDn = 0;
};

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

// The last samples in memory, laid out for a router with thousands of
// nodes of which few carry traffic at a time: a point holds figures only
// for the nodes that moved, and which nodes the sample named as one bit per
// node, shared by consecutive points that named the same nodes. Idle nodes
// thus cost nothing per point, yet still show as zero in a node's history.
class TrafficHistory {
 public:
  static constexpr size_t kMaxPoints = 120;

  explicit TrafficHistory(const Clock& clock = systemClock(), size_t maxLen = kMaxPoints);

  // A repeated tag in one sample: its later entry is the point's figure,
  // while the totals count both. An entry's total is taken as its upload
  // plus download, as the adapters fill it.
  void Record(const std::vector<NodeTraffic>& sample);
  // The last n points, oldest first; every point when n <= 0 or n > held.
  std::vector<TrafficPoint> GetRecent(int n) const;
  // One entry per point (of the last n) whose sample named the tag, oldest
  // first; nothing at all (written as null) when no such point exists.
  std::optional<std::vector<NodeHistoryEntry>> GetNodeHistory(const std::string& tag, int n) const;
  // The nodes in order of their tags.
  TrafficSummary GetSummary() const;

 private:
  // A node's figures in a point where it moved.
  struct Moved {
    uint32_t tag;  // index into tags_
    int64_t up;
    int64_t down;
  };
  // The tags a sample named, bit i for tag index i.
  using TagSet = std::vector<uint64_t>;
  struct Point {
    Time time;
    int64_t totalUp = 0;
    int64_t totalDn = 0;
    std::vector<Moved> moved;  // by tag index
    std::shared_ptr<const TagSet> sampled;
  };
  // A tag and what it moved since the service started. A tag stays for the
  // life of the process, as the summary names every tag ever recorded.
  struct TagTotals {
    const std::string* name;  // the key in tagIndex_
    int64_t up = 0;
    int64_t down = 0;
  };

  uint32_t intern(const std::string& tag);
  size_t firstOfLast(int n) const;

  const Clock& clock_;
  mutable std::shared_mutex mu_;
  std::deque<Point> points_;  // oldest first, at most maxLen_
  size_t maxLen_;
  int64_t accumUp_ = 0;
  int64_t accumDn_ = 0;
  std::unordered_map<std::string, uint32_t> tagIndex_;
  std::vector<TagTotals> tags_;
};

}  // namespace korb
