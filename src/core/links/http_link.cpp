#include "core/links/http_link.h"

#include <algorithm>
#include <string>

#include "core/links/link_helpers.h"

namespace korb {

namespace {

// The link read with a user part the URL syntax refuses (a literal "%" that
// starts no escape, from another tool): the rest of the link is held to the
// syntax, and the user name and password are taken as the other schemes'
// credential readers take them (decodeUserinfo). Control characters stay
// refused.
std::optional<ParsedURL> parseWithLiteralUserPart(std::string_view link) {
  const size_t sep = link.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const size_t start = sep + 3;
  const size_t end = std::min(link.find_first_of("/?#", start), link.size());
  const size_t at = link.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view user = link.substr(start, at);
  if (user.find('%') == std::string_view::npos) return std::nullopt;
  for (unsigned char c : user) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string plain;
  plain.reserve(link.size() - at + 1);
  plain.append(link.substr(0, start)).append(link.substr(start + at + 1));
  auto u = parseURL(plain);
  if (!u) return std::nullopt;
  const size_t colon = user.find(':');
  u->hasUser = true;
  u->username = decodeUserinfo(user.substr(0, colon));
  if (colon != std::string_view::npos) u->password = decodeUserinfo(user.substr(colon + 1));
  return std::move(*u);
}

}  // namespace

std::optional<HTTPProxyLink> parseHTTPProxyURL(std::string_view link) {
  auto parsed = parseURL(link);
  std::optional<ParsedURL> u;
  if (parsed) {
    u = std::move(*parsed);
  } else {
    u = parseWithLiteralUserPart(link);
    if (!u) return std::nullopt;
  }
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
