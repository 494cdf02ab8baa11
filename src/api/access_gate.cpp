/*
 * Judges where a request comes from, by its headers and by the peer kind the listener set, and
 * pulls out the credential it carries. The host helpers reduce names to one comparable form, and
 * both luciVerdict and sameHostCheck rest on that form. luciVerdict only reads the request and
 * returns a reason, while sameHostCheck also writes status and headers into the response. Nothing
 * here keeps state between calls.
 */
#include "api/access_gate.h"

#include "api/json_response.h"
#include "base/net_addr.h"
#include "base/strings.h"
#include "core/links/link_url.h"

namespace korb {
namespace {

// The host of a Host header: host:port or [v6]:port split as sockets do, a
// header without a port taken whole.
std::string hostOf(std::string_view hostport) {
  auto hp = splitHostPort(hostport);
  return hp ? std::move(hp->host) : std::string(hostport);
}

// The Host kinds a rebinding page cannot choose: only the router's owner
// decides what an IP literal or the router's own names point to.
bool hostCarriesLuCITrust(std::string_view requestHost, const LuCITrust& trust) {
  // Normalising comes after the port split, so a bracketed IPv6 literal without a port, which
  // hostOf returns whole, still loses its brackets before isIPAddress sees it.
  const std::string host = normalisedHostName(hostOf(requestHost));
  if (host.empty()) return false;
  if (host == "localhost" || isIPAddress(host)) return true;
  // An unset isRouterName counts as "no such name"; calling an empty std::function would throw.
  return trust.isRouterName && trust.isRouterName(host);
}

}  // namespace

std::string normalisedHostName(std::string_view h) {
  // Brackets go first, then a single dot: "Router.LAN." becomes "router.lan", while "a.." keeps
  // one dot and becomes "a.".
  std::string out = asciiLower(trimChars(h, "[]"));
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

bool sameRequestHost(std::string_view originHost, std::string_view requestHost) {
  std::string origin = normalisedHostName(originHost);
  // Without this test an empty origin host would equal an empty Host header and pass as the same
  // host.
  if (origin.empty()) return false;
  return origin == normalisedHostName(hostOf(requestHost));
}

std::string hostWithoutPort(std::string_view host) {
  auto hp = splitHostPort(host);
  if (!hp) return std::string(host);
  // The split drops the brackets, and a colon left in the host marks IPv6. They are put back so
  // that a caller can append ":port" again, as the redirects in ApiGate do.
  if (hp->host.find(':') != std::string::npos) return "[" + hp->host + "]";
  return hp->host;
}

LuCIVerdict luciVerdict(const WebRequest& req, const LuCITrust& trust) {
  if (req.header("X-LuCI-Request") != "1") return LuCIVerdict::NotLuCI;
  std::string origin = req.header("Origin");
  std::string source(trimASCIISpace(origin));
  if (source.empty()) source = std::string(trimASCIISpace(req.header("Referer")));
  // Referer stands in only for a blank Origin. An Origin of "null" ends here and does not fall
  // back to Referer.
  if (source.empty() || asciiLower(source) == "null") return LuCIVerdict::NotLuCI;
  auto url = parseURL(source);
  if (!url || (url->scheme != "http" && url->scheme != "https")) return LuCIVerdict::NotLuCI;
  std::string requestHost = req.header("Host");
  std::string name = url->hostname();
  if (name.empty() || !sameRequestHost(name, requestHost)) return LuCIVerdict::NotLuCI;
  // The order of these last two tests picks the reason reported: a request that fails both is
  // ForeignHost, not OuterClient.
  if (!hostCarriesLuCITrust(requestHost, trust)) return LuCIVerdict::ForeignHost;
  if (req.peer != Peer::Trusted) return LuCIVerdict::OuterClient;
  return LuCIVerdict::Trusted;
}

std::string cookieValue(const WebRequest& req, std::string_view name) {
  for (const auto& [key, header] : req.headers) {
    if (!equalFoldASCII(key, "Cookie")) continue;
    std::string_view rest = header;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      // At the last cookie semi is npos, so substr takes all that remains and the next line
      // empties rest, which ends the loop.
      std::string_view part = trimASCIISpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      // Splits at the first "=" only, so a value may hold more of them: tp_token="x=y" gives x=y
      // once the quotes are gone. Names compare case-sensitively, and the first match wins across
      // several Cookie headers.
      auto eq = part.find('=');
      if (eq == std::string_view::npos || trimASCIISpace(part.substr(0, eq)) != name) continue;
      std::string_view value = trimASCIISpace(part.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return "";
}

std::string extractToken(const WebRequest& req) {
  std::string auth = req.header("Authorization");
  if (auth.starts_with("Bearer ")) auth.erase(0, 7);
  // Any non-empty Authorization value wins, even one with another scheme, which is returned whole.
  // If nothing is left after "Bearer ", the query and then the cookie are tried.
  if (!auth.empty()) return auth;
  std::string query = req.param("token");
  if (!query.empty()) return query;
  return cookieValue(req, "tp_token");
}

SameHost sameHostCheck(const WebRequest& req, WebResponse& res) {
  std::string raw = req.header("Origin");
  std::string_view origin = trimASCIISpace(raw);
  if (!origin.empty()) {
    auto url = parseURL(origin);
    if (!url || !sameRequestHost(url->hostname(), req.header("Host"))) {
      plainTextResponse(res, 403, "cross-origin request denied");
      return SameHost::Answered;
    }
    // These headers are set before the handler runs, so they also go out with its answer. The
    // origin is echoed, hence Vary, which tells caches to keep answers for different origins
    // apart.
    res.setHeader("Access-Control-Allow-Origin", std::string(origin));
    res.setHeader("Vary", "Origin");
    res.setHeader("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    res.setHeader("Access-Control-Allow-Headers", "Content-Type, X-Device-Token, X-LuCI-Request, Authorization");
    res.setHeader("Access-Control-Max-Age", "3600");
  }
  // An OPTIONS request without an Origin also ends here, with 204 and no CORS headers.
  if (req.method == "OPTIONS") {
    res.status = 204;
    return SameHost::Answered;
  }
  return SameHost::Pass;
}

}  // namespace korb
