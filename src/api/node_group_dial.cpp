#include "api/node_group_dial.h"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <unordered_set>

#include "base/json_reader.h"
#include "base/strings.h"
#include "base/tcp_dial.h"
#include "core/links/link_helpers.h"

namespace korb {

namespace {

using SteadyClock = std::chrono::steady_clock;

// A vmess payload's value as text: numbers in their plain form, texts as
// they are; nothing for a missing or null value.
std::string plainText(const nlohmann::json* v) {
  if (!v || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number_float()) {
    // Read loosely, every JSON number is a float: 443.0 prints as 443.
    double d = v->get<double>();
    if (std::trunc(d) == d && std::fabs(d) < 1e15) return std::to_string(static_cast<int64_t>(d));
    return fmt::format("{}", d);
  }
  return v->dump();
}

DialResult dialOne(int32_t id, const std::optional<ProxyNode>& node, std::chrono::milliseconds timeout,
                   const StopSignal* cancel) {
  DialResult r;
  r.nodeId = id;
  r.status = "fail";
  if (!node) {
    r.error = "节点不存在";
    return r;
  }
  r.name = node->name;
  AddrPort ap = extractAddrPort(node->link);
  if (ap.host.empty() || ap.port.empty()) {
    r.error = "无法解析地址";
    return r;
  }
  r.address = ap.host + ":" + ap.port;
  const auto start = SteadyClock::now();
  Status dialled = dialTCP(r.address, timeout, cancel);
  r.latencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
  if (!dialled) {
    r.error = dialled.error().message();
    return r;
  }
  r.status = "ok";
  return r;
}

}  // namespace

AddrPort extractAddrPort(std::string_view link) {
  std::string_view rest = trimSpace(link);
  for (std::string_view prefix : {"http://", "https://", "vless://", "trojan://", "socks5://", "socks://", "ss://"}) {
    if (rest.starts_with(prefix)) {
      rest.remove_prefix(prefix.size());
      break;
    }
  }
  rest = trimSpace(rest);
  if (rest.starts_with("vmess://")) {
    rest.remove_prefix(8);
    auto decoded = base64Decode(cutBefore(rest, "#"));
    if (!decoded) return {};
    jsonf::ReadOptions o;
    o.keep = [](int depth, std::string_view key) { return depth > 1 || key == "add" || key == "port"; };
    auto doc = jsonf::readText(*decoded, o);
    if (!doc || !doc->is_object()) return {};
    auto field = [&](const char* key) {
      auto it = doc->find(key);
      return plainText(it == doc->end() ? nullptr : &*it);
    };
    return {field("add"), field("port")};
  }
  std::string text(cutBefore(cutBefore(rest, "#"), "?"));
  // The base64 form of ss links hides the "@" until decoded.
  if (text.find('@') == std::string::npos) {
    if (auto decoded = base64Decode(text)) text = std::move(*decoded);
  }
  if (auto at = text.rfind('@'); at != std::string::npos) text.erase(0, at + 1);
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return {};
  return {text.substr(0, colon), text.substr(colon + 1)};
}

void to_json(nlohmann::ordered_json& j, const DialResult& r) {
  j = nlohmann::ordered_json{
      {"node_id", r.nodeId}, {"name", r.name}, {"address", r.address}, {"status", r.status}, {"latency", r.latencyMs}};
  if (!r.error.empty()) j["error"] = r.error;
}

std::vector<DialResult> dialNodes(const std::vector<int32_t>& requested,
                                  const std::function<std::optional<ProxyNode>(int32_t)>& node,
                                  std::chrono::milliseconds timeout, const StopSignal* cancel) {
  // Each node once: a list that repeats one ID must not dial it again and
  // again (and hold the request for as long).
  std::vector<int32_t> ids;
  std::unordered_set<int32_t> seen;
  for (int32_t id : requested) {
    if (seen.insert(id).second) ids.push_back(id);
  }
  std::vector<DialResult> rows(ids.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < ids.size(); i = next++) rows[i] = dialOne(ids[i], node(ids[i]), timeout, cancel);
  };
  // Each worker writes only its own rows; all are joined before the rows
  // are read.
  std::vector<std::jthread> workers;
  const size_t count = std::min(kMaxConcurrentDials, ids.size());
  for (size_t w = 1; w < count; ++w) workers.emplace_back(work);
  if (count > 0) work();
  workers.clear();
  return rows;
}

}  // namespace korb
