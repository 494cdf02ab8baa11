#include "core/links/http_link.h"

#include "core/links/link_helpers.h"

namespace korb {

std::optional<HTTPProxyLink> parseHTTPProxyURL(std::string_view link) {
  auto u = parseURL(link);
  if (!u) return std::nullopt;
  if (u->hostname().empty()) return std::nullopt;
  if (u->scheme != "http" && u->scheme != "https") return std::nullopt;
  int port = u->scheme == "https" ? 443 : 80;
  if (const std::string p = u->port(); !p.empty()) {
    auto n = parseDecimalInt64(p);
    if (!n || *n < 1 || *n > 65535) return std::nullopt;
    port = static_cast<int>(*n);
  }
  return HTTPProxyLink{std::move(*u), port};
}

}  // namespace korb
