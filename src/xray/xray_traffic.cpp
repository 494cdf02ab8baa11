#include "xray/xray_traffic.h"

#include <mutex>
#include <nlohmann/json.hpp>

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

Result<XrayCounters> parseXrayStatsOutput(std::string_view out) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(out);
  } catch (const nlohmann::json::exception& e) {
    return fail(Error(e.what()));
  }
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
    counters[name] = value;
  }
  return counters;
}

std::optional<XrayCounters> queryAllStatsViaCmd(CommandRunner& run, const std::string& binPath) {
  Command cmd;
  cmd.argv = {binPath, "api", "statsquery", "--server=127.0.0.1:10085"};
  auto res = run.run(cmd);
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
  // Held across the query: a reset then falls wholly before or after a
  // reading, never between its query and its new baseline.
  std::lock_guard lk(mu_);
  auto current = queryAllStatsViaCmd(run, binPath);
  if (!current) return xrayTrafficDeltas(nodes, kNoCounters, kNoCounters);
  auto out = xrayTrafficDeltas(nodes, *current, previous_);
  previous_ = std::move(*current);
  return out;
}

void XrayTrafficBaseline::reset() {
  std::lock_guard lk(mu_);
  previous_.clear();
}

}  // namespace korb
