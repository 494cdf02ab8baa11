// What one start hands an engine's configuration builder, and what the
// builder reports about the document it wrote. Both engines build from the
// same records; only the document's layout is their own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/kernel.h"
#include "core/engine/left_out_nodes.h"
#include "core/store/records.h"

namespace korb {

// The references must outlive the call.
struct EngineConfigInputs {
  const std::vector<ProxyNode>& nodes;     // enabled nodes and subscriptions' runtime nodes
  const Policy* globalPolicy;              // null when there is none
  const std::vector<DeviceGroup>& groups;  // in priority order
  const PolicyMap& policies;               // looked up with a group's policy_id
  const std::vector<NodeGroup>& nodeGroups;
  const std::optional<HttpProxy>& httpProxy;  // the LAN HTTP proxy, none when off
  // Nodes this start does without, as if their links gave no entry; null:
  // none.
  const LeftOutNodes* leftOut = nullptr;
  // The router's own addresses, for the refusals of a listener other hosts
  // reach; null: ask the kernel now. The document is then true to the
  // moment it is written, whatever the caller read before.
  const std::vector<std::string>* ownAddresses = nullptr;
};

// Where a builder puts the document's text, piece by piece in order: the
// document is written as it is built and never held whole.
using DocumentSink = std::function<void(std::string_view)>;

// The most a build keeps of its node entries' text, deflated, between
// finding which nodes get one and writing them (base/compressed_texts.h):
// a store of a few thousand nodes fits whole; entries past it are built
// again from their links.
inline constexpr size_t kHeldEntriesBudget = size_t{1} << 20;

struct EngineDocument {
  std::string text;                    // the whole text, only when built into memory
  int usedNodes = 0;                   // nodes the document was built for
  std::vector<std::string> lostExits;  // exits that had to be replaced, as logged
  // The router's own addresses its refusals name; none when it refuses no
  // client the router (no inbound other hosts reach).
  std::optional<std::vector<std::string>> refusedOwnAddresses;
  // The places in the inputs' nodes of the document's node entries, in the
  // order the file lists them: the engine counts its entries in that order
  // when it names the one it refused.
  std::vector<uint32_t> entryNodes;
};

}  // namespace korb
