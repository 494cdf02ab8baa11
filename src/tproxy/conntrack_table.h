// The kernel's connection-tracking table as capture rows. The table can hold
// tens of thousands of lines on a busy router, so it is read one line at a
// time and reading stops once the answer is full.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "core/store/records.h"
#include "core/system/connection_rows.h"

namespace korb {

// Whether an IPv4 destination is outside the internet (private, loopback,
// shared, link-local, multicast and above). Anything that is not four
// dotted parts is not.
bool isReservedIP(std::string_view ip);

// The sources whose traffic the device groups send through the proxy.
struct ProxiedSources {
  bool all = false;  // an enabled all-devices group
  std::unordered_set<std::string> ips;

  static ProxiedSources of(const std::vector<DeviceGroup>& enabledGroups);
  bool contains(const std::string& ip) const { return all || ips.contains(ip); }
};

inline constexpr const char* kConntrackPath = "/proc/net/nf_conntrack";

// The mark that other software on the router gives connections it proxies;
// the firewall here marks packets only, never connections.
inline constexpr int64_t kProxiedConnMark = 256;

// One table line as a row; none for a line too short to be one or whose
// protocol differs from protoFilter (when given).
std::optional<ConnEntry> parseConntrackLine(std::string_view line, std::string_view protoFilter,
                                            const ProxiedSources& proxied);

// Offers every row of the table at path to rows until it is full. Errors
// name the path: "open PATH: no such file or directory".
Status readConntrackTable(const std::string& path, const ProxiedSources& proxied, CaptureRows& rows,
                          std::string_view protoFilter);

}  // namespace korb
