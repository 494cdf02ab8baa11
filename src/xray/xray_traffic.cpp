#include "xray/xray_traffic.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/command.h"
#include "base/json_reader.h"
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

Result<XrayCounters> parseXrayStatsOutput(std::string_view out) {
  jsonf::ReadOptions o;
  o.keep = [](int depth, std::string_view key) {
    if (depth == 1) return key == "stat";
    if (depth == 3) return key == "name" || key == "value";
    return true;
  };
  auto parsed = jsonf::readText(out, o);
  if (!parsed) return fail(parsed.error());
  const nlohmann::json doc = std::move(*parsed);
  XrayCounters counters;
  if (!doc.is_object()) return fail("json: cannot unmarshal " + std::string(doc.type_name()) + " into stats response");
  auto stat = doc.find("stat");
  if (stat == doc.end() || stat->is_null()) return counters;
  if (!stat->is_array()) return fail("json: cannot unmarshal " + std::string(stat->type_name()) + " into field stat");
  for (const auto& entry : *stat) {
    if (entry.is_null()) continue;
    if (!entry.is_object())
      return fail("json: cannot unmarshal " + std::string(entry.type_name()) + " into stat entry");
    std::string name;
    int64_t value = 0;
    if (auto n = entry.find("name"); n != entry.end() && !n->is_null()) {
      if (!n->is_string()) return fail("json: cannot unmarshal " + std::string(n->type_name()) + " into field name");
      name = n->get<std::string>();
    }
    if (auto v = entry.find("value"); v != entry.end() && !v->is_null()) {
      if (v->is_number_integer()) {
        value = v->get<int64_t>();
      } else {
        return fail("json: cannot unmarshal " + std::string(v->type_name()) + " into field value of type int64");
      }
    }
    // A missing counter reads as zero: a zero one is not kept, so an idle
    // router's baseline holds only the outbounds that ever moved.
    if (value == 0) {
      counters.erase(name);
    } else {
      counters[name] = value;
    }
  }
  return counters;
}

std::optional<XrayCounters> queryAllStatsViaCmd(CommandRunner& run, const std::string& binPath) {
  Command cmd;
  cmd.argv = {binPath, "api", "statsquery", "--server=127.0.0.1:10085"};
  cmd.timeout = kStatsQueryTimeout;
  auto res = run.run(cmd);
  if (res && res->timedOut) {
    KLOG("[Stats] 流量统计查询超过 %d 秒未完成，已终止", static_cast<int64_t>(kStatsQueryTimeout.count()));
    return std::nullopt;
  }
  if (!res || !res->ok()) return std::nullopt;
  auto counters = parseXrayStatsOutput(res->out);
  if (!counters) {
    KLOG("[Stats] JSON 解析失败: %v", counters.error());
    return std::nullopt;
  }
  return std::move(*counters);
}

std::vector<NodeTraffic> xrayTrafficDeltas(const std::vector<ProxyNode>& nodes, const XrayCounters& current,
                                           const XrayCounters& previous) {
  std::vector<NodeTraffic> out;
  out.reserve(nodes.size());
  for (const auto& node : nodes) {
    // The engine counts under the file's name for the node; the record
    // carries the stored tag.
    const std::string engineTag = xrayEngineTag(node.outboundTag);
    const std::string up = "outbound>>>" + engineTag + ">>>traffic>>>uplink";
    const std::string down = "outbound>>>" + engineTag + ">>>traffic>>>downlink";
    NodeTraffic t;
    t.tag = node.outboundTag;
    t.upload = growth(counter(current, up), counter(previous, up));
    t.download = growth(counter(current, down), counter(previous, down));
    t.total = t.upload + t.download;
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<NodeTraffic> XrayTrafficBaseline::collect(CommandRunner& run, const std::string& binPath,
                                                      const std::vector<ProxyNode>& nodes) {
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
  std::vector<NodeTraffic> out =
      current ? xrayTrafficDeltas(nodes, *current, previous) : xrayTrafficDeltas(nodes, kNoCounters, kNoCounters);
  std::lock_guard lk(mu_);
  // A reset in between belongs to a new engine: neither the old baseline
  // nor this reading of the old engine may become its baseline.
  if (generation_ == generation) previous_ = current ? std::move(*current) : std::move(previous);
  return out;
}

void XrayTrafficBaseline::reset() {
  std::lock_guard lk(mu_);
  previous_.clear();
  ++generation_;
}

}  // namespace korb
