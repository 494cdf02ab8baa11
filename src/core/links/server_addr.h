// The server host and port a node's share link points to, read loosely
// enough for every scheme the service stores (subscription entries included).
#pragma once

#include <string>
#include <utility>

#include "core/store/records.h"

namespace korb {

struct ServerAddr {
  std::string host;  // an IPv6 host keeps its brackets
  std::string port;
  bool operator==(const ServerAddr&) const = default;
};

// Uses only the node's protocol and link. Both parts are empty when the link
// yields none; it never fails.
ServerAddr extractServerAddr(const ProxyNode& node);
ServerAddr extractServerAddr(std::string_view protocol, std::string_view link);

}  // namespace korb
