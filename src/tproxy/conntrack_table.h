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
#include "tproxy/tproxy_service.h"

namespace korb {

// Whether an IPv4 destination is outside the internet (private, loopback,
// shared, link-local, multicast and above). Anything that is not four
// dotted parts is not.
bool isReservedIP(std::string_view ip);

// The mark that other software on the router gives connections it proxies;
// the firewall here marks packets only, never connections.
inline constexpr int64_t kProxiedConnMark = 256;

// One table line as a row; none for a line too short to be one or whose
// protocol differs from protoFilter (when given).
std::optional<ConnEntry> parseConntrackLine(std::string_view line, std::string_view protoFilter,
                                            const ProxiedSources& proxied);

}  // namespace korb
