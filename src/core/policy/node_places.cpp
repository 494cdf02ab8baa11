/*
 * Finds nodes by tag or ID through binary search over a sorted list of their places, leaving the
 * node records where they are. Both indexes sort once, on construction, and keep a pointer to the
 * node list, so the list must outlive them and its tags and IDs must not change meanwhile.
 */
#include "core/policy/node_places.h"

#include <algorithm>
#include <numeric>

namespace korb {

NodePlaces allNodePlaces(const std::vector<ProxyNode>& nodes) {
  NodePlaces places(nodes.size());
  std::iota(places.begin(), places.end(), 0u);
  return places;
}

TagIndex::TagIndex(const std::vector<ProxyNode>& nodes, NodePlaces places) : nodes_(&nodes), order_(std::move(places)) {
  // Stable, so places of one tag keep their given order: tags b, a, b at places 0, 1, 2 give the
  // order 1, 0, 2.
  std::stable_sort(order_.begin(), order_.end(),
                   [&](uint32_t a, uint32_t b) { return nodes[a].outboundTag < nodes[b].outboundTag; });
}

std::pair<size_t, size_t> TagIndex::find(std::string_view tag) const {
  const auto& nodes = *nodes_;
  auto lo = std::lower_bound(order_.begin(), order_.end(), tag,
                             [&](uint32_t p, std::string_view t) { return nodes[p].outboundTag < t; });
  auto hi =
      std::upper_bound(lo, order_.end(), tag, [&](std::string_view t, uint32_t p) { return t < nodes[p].outboundTag; });
  // In that example "b" gives {1, 3}; a tag no node has gives two equal ends, the point where it
  // would be inserted.
  return {static_cast<size_t>(lo - order_.begin()), static_cast<size_t>(hi - order_.begin())};
}

std::optional<size_t> TagIndex::first(std::string_view tag) const {
  const auto& nodes = *nodes_;
  auto lo = std::lower_bound(order_.begin(), order_.end(), tag,
                             [&](uint32_t p, std::string_view t) { return nodes[p].outboundTag < t; });
  if (lo == order_.end() || nodes[*lo].outboundTag != tag) return std::nullopt;
  return static_cast<size_t>(lo - order_.begin());
}

IdIndex::IdIndex(const std::vector<ProxyNode>& nodes, NodePlaces places) : nodes_(&nodes), order_(std::move(places)) {
  std::stable_sort(order_.begin(), order_.end(), [&](uint32_t a, uint32_t b) { return nodes[a].id < nodes[b].id; });
}

std::pair<size_t, size_t> IdIndex::range(int32_t id) const {
  const auto& nodes = *nodes_;
  auto lo = std::lower_bound(order_.begin(), order_.end(), id, [&](uint32_t p, int32_t v) { return nodes[p].id < v; });
  auto hi = std::upper_bound(lo, order_.end(), id, [&](int32_t v, uint32_t p) { return v < nodes[p].id; });
  return {static_cast<size_t>(lo - order_.begin()), static_cast<size_t>(hi - order_.begin())};
}

std::optional<uint32_t> IdIndex::first(int32_t id) const {
  auto [lo, hi] = range(id);
  if (lo == hi) return std::nullopt;
  return order_[lo];
}

std::optional<uint32_t> IdIndex::last(int32_t id) const {
  auto [lo, hi] = range(id);
  if (lo == hi) return std::nullopt;
  return order_[hi - 1];
}

std::optional<size_t> IdIndex::slot(int32_t id) const {
  auto [lo, hi] = range(id);
  if (lo == hi) return std::nullopt;
  // The start of the ID's run, so slots are distinct but can have gaps: IDs 7, 5, 7 give slot 0 to
  // 5 and slot 1 to 7, and 2 stays unused.
  return lo;
}

}  // namespace korb
