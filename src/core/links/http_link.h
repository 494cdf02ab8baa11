// http:// and https:// proxy links, read the same way by both engines.
#pragma once

#include <optional>
#include <string_view>

#include "core/links/link_url.h"

namespace korb {

struct HTTPProxyLink {
  ParsedURL url;
  int port = 0;  // 80 or 443 unless the link gives one
};

// An http or https link with a host name and a port from 1 to 65535 (or
// none); nothing otherwise.
std::optional<HTTPProxyLink> parseHTTPProxyURL(std::string_view link);

}  // namespace korb
