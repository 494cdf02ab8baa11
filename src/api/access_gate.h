// Who may use the API: the same-host check every listener runs, the rule
// that trusts the LuCI pages, and the mobile token a request carries.
#pragma once

#include <httplib.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korb {

// Whether a host name taken from an Origin or Referer and the request's Host
// header denote the same host: ports, brackets, letter case and one trailing
// dot do not count; an empty origin host never matches.
bool sameRequestHost(std::string_view originHost, std::string_view requestHost);

// The request's Host without its port; an IPv6 literal keeps its brackets.
std::string hostWithoutPort(std::string_view host);

// What the LuCI rule needs to know about the router beyond the request.
struct LuCITrust {
  // Names the router answers to ("openwrt", "openwrt.lan"), lower case.
  std::vector<std::string> routerNames;
  // Whether the client address is on the router or in its LAN.
  std::function<bool(std::string_view ip)> isLocalClient;
};

// A request of the LuCI pages: "X-LuCI-Request" 1 and an http(s) Origin (or,
// without one, Referer) of the same host. A page on any web site can make a
// browser send such a request under the attacker's own host name (DNS
// rebinding), so the rule also wants a Host that is an IP literal,
// "localhost" or one of the router's names, and a client on the router or in
// its LAN.
bool isTrustedLuCIRequest(const httplib::Request& req, const LuCITrust& trust);

// The value of one cookie of the "Cookie" header, or "".
std::string cookieValue(const httplib::Request& req, std::string_view name);

// The mobile token: "Authorization" (without a leading "Bearer "), else the
// query key "token", else the cookie tp_token; "" when none.
std::string extractToken(const httplib::Request& req);

enum class SameHost { Pass, Answered };

// The same-host check: a foreign or malformed Origin gets 403; a same-host
// Origin gets the CORS headers; OPTIONS is answered 204 here.
SameHost sameHostCheck(const httplib::Request& req, httplib::Response& res);

}  // namespace korb
