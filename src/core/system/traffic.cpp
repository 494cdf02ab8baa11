/*
 * Turns each traffic sample into a compact point and running totals, and rebuilds chart, node and
 * summary views from them on request. Record writes under the exclusive lock, while the three Get
 * methods read under the shared one. A tag is replaced by an index from intern, and that one
 * number addresses tags_, the bit in a point's sampled set and the sorted moved list. Old points
 * drop off the front, but the totals are kept apart from them and never shrink.
 */
#include "core/system/traffic.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace korb {

namespace {

using J = nlohmann::ordered_json;

// Maps of the API are written with their keys in ascending order, as a map
// encodes; the records keep their declaration order.
void writeNodeTraffic(J& j, const NodeTraffic& v) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the keys
  // in the output.
  j = J::object();
  j["tag"] = v.tag;
  j["upload"] = v.upload;
  j["download"] = v.download;
  j["total"] = v.total;
}

void writeHistoryEntry(J& j, const NodeHistoryEntry& v) {
  j = J::object();
  j["download"] = v.download;
  j["time"] = v.time;
  j["total"] = v.total;
  j["upload"] = v.upload;
}

void writeTotal(J& j, const NodeTrafficTotal& v) {
  j = J::object();
  j["download"] = v.download;
  j["tag"] = v.tag;
  j["total"] = v.total;
  j["upload"] = v.upload;
}

void writeSummary(J& j, const TrafficSummary& v) {
  j = J::object();
  // Starts as an array so that a summary without nodes is written as [] rather than null.
  J nodes = J::array();
  for (const auto& n : v.nodes) nodes.push_back(n);
  j["nodes"] = std::move(nodes);
  j["time"] = formatRFC3339(v.time);
  j["total_download"] = v.totalDownload;
  j["total_upload"] = v.totalUpload;
}

}  // namespace

std::string clockTimeText(const Time& t) {
  LocalFields f = localFields(t.toWall());
  return fmt::format("{:02}:{:02}:{:02}", f.hour, f.minute, f.second);
}

void to_json(nlohmann::ordered_json& j, const NodeTraffic& v) { writeNodeTraffic(j, v); }
void to_json(nlohmann::ordered_json& j, const NodeHistoryEntry& v) { writeHistoryEntry(j, v); }
void to_json(nlohmann::ordered_json& j, const NodeTrafficTotal& v) { writeTotal(j, v); }
void to_json(nlohmann::ordered_json& j, const TrafficSummary& v) { writeSummary(j, v); }

TrafficHistory::TrafficHistory(const Clock& clock, size_t maxLen) : clock_(clock), maxLen_(maxLen) {}

// A new tag gets the next free slot of tags_, so both containers must grow together, under the
// exclusive lock. The stored pointer survives rehashing because unordered_map never moves its
// keys; erasing a tag would leave it dangling.
uint32_t TrafficHistory::intern(const std::string& tag) {
  auto [it, added] = tagIndex_.try_emplace(tag, static_cast<uint32_t>(tags_.size()));
  if (added) tags_.push_back({&it->first});
  return it->second;
}

void TrafficHistory::Record(const std::vector<NodeTraffic>& sample) {
  std::unique_lock lk(mu_);
  Point p;
  p.time = Time::now(clock_);
  auto sampled = std::make_shared<TagSet>();
  std::vector<Moved> moved;
  bool repeated = false;
  for (const NodeTraffic& t : sample) {
    const uint32_t i = intern(t.tag);
    tags_[i].up += t.upload;
    tags_[i].down += t.download;
    p.totalUp += t.upload;
    p.totalDn += t.download;
    // Index 70 is bit 6 of word 1. The set grows just far enough for the highest index named, so
    // equal tag sets make equal vectors and the comparison further down works.
    if (sampled->size() <= i / 64) sampled->resize(i / 64 + 1);
    uint64_t& word = (*sampled)[i / 64];
    const uint64_t bit = uint64_t{1} << (i % 64);
    const bool again = (word & bit) != 0;
    word |= bit;
    repeated = repeated || again;
    // A repeat is kept even when idle: it replaces what the tag moved
    // earlier in the sample.
    if (t.upload != 0 || t.download != 0 || again) moved.push_back({i, t.upload, t.download});
  }
  auto byTag = [](const Moved& a, const Moved& b) { return a.tag < b.tag; };
  // GetNodeHistory searches this list by bisection, so it must be sorted. The sort is stable to
  // keep repeats in sample order.
  if (!std::is_sorted(moved.begin(), moved.end(), byTag)) std::stable_sort(moved.begin(), moved.end(), byTag);
  if (repeated) {
    // Of a run of one tag the last entry stands.
    auto last =
        std::unique(moved.rbegin(), moved.rend(), [](const Moved& a, const Moved& b) { return a.tag == b.tag; });
    // Walking backwards, unique keeps the latest entry of each run and packs the survivors at the
    // back: 3(10), 3(4), 5(7) leaves 3(4), 5(7), and base() marks where they begin.
    moved.erase(moved.begin(), last.base());
  }
  // Must follow the removal of repeats: dropping a final zero earlier would let the tag's older
  // figure stand.
  std::erase_if(moved, [](const Moved& m) { return m.up == 0 && m.down == 0; });
  p.moved.assign(moved.begin(), moved.end());  // no spare room: a point lives for an hour
  if (!points_.empty() && *points_.back().sampled == *sampled) {
    p.sampled = points_.back().sampled;
  } else {
    p.sampled = std::move(sampled);
  }
  accumUp_ += p.totalUp;
  accumDn_ += p.totalDn;
  if (points_.size() >= maxLen_ && !points_.empty()) points_.pop_front();
  points_.push_back(std::move(p));
}

// With 120 points held, n = 30 gives 90, while 0 or 500 gives 0. The caller holds mu_.
size_t TrafficHistory::firstOfLast(int n) const {
  size_t held = points_.size();
  if (n <= 0 || static_cast<size_t>(n) > held) return 0;
  return held - static_cast<size_t>(n);
}

std::vector<TrafficPoint> TrafficHistory::GetRecent(int n) const {
  std::shared_lock lk(mu_);
  std::vector<TrafficPoint> out;
  out.reserve(points_.size() - firstOfLast(n));
  for (size_t i = firstOfLast(n); i < points_.size(); ++i) {
    out.push_back({points_[i].time, points_[i].totalUp, points_[i].totalDn});
  }
  return out;
}

std::optional<std::vector<NodeHistoryEntry>> TrafficHistory::GetNodeHistory(const std::string& tag, int n) const {
  std::shared_lock lk(mu_);
  std::optional<std::vector<NodeHistoryEntry>> out;
  auto known = tagIndex_.find(tag);
  if (known == tagIndex_.end()) return out;
  const uint32_t tagIdx = known->second;
  for (size_t i = firstOfLast(n); i < points_.size(); ++i) {
    const Point& p = points_[i];
    const TagSet& set = *p.sampled;
    // The size is tested first because an older point's set can be too short for a tag that was
    // first seen later.
    if (tagIdx / 64 >= set.size() || !(set[tagIdx / 64] & (uint64_t{1} << (tagIdx % 64)))) continue;
    int64_t up = 0, down = 0;
    auto m =
        std::lower_bound(p.moved.begin(), p.moved.end(), tagIdx, [](const Moved& e, uint32_t t) { return e.tag < t; });
    // A tag that was sampled but is absent from moved was idle, so the zeros stand.
    if (m != p.moved.end() && m->tag == tagIdx) {
      up = m->up;
      down = m->down;
    }
    if (!out) out.emplace();
    out->push_back({clockTimeText(p.time), up, down, up + down});
  }
  return out;
}

TrafficSummary TrafficHistory::GetSummary() const {
  std::shared_lock lk(mu_);
  TrafficSummary s;
  s.totalUpload = accumUp_;
  s.totalDownload = accumDn_;
  // Sorts pointers, so no tag is copied until the result is built; the shared lock keeps them
  // valid.
  std::vector<const TagTotals*> byName;
  byName.reserve(tags_.size());
  for (const TagTotals& t : tags_) byName.push_back(&t);
  std::sort(byName.begin(), byName.end(), [](const TagTotals* a, const TagTotals* b) { return *a->name < *b->name; });
  s.nodes.reserve(byName.size());
  for (const TagTotals* t : byName) s.nodes.push_back({*t->name, t->up, t->down, t->up + t->down});
  if (!points_.empty()) s.time = points_.back().time;
  return s;
}

}  // namespace korb
