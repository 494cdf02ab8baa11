#include "xray/xray_traffic.h"

#include <algorithm>
#include <mutex>

#include "base/command.h"
#include "core/system/logger.h"
#include "xray/xray_exits.h"

namespace korb {

namespace {

int64_t counter(const XrayCounters& m, const std::string& name) {
  auto it = m.find(name);
  return it == m.end() ? 0 : it->second;
}

// The stored tag of an outbound's traffic counter,
// "outbound>>>[<tag, \ and ] escaped>]>>>traffic>>>uplink" (or downlink), into
// tag; false for any other counter.
bool storedTagOfCounter(std::string_view name, std::string& tag, bool& uplink) {
  constexpr std::string_view kHead = "outbound>>>[", kUp = "]>>>traffic>>>uplink", kDown = "]>>>traffic>>>downlink";
  if (!name.starts_with(kHead)) return false;
  name.remove_prefix(kHead.size());
  if (name.ends_with(kUp)) {
    uplink = true;
    name.remove_suffix(kUp.size());
  } else if (name.ends_with(kDown)) {
    uplink = false;
    name.remove_suffix(kDown.size());
  } else {
    return false;
  }
  tag.clear();
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '\\') {
      if (++i == name.size()) return false;
      c = name[i];
      if (c != '\\' && c != ']') return false;
    } else if (c == ']') {
      return false;  // not a tag the service wrote
    }
    tag.push_back(c);
  }
  return true;
}

int64_t growth(int64_t current, int64_t previous) {
  int64_t d = current - previous;
  return d < 0 ? current : d;
}

}  // namespace

namespace {

// The query, fed to the reader as the output arrives; false where it failed
// (the reason logged), the reader holding what it read.
bool runStatsQuery(CommandRunner& run, const std::string& binPath, XrayStatsReader& reader) {
  Command cmd;
  cmd.argv = {binPath, "api", "statsquery", "--server=127.0.0.1:10085"};
  cmd.timeout = kStatsQueryTimeout;
  cmd.onOutput = [&reader](std::string_view piece) { reader.feed(piece); };
  auto res = run.run(cmd);
  if (res && res->timedOut) {
    KLOG("[Stats] 流量统计查询超过 %d 秒未完成，已终止", static_cast<int64_t>(kStatsQueryTimeout.count()));
    return false;
  }
  if (!res || !res->ok()) return false;
  reader.feed(res->out);  // from a runner that hands the output whole
  return true;
}

}  // namespace

bool queryStatsViaCmd(CommandRunner& run, const std::string& binPath, XrayCounterSink sink) {
  XrayStatsReader reader(std::move(sink));
  if (!runStatsQuery(run, binPath, reader)) return false;
  if (auto done = reader.finish(); !done) {
    KLOG("[Stats] JSON 解析失败: %v", done.error());
    return false;
  }
  return true;
}

std::optional<XrayCounters> queryAllStatsViaCmd(CommandRunner& run, const std::string& binPath) {
  XrayStatsReader reader;
  if (!runStatsQuery(run, binPath, reader)) return std::nullopt;
  auto counters = reader.finish();
  if (!counters) {
    KLOG("[Stats] JSON 解析失败: %v", counters.error());
    return std::nullopt;
  }
  return std::move(*counters);
}

void xrayTrafficDeltas(std::vector<NodeTraffic>& sample, const XrayCounters& current, const XrayCounters& previous) {
  // An idle engine reports no counter that is not zero: nothing to look up.
  if (current.empty() && previous.empty()) {
    for (NodeTraffic& t : sample) t.upload = t.download = t.total = 0;
    return;
  }
  // One name of each direction, rebuilt in place for every node: thousands
  // of nodes cost no allocation per node.
  std::string up, down;
  for (NodeTraffic& t : sample) {
    // The engine counts under the file's name for the node; the entry
    // keeps the stored tag.
    const std::string engineTag = xrayEngineTag(t.tag);
    up.assign("outbound>>>").append(engineTag).append(">>>traffic>>>uplink");
    down.assign("outbound>>>").append(engineTag).append(">>>traffic>>>downlink");
    t.upload = growth(counter(current, up), counter(previous, up));
    t.download = growth(counter(current, down), counter(previous, down));
    t.total = t.upload + t.download;
  }
}

void XrayTrafficBaseline::collect(CommandRunner& run, const std::string& binPath, std::vector<NodeTraffic>& sample) {
  // The baseline is taken out for the query, so a reset (an engine start)
  // never waits for the engine's statistics command.
  std::vector<Totals> previous;
  uint64_t generation = 0;
  {
    std::lock_guard lk(mu_);
    previous = std::move(previous_);
    previous_.clear();
    generation = generation_;
  }

  // The sample by tag: four bytes per node, where a map of the engine's
  // names would hold two strings.
  std::vector<uint32_t> order(sample.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::sort(order, [&](uint32_t a, uint32_t b) { return sample[a].tag < sample[b].tag; });
  for (NodeTraffic& t : sample) t.upload = t.download = t.total = 0;

  // Until the deltas, upload and download hold the engine's totals; a
  // later entry of a counter replaces an earlier one. The few counters of
  // nodes this sample does not name are kept aside: they are the baseline
  // of such a node when a later sample names it. Other outbounds' counters
  // (direct, block) are passed over.
  std::string tag;
  std::vector<Totals> unnamed;
  auto take = [&](std::string_view name, int64_t value) {
    bool uplink = false;
    if (!storedTagOfCounter(name, tag, uplink)) return;
    auto it = std::ranges::lower_bound(order, std::string_view(tag), {},
                                       [&](uint32_t i) { return std::string_view(sample[i].tag); });
    if (it != order.end() && sample[*it].tag == tag) {
      (uplink ? sample[*it].upload : sample[*it].download) = value;
    } else if (value != 0 && unnamed.size() < XrayStatsReader::kMaxCounters) {
      unnamed.push_back(uplink ? Totals{tag, value, 0} : Totals{tag, 0, value});
    }
  };
  const bool read = queryStatsViaCmd(run, binPath, take);

  if (!read) {
    for (NodeTraffic& t : sample) t.upload = t.download = t.total = 0;
    std::lock_guard lk(mu_);
    // A failed query gives zeros and keeps the baseline, so the next good
    // reading reports everything since the last good one.
    if (generation_ == generation) previous_ = std::move(previous);
    return;
  }

  // The counters aside, one entry per tag.
  std::ranges::stable_sort(unnamed, {}, &Totals::tag);
  size_t kept = 0;
  for (size_t i = 0; i < unnamed.size(); ++i) {
    if (kept > 0 && unnamed[kept - 1].tag == unnamed[i].tag) {
      if (unnamed[i].up != 0) unnamed[kept - 1].up = unnamed[i].up;
      if (unnamed[i].down != 0) unnamed[kept - 1].down = unnamed[i].down;
    } else {
      if (kept != i) unnamed[kept] = std::move(unnamed[i]);
      ++kept;
    }
  }
  unnamed.resize(kept);

  // Sized beforehand: a baseline of every node grown by doubling would
  // pass through twice its size.
  size_t moved = unnamed.size();
  for (size_t k = 0; k < order.size(); ++k) {
    const NodeTraffic& t = sample[order[k]];
    if ((k == 0 || sample[order[k - 1]].tag != t.tag) && (t.upload != 0 || t.download != 0)) ++moved;
  }
  std::vector<Totals> next;
  next.reserve(moved);
  // One walk over the sample and the old baseline, both in tag order; the
  // new baseline comes out in that order too.
  size_t p = 0, u = 0;
  int64_t up = 0, down = 0;  // the engine's totals of the tag at hand
  for (size_t k = 0; k < order.size(); ++k) {
    NodeTraffic& t = sample[order[k]];
    while (p < previous.size() && previous[p].tag < t.tag) ++p;
    while (u < unnamed.size() && unnamed[u].tag < t.tag) next.push_back(std::move(unnamed[u++]));
    // A tag named twice in the sample: every entry of it reads the same
    // counters, which only the first received.
    if (k == 0 || sample[order[k - 1]].tag != t.tag) {
      up = t.upload;
      down = t.download;
      if (up != 0 || down != 0) next.push_back(Totals{t.tag, up, down});
    }
    const Totals* before = p < previous.size() && previous[p].tag == t.tag ? &previous[p] : nullptr;
    t.upload = growth(up, before ? before->up : 0);
    t.download = growth(down, before ? before->down : 0);
    t.total = t.upload + t.download;
  }
  while (u < unnamed.size()) next.push_back(std::move(unnamed[u++]));
  previous = {};

  std::lock_guard lk(mu_);
  // A reset in between belongs to a new engine: neither the old baseline
  // nor this reading of the old engine may become its baseline.
  if (generation_ == generation) previous_ = std::move(next);
}

void XrayTrafficBaseline::reset() {
  std::lock_guard lk(mu_);
  previous_.clear();
  ++generation_;
}

}  // namespace korb
