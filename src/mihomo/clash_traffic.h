// Per-node traffic of mihomo: the controller lists the open connections with
// their running byte counts and the chain of proxies each runs through; the
// bytes of a node are the growth of the counts of the connections that run
// through it since the previous sample.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/system/traffic.h"

namespace korb::mihomo {

struct ControllerConnection {
  std::string id;
  std::vector<std::string> chains;
  int64_t upload = 0;
  int64_t download = 0;
};

// The "connections" of the controller's answer (a null list is none); a
// member of the wrong type is the decoder's error.
Result<std::vector<ControllerConnection>> parseControllerConnections(std::string_view body);

// A connection's ID in 128 bits: the controller names connections by UUID,
// whose bits these are; any other ID is hashed into them. The snapshot
// keeps no ID text, which would cost an allocation per connection.
struct ConnectionKey {
  uint64_t high = 0;
  uint64_t low = 0;
  auto operator<=>(const ConnectionKey&) const = default;
};
ConnectionKey connectionKey(std::string_view id);

// The counts of one connection at the previous sample.
struct ConnectionCounts {
  ConnectionKey key;
  int64_t upload = 0;
  int64_t download = 0;
};
// Sorted by key, one entry per connection.
using ConnectionSnapshot = std::vector<ConnectionCounts>;

// Fills each entry of the sample, which arrives tagged with a node's tag,
// with the growth of every connection whose chain, read from its last hop
// back, first names that tag (a count that went down started again and
// counts whole). next gets the counts of every attributed connection. What
// is built grows with the connections, not with the nodes asked about.
void attributeConnectionTraffic(std::vector<NodeTraffic>& sample, const std::vector<ControllerConnection>& conns,
                                const ConnectionSnapshot& previous, ConnectionSnapshot& next);

}  // namespace korb::mihomo
