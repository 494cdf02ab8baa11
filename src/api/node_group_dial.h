// The reachability test of a node group's candidates: a plain TCP connection
// to each node's server, at most eight at once, no engine involved.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "core/store/records.h"

namespace korb {

struct AddrPort {
  std::string host;
  std::string port;
};

// The server host and port as the group test reads a share link: both empty
// when the link yields no address. The port is not checked (a path after it
// stays part of it).
AddrPort extractAddrPort(std::string_view link);

// One row of the test answer.
struct DialResult {
  int32_t nodeId = 0;
  std::string name;     // empty when the node does not exist
  std::string address;  // what was dialled; empty when nothing was
  std::string status;   // "ok" or "fail"
  int64_t latencyMs = 0;
  std::string error;  // left out of the answer when empty
};

void to_json(nlohmann::ordered_json& j, const DialResult& r);

inline constexpr std::chrono::seconds kNodeDialTimeout{5};
inline constexpr size_t kMaxConcurrentDials = 8;

// Dials the nodes of ids (looked up with node) at most kMaxConcurrentDials at
// once, each within timeout (its name lookup included); one row per node in
// the order of its first place in ids (a repeated ID is dialled once).
std::vector<DialResult> dialNodes(const std::vector<int32_t>& ids,
                                  const std::function<std::optional<ProxyNode>(int32_t)>& node,
                                  std::chrono::milliseconds timeout, const StopSignal* cancel = nullptr);

}  // namespace korb
