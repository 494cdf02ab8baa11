// Nodes of a configuration build by their place in the node list the apply
// handed over. A build with thousands of nodes refers to them by index and
// finds them through sorted indexes of places, instead of copying records
// or keeping maps of their texts: four bytes a node, not a record.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/store/records.h"

namespace korb {

using NodePlaces = std::vector<uint32_t>;

// Every place of the list, in order.
NodePlaces allNodePlaces(const std::vector<ProxyNode>& nodes);

// The given places ordered by outbound tag, places of one tag in list
// order.
class TagIndex {
 public:
  TagIndex(const std::vector<ProxyNode>& nodes, NodePlaces places);
  // The positions [first, last) of the places whose node has this tag.
  std::pair<size_t, size_t> find(std::string_view tag) const;
  // The first of those positions, or none.
  std::optional<size_t> first(std::string_view tag) const;
  uint32_t place(size_t position) const { return order_[position]; }
  size_t size() const { return order_.size(); }
  // The tag at a position.
  const std::string& tag(size_t position) const { return (*nodes_)[order_[position]].outboundTag; }

 private:
  const std::vector<ProxyNode>* nodes_;
  NodePlaces order_;
};

// The given places ordered by node ID, places of one ID in list order.
class IdIndex {
 public:
  IdIndex(const std::vector<ProxyNode>& nodes, NodePlaces places);
  // The first or the last place whose node has this ID, or none.
  std::optional<uint32_t> first(int32_t id) const;
  std::optional<uint32_t> last(int32_t id) const;
  // A number below size() that this ID has and no other ID, or none.
  std::optional<size_t> slot(int32_t id) const;
  size_t size() const { return order_.size(); }

 private:
  std::pair<size_t, size_t> range(int32_t id) const;

  const std::vector<ProxyNode>* nodes_;
  NodePlaces order_;
};

}  // namespace korb
