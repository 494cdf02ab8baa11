#include "xray/xray_traffic.h"

#include <mutex>

#include "base/command.h"
#include "core/system/logger.h"
#include "xray/xray_exits.h"

namespace korb {

namespace {

const XrayCounters kNoCounters;

int64_t counter(const XrayCounters& m, const std::string& name) {
  auto it = m.find(name);
  return it == m.end() ? 0 : it->second;
}

int64_t growth(int64_t current, int64_t previous) {
  int64_t d = current - previous;
  return d < 0 ? current : d;
}

}  // namespace

std::optional<XrayCounters> queryAllStatsViaCmd(CommandRunner& run, const std::string& binPath) {
  XrayStatsReader reader;
  Command cmd;
  cmd.argv = {binPath, "api", "statsquery", "--server=127.0.0.1:10085"};
  cmd.timeout = kStatsQueryTimeout;
  cmd.onOutput = [&reader](std::string_view piece) { reader.feed(piece); };
  auto res = run.run(cmd);
  if (res && res->timedOut) {
    KLOG("[Stats] 流量统计查询超过 %d 秒未完成，已终止", static_cast<int64_t>(kStatsQueryTimeout.count()));
    return std::nullopt;
  }
  if (!res || !res->ok()) return std::nullopt;
  reader.feed(res->out);  // from a runner that hands the output whole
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
  XrayCounters previous;
  uint64_t generation = 0;
  {
    std::lock_guard lk(mu_);
    previous = std::move(previous_);
    previous_.clear();
    generation = generation_;
  }
  auto current = queryAllStatsViaCmd(run, binPath);
  if (current) {
    xrayTrafficDeltas(sample, *current, previous);
  } else {
    xrayTrafficDeltas(sample, kNoCounters, kNoCounters);
  }
  std::lock_guard lk(mu_);
  // A reset in between belongs to a new engine: neither the old baseline
  // nor this reading of the old engine may become its baseline.
  if (generation_ == generation) previous_ = current ? std::move(*current) : std::move(previous);
}

void XrayTrafficBaseline::reset() {
  std::lock_guard lk(mu_);
  previous_.clear();
  ++generation_;
}

}  // namespace korb
