// Who may use the API: the same-host check every listener runs, the rule
// that trusts the LuCI pages, and the mobile token a request carries.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "api/web_request.h"

namespace korb {

// Whether a host name taken from an Origin or Referer and the request's Host
// header denote the same host: ports, brackets, letter case and one trailing
// dot do not count; an empty origin host never matches.
bool sameRequestHost(std::string_view originHost, std::string_view requestHost);

// The request's Host without its port; an IPv6 literal keeps its brackets.
std::string hostWithoutPort(std::string_view host);

// What the LuCI rule needs to know about the router beyond the request.
struct LuCITrust {
  // Whether a host name (lower case, without port, brackets or trailing
  // dot) is one of the names the router answers to.
  std::function<bool(std::string_view name)> isRouterName;
};

enum class LuCIVerdict {
  NotLuCI,  // not a same-host request of the LuCI pages
  Trusted,
  ForeignHost,  // a LuCI-style request under a Host that is not the router's
  OuterClient,  // a LuCI-style request from outside the router's inner side
};

// A request of the LuCI pages: "X-LuCI-Request" 1 and an http(s) Origin (or,
// without one, Referer) of the same host. A page on any web site can make a
// browser send such a request under the attacker's own host name (DNS
// rebinding), so the rule also wants a Host that is an IP literal,
// "localhost" or one of the router's names, and a client the listener judged
// a trusted peer (req.peer: on the router or on its inner side).
LuCIVerdict luciVerdict(const WebRequest& req, const LuCITrust& trust);
inline bool isTrustedLuCIRequest(const WebRequest& req, const LuCITrust& trust) {
  return luciVerdict(req, trust) == LuCIVerdict::Trusted;
}

// A host name as the LuCI rule compares it: lower case, without brackets
// and one trailing dot.
std::string normalisedHostName(std::string_view host);

// The value of one cookie of the "Cookie" header, or "".
std::string cookieValue(const WebRequest& req, std::string_view name);

// The mobile token: "Authorization" (without a leading "Bearer "), else the
// query key "token", else the cookie tp_token; "" when none.
std::string extractToken(const WebRequest& req);

enum class SameHost { Pass, Answered };

// The same-host check: a foreign or malformed Origin gets 403; a same-host
// Origin gets the CORS headers; OPTIONS is answered 204 here.
SameHost sameHostCheck(const WebRequest& req, WebResponse& res);

}  // namespace korb
