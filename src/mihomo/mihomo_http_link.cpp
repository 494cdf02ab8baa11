// http:// and https:// links as mihomo "http" proxies.
#include "base/strings.h"
#include "core/links/http_link.h"
#include "core/links/link_helpers.h"
#include "mihomo/proxy_links.h"

namespace korb::mihomo {

// The scheme alone decides on TLS, and "sni" is written only for https, where the host stands in
// for a missing or empty parameter.
std::optional<ProxyEntry> parseHTTP(const ProxyNode& node) {
  auto parsed = parseHTTPProxyURL(trimSpace(node.link));
  if (!parsed) return std::nullopt;
  const ParsedURL& u = parsed->url;
  const bool tls = u.scheme == "https";
  ProxyEntry entry = {
      {"name", node.outboundTag}, {"type", "http"}, {"server", u.hostname()}, {"port", parsed->port}, {"tls", tls}};
  if (u.hasUser) {
    entry["username"] = u.username;
    // A user without a password still gets the key, as an empty string, so the two credentials
    // appear together.
    entry["password"] = u.password.value_or("");
  }
  if (tls) {
    const std::string sni = QueryValues(u.rawQuery).get("sni");
    entry["sni"] = sni.empty() ? u.hostname() : sni;
  }
  return entry;
}

}  // namespace korb::mihomo
