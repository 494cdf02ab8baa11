#include "core/system/traffic.h"

#include <fmt/format.h>

#include <mutex>

namespace korb {

namespace {

using J = nlohmann::ordered_json;

// Maps of the API are written with their keys in ascending order, as a map
// encodes; the records keep their declaration order.
void writeNodeTraffic(J& j, const NodeTraffic& v) {
  j = J::object();
  j["tag"] = v.tag;
  j["upload"] = v.upload;
  j["download"] = v.download;
  j["total"] = v.total;
}

void writePoint(J& j, const TrafficPoint& v) {
  j = J::object();
  j["time"] = formatRFC3339(v.time);
  J nodes = J::object();
  if (v.nodes) {
    for (const auto& [tag, t] : *v.nodes) nodes[tag] = t;
  }
  j["nodes"] = std::move(nodes);
  j["total_up"] = v.totalUp;
  j["total_dn"] = v.totalDn;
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
void to_json(nlohmann::ordered_json& j, const TrafficPoint& v) { writePoint(j, v); }
void to_json(nlohmann::ordered_json& j, const NodeHistoryEntry& v) { writeHistoryEntry(j, v); }
void to_json(nlohmann::ordered_json& j, const NodeTrafficTotal& v) { writeTotal(j, v); }
void to_json(nlohmann::ordered_json& j, const TrafficSummary& v) { writeSummary(j, v); }

TrafficHistory::TrafficHistory(const Clock& clock, size_t maxLen) : clock_(clock), maxLen_(maxLen) {}

void TrafficHistory::Record(const std::vector<NodeTraffic>& sample) {
  TrafficPoint p;
  auto nodes = std::make_shared<std::map<std::string, NodeTraffic>>();
  for (const NodeTraffic& t : sample) {
    (*nodes)[t.tag] = t;  // a repeated tag keeps its later entry; both are counted
    p.totalUp += t.upload;
    p.totalDn += t.download;
  }
  p.nodes = std::move(nodes);

  std::unique_lock lk(mu_);
  p.time = Time::now(clock_);
  for (const NodeTraffic& t : sample) {
    auto& acc = accumNodes_[t.tag];
    acc.first += t.upload;
    acc.second += t.download;
  }
  accumUp_ += p.totalUp;
  accumDn_ += p.totalDn;
  if (points_.size() >= maxLen_ && !points_.empty()) points_.pop_front();
  points_.push_back(std::move(p));
}

size_t TrafficHistory::firstOfLast(int n) const {
  size_t held = points_.size();
  if (n <= 0 || static_cast<size_t>(n) > held) return 0;
  return held - static_cast<size_t>(n);
}

std::vector<TrafficPoint> TrafficHistory::GetRecent(int n) const {
  std::shared_lock lk(mu_);
  return std::vector<TrafficPoint>(points_.begin() + static_cast<std::ptrdiff_t>(firstOfLast(n)), points_.end());
}

std::optional<std::vector<NodeHistoryEntry>> TrafficHistory::GetNodeHistory(const std::string& tag, int n) const {
  std::shared_lock lk(mu_);
  std::optional<std::vector<NodeHistoryEntry>> out;
  for (size_t i = firstOfLast(n); i < points_.size(); ++i) {
    const TrafficPoint& p = points_[i];
    auto it = p.nodes->find(tag);
    if (it == p.nodes->end()) continue;
    if (!out) out.emplace();
    out->push_back({clockTimeText(p.time), it->second.upload, it->second.download, it->second.total});
  }
  return out;
}

TrafficSummary TrafficHistory::GetSummary() const {
  std::shared_lock lk(mu_);
  TrafficSummary s;
  s.totalUpload = accumUp_;
  s.totalDownload = accumDn_;
  s.nodes.reserve(accumNodes_.size());
  for (const auto& [tag, acc] : accumNodes_) {
    s.nodes.push_back({tag, acc.first, acc.second, acc.first + acc.second});
  }
  if (!points_.empty()) s.time = points_.back().time;
  return s;
}

}  // namespace korb
