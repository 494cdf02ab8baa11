#include "mihomo/clash_traffic.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "base/json_reader.h"
#include "mihomo/clash_manager.h"
#include "mihomo/controller_client.h"

namespace korb::mihomo {

namespace {

using nlohmann::json;

Error typeError(const json& v, const char* field) {
  return Error(std::string("json: cannot unmarshal ") + v.type_name() + " into field " + field);
}

int64_t growth(int64_t current, int64_t previous) {
  int64_t d = current - previous;
  return d < 0 ? current : d;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// FNV-1a over the text, from a basis of the caller's.
uint64_t fnv1a(std::string_view text, uint64_t basis) {
  for (char c : text) basis = (basis ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  return basis;
}

}  // namespace

ConnectionKey connectionKey(std::string_view id) {
  // 8-4-4-4-12 hex digits.
  ConnectionKey key;
  int digits = 0;
  bool uuid = id.size() == 36;
  for (size_t i = 0; uuid && i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      uuid = id[i] == '-';
      continue;
    }
    const int v = hexValue(id[i]);
    if (v < 0) {
      uuid = false;
      break;
    }
    uint64_t& half = digits < 16 ? key.high : key.low;
    half = (half << 4) | static_cast<uint64_t>(v);
    ++digits;
  }
  if (uuid) return key;
  // Two unrelated bases: IDs of one engine would have to collide in both.
  return ConnectionKey{fnv1a(id, 0xcbf29ce484222325ULL), fnv1a(id, 0x84222325cbf29ce4ULL)};
}

Result<std::vector<ControllerConnection>> parseControllerConnections(std::string_view body) {
  // A busy router lists thousands of connections with a dozen members each;
  // only the few read below are built.
  jsonf::ReadOptions o;
  o.keep = [](int depth, std::string_view key) {
    if (depth == 1) return key == "connections";
    if (depth == 3) return key == "id" || key == "chains" || key == "upload" || key == "download";
    return true;
  };
  auto parsed = jsonf::readText(body, o);
  if (!parsed) return fail("invalid character in controller answer");
  const json doc = std::move(*parsed);
  if (!doc.is_object()) return fail(typeError(doc, "connections response"));
  std::vector<ControllerConnection> out;
  auto list = doc.find("connections");
  if (list == doc.end() || list->is_null()) return out;
  if (!list->is_array()) return fail(typeError(*list, "connections"));
  out.reserve(list->size());
  for (const auto& c : *list) {
    ControllerConnection conn;
    if (c.is_null()) {
      out.push_back(std::move(conn));
      continue;
    }
    if (!c.is_object()) return fail(typeError(c, "connections"));
    if (auto id = c.find("id"); id != c.end() && !id->is_null()) {
      if (!id->is_string()) return fail(typeError(*id, "id"));
      conn.id = id->get<std::string>();
    }
    if (auto chains = c.find("chains"); chains != c.end() && !chains->is_null()) {
      if (!chains->is_array()) return fail(typeError(*chains, "chains"));
      for (const auto& hop : *chains) {
        if (!hop.is_string()) return fail(typeError(hop, "chains"));
        conn.chains.push_back(hop.get<std::string>());
      }
    }
    for (auto [key, field] : {std::pair{"upload", &conn.upload}, std::pair{"download", &conn.download}}) {
      auto v = c.find(key);
      if (v == c.end() || v->is_null()) continue;
      if (!v->is_number_integer()) return fail(typeError(*v, key));
      *field = v->get<int64_t>();
    }
    out.push_back(std::move(conn));
  }
  return out;
}

void attributeConnectionTraffic(std::vector<NodeTraffic>& sample, const std::vector<ControllerConnection>& conns,
                                const ConnectionSnapshot& previous, ConnectionSnapshot& next) {
  // Which hops of the open connections are tags of the sample: one pass
  // over the sample, and a set only as large as the hops.
  std::unordered_map<std::string_view, bool> hopIsNode;
  for (const auto& c : conns) {
    for (const auto& hop : c.chains) hopIsNode.emplace(hop, false);
  }
  if (!hopIsNode.empty()) {
    for (const NodeTraffic& t : sample) {
      if (auto it = hopIsNode.find(t.tag); it != hopIsNode.end()) it->second = true;
    }
  }
  std::unordered_map<std::string_view, NodeTraffic> sums;
  for (const auto& c : conns) {
    std::string_view tag;
    for (auto hop = c.chains.rbegin(); hop != c.chains.rend(); ++hop) {
      if (hopIsNode.at(*hop)) {
        tag = *hop;
        break;
      }
    }
    if (tag.empty()) continue;  // direct traffic, or a node not asked about
    const ConnectionKey key = connectionKey(c.id);
    int64_t prevUp = 0, prevDown = 0;
    auto p = std::ranges::lower_bound(previous, key, {}, &ConnectionCounts::key);
    if (p != previous.end() && p->key == key) {
      prevUp = p->upload;
      prevDown = p->download;
    }
    NodeTraffic& s = sums[tag];
    const int64_t up = growth(c.upload, prevUp), down = growth(c.download, prevDown);
    s.upload += up;
    s.download += down;
    s.total += up + down;
    next.push_back(ConnectionCounts{key, c.upload, c.download});
  }
  // A connection listed twice: its later counts stand.
  std::ranges::stable_sort(next, {}, &ConnectionCounts::key);
  auto last = std::unique(next.rbegin(), next.rend(), [](const auto& a, const auto& b) { return a.key == b.key; });
  next.erase(next.begin(), last.base());
  for (NodeTraffic& t : sample) {
    auto s = sums.find(t.tag);
    t.upload = s == sums.end() ? 0 : s->second.upload;
    t.download = s == sums.end() ? 0 : s->second.download;
    t.total = s == sums.end() ? 0 : s->second.total;
  }
}

}  // namespace korb::mihomo

namespace korb {

void ClashManager::FillTrafficStats(std::vector<NodeTraffic>& sample) {
  auto zeros = [&] {
    for (NodeTraffic& t : sample) t.upload = t.download = t.total = 0;
  };
  uint64_t generation = 0;
  {
    std::lock_guard lk(connMu_);
    generation = connGeneration_;
  }
  const ClashProxyConfig clash = cfg_->get()->clash;
  auto body = mihomo::getControllerJSON(clash, "/connections");
  if (!body) return zeros();
  auto conns = mihomo::parseControllerConnections(*body);
  if (!conns) return zeros();

  std::lock_guard lk(connMu_);
  // A stop or reload reset the snapshot while the answer was on its way:
  // the answer is of the engine before the reset and must not become the
  // new snapshot.
  if (generation != connGeneration_) return zeros();
  mihomo::ConnectionSnapshot next;
  next.reserve(conns->size());
  mihomo::attributeConnectionTraffic(sample, *conns, connStats_, next);
  connStats_ = std::move(next);
}

}  // namespace korb
