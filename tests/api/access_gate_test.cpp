// The same-host check, the LuCI rule and where a request's token comes from.
#include "api/access_gate.h"

#include <gtest/gtest.h>

namespace korb {
namespace {

// A request as the listener hands it on: peer is its verdict on the client.
WebRequest request(std::initializer_list<std::pair<std::string, std::string>> headers, Peer peer = Peer::Trusted) {
  // The peer verdict and the address are set from the same argument so they never contradict each
  // other: a private address goes with a trusted peer, a public one with any other.
  WebRequest req;
  req.method = "GET";
  req.path = "/api/status";
  req.remoteAddr = peer == Peer::Trusted ? "192.168.1.20" : "203.0.113.9";
  req.peer = peer;
  // Headers are appended as written, in order, with no folding of names or trimming of values, so
  // a row controls exactly what the rule under test sees.
  for (const auto& [k, v] : headers) req.headers.emplace_back(k, v);
  return req;
}

// The predicate matches exactly, so the rule must cut the port before asking it: Host
// "openwrt.lan:9080" has to arrive as "openwrt.lan". IP literals and localhost are not in the
// list, yet the rows below expect them to be trusted, so the rule accepts those without this
// predicate.
LuCITrust routerTrust() {
  return LuCITrust{[](std::string_view name) { return name == "openwrt" || name == "openwrt.lan"; }};
}

// The first argument is a host already taken out of an origin, the second a raw Host header. Case,
// one trailing dot, the port and well-formed IPv6 brackets do not count: "Router.LAN.:9080" is
// compared as "router.lan". Two empty strings are equal as text but still must not match, or a
// request lacking both values would pass as same-host.
TEST(SameRequestHost, ComparesHostNamesOnly) {
  struct Case {
    const char* origin;
    const char* host;
    bool same;
  } cases[] = {
      {"router.lan", "Router.LAN.:9080", true},
      {"192.168.1.1", "192.168.1.1", true},
      {"fe80::1", "[fe80::1]:9080", true},
      {"fe80::1", "[fe80::1]", true},
      {"[fe80::1]", "[FE80::1]:9081", true},
      {"router.lan.", "router.lan", true},
      {"", "", false},
      {"", "router.lan", false},
      {"evil.com", "router.lan:9080", false},
      {"router.lan.evil.com", "router.lan", false},
      // A Host with stray brackets is not split into a host that matches.
      {"router.lan", "router.lan]:9080", false},
      {"fe80::1", "[[fe80::1]:9080", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameRequestHost(c.origin, c.host), c.same) << c.origin << " vs " << c.host;
}

// The colons inside an IPv6 address must not be taken for the port separator, so only what follows
// the closing bracket is cut. The brackets stay in the result, whereas sameRequestHost() matches
// an address with or without them.
TEST(HostWithoutPort, KeepsBracketsOfIPv6) {
  EXPECT_EQ(hostWithoutPort("router.lan:9080"), "router.lan");
  EXPECT_EQ(hostWithoutPort("router.lan"), "router.lan");
  EXPECT_EQ(hostWithoutPort("[fe80::1]:9081"), "[fe80::1]");
  EXPECT_EQ(hostWithoutPort("[fe80::1]"), "[fe80::1]");
}

// The rows separate three refusals. NotLuCI means the marker header is not exactly "1", or the
// page's origin is unusable or names another host. ForeignHost means origin and Host agree but the
// name is not one of the router's. OuterClient means all of that is in order and only the peer
// verdict is wrong. Origin decides whenever it is present, even as "null"; Referer counts only
// without it.
TEST(LuCIRule, TrustsOnlySameHostPagesOnTheRoutersOwnNames) {
  struct Case {
    const char* what;
    WebRequest req;
    LuCIVerdict verdict;
  } cases[] = {
      {"same host, case, dot and port differ",
       request({{"X-LuCI-Request", "1"}, {"Origin", "http://OpenWrt.lan.:80"}, {"Host", "openwrt.lan:9080"}}),
       LuCIVerdict::Trusted},
      {"IP literal", request({{"X-LuCI-Request", "1"}, {"Origin", "http://192.168.1.1"}, {"Host", "192.168.1.1:9080"}}),
       LuCIVerdict::Trusted},
      {"IPv6 literal", request({{"X-LuCI-Request", "1"}, {"Origin", "http://[fe80::1]"}, {"Host", "[fe80::1]:9080"}}),
       LuCIVerdict::Trusted},
      {"localhost",
       request({{"X-LuCI-Request", "1"}, {"Origin", "https://localhost:8443"}, {"Host", "localhost:9080"}}),
       LuCIVerdict::Trusted},
      {"bare router name", request({{"X-LuCI-Request", "1"}, {"Origin", "http://openwrt"}, {"Host", "openwrt:9080"}}),
       LuCIVerdict::Trusted},
      {"Referer when there is no Origin",
       request({{"X-LuCI-Request", "1"}, {"Referer", "http://192.168.1.1/cgi-bin/luci"}, {"Host", "192.168.1.1:9080"}}),
       LuCIVerdict::Trusted},
      {"header value true",
       request({{"X-LuCI-Request", "true"}, {"Origin", "http://192.168.1.1"}, {"Host", "192.168.1.1:9080"}}),
       LuCIVerdict::NotLuCI},
      {"no header", request({{"Origin", "http://192.168.1.1"}, {"Host", "192.168.1.1:9080"}}), LuCIVerdict::NotLuCI},
      {"null Origin beats a good Referer",
       request({{"X-LuCI-Request", "1"},
                {"Origin", "null"},
                {"Referer", "http://192.168.1.1/"},
                {"Host", "192.168.1.1:9080"}}),
       LuCIVerdict::NotLuCI},
      {"ftp scheme", request({{"X-LuCI-Request", "1"}, {"Origin", "ftp://192.168.1.1"}, {"Host", "192.168.1.1:9080"}}),
       LuCIVerdict::NotLuCI},
      {"other host", request({{"X-LuCI-Request", "1"}, {"Origin", "http://evil.com"}, {"Host", "192.168.1.1:9080"}}),
       LuCIVerdict::NotLuCI},
      // A rebinding page: the browser sends the attacker's own name as Host
      // and Origin, both the same.
      {"rebound foreign name",
       request({{"X-LuCI-Request", "1"}, {"Origin", "http://rebind.evil.com"}, {"Host", "rebind.evil.com:9080"}}),
       LuCIVerdict::ForeignHost},
      {"router name under another domain",
       request({{"X-LuCI-Request", "1"}, {"Origin", "http://openwrt.evil.com"}, {"Host", "openwrt.evil.com"}}),
       LuCIVerdict::ForeignHost},
      {"client outside the LAN",
       request({{"X-LuCI-Request", "1"}, {"Origin", "http://192.168.1.1"}, {"Host", "192.168.1.1:9080"}},
               Peer::Untrusted),
       LuCIVerdict::OuterClient},
  };
  // One trust object serves all rows. Its predicate captures nothing, so no row can affect the
  // next.
  LuCITrust trust = routerTrust();
  for (const auto& c : cases) EXPECT_EQ(luciVerdict(c.req, trust), c.verdict) << c.what;
}

// A source counts only if it yields a token: an empty Authorization, or one holding just "Bearer
// ", passes the search on to the query. The prefix is matched with its case, and the cookie by its
// whole name, so "xtp_token" gives nothing.
TEST(ExtractToken, AuthorizationThenQueryThenCookie) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string query;
    std::string token;
  } cases[] = {
      {"bare header", {{"Authorization", "abc"}}, "", "abc"},
      {"bearer prefix", {{"Authorization", "Bearer abc"}}, "q", "abc"},
      {"lower-case bearer is part of the token", {{"Authorization", "bearer abc"}}, "", "bearer abc"},
      {"empty header falls back to the query", {{"Authorization", ""}, {"Cookie", "tp_token=c"}}, "q", "q"},
      {"only the prefix falls back", {{"Authorization", "Bearer "}}, "q", "q"},
      {"cookie last", {{"Cookie", "a=1; tp_token=c; b=2"}}, "", "c"},
      {"nothing", {{"Cookie", "xtp_token=c"}}, "", ""},
  };
  for (const auto& c : cases) {
    WebRequest req;
    for (const auto& h : c.headers) req.headers.emplace_back(h.first, h.second);
    // An empty query leaves the parameter out altogether instead of sending an empty one.
    if (!c.query.empty()) req.params.emplace_back("token", c.query);
    EXPECT_EQ(extractToken(req), c.token) << c.what;
  }
}

// Pass leaves the request to its handler; Answered means the response is already complete and no
// handler may run. Ports are ignored here too, so a page on 9081 may call the API on 9080. A
// preflight without an Origin still gets its 204, only without the CORS headers.
TEST(SameHostCheck, RefusesForeignOriginsAndAnswersPreflights) {
  struct Case {
    const char* method;
    const char* origin;
    SameHost outcome;
    // A passed request keeps -1, as no status has been chosen for it yet.
    int status;
    bool corsHeaders;
  } cases[] = {
      {"GET", "", SameHost::Pass, -1, false},
      {"GET", "http://router.lan:9081", SameHost::Pass, -1, true},
      {"OPTIONS", "", SameHost::Answered, 204, false},
      {"OPTIONS", "http://router.lan", SameHost::Answered, 204, true},
      {"OPTIONS", "http://evil.com", SameHost::Answered, 403, false},
      {"POST", "null", SameHost::Answered, 403, false},
      {"GET", "http://[::1", SameHost::Answered, 403, false},
  };
  for (const auto& c : cases) {
    WebRequest req;
    req.method = c.method;
    req.headers.emplace_back("Host", "router.lan:9080");
    // The padding checks that the value is trimmed before use: the allowed origin compared below
    // is the one without spaces.
    if (*c.origin) req.headers.emplace_back("Origin", std::string(" ") + c.origin + " ");
    WebResponse res;
    EXPECT_EQ(sameHostCheck(req, res), c.outcome) << c.method << " " << c.origin;
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.origin;
    EXPECT_EQ(res.hasHeader("Access-Control-Allow-Origin"), c.corsHeaders) << c.method << " " << c.origin;
    // The allowed origin is echoed in full, port included, so the answer differs by caller. Vary
    // tells caches not to hand one origin's answer to another.
    if (c.corsHeaders) {
      EXPECT_EQ(res.header("Access-Control-Allow-Origin"), c.origin);
      EXPECT_EQ(res.header("Vary"), "Origin");
      EXPECT_EQ(res.header("Access-Control-Max-Age"), "3600");
    }
    if (c.status == 403) {
      EXPECT_EQ(res.body, "cross-origin request denied\n");
      EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
    }
  }
}

}  // namespace
}  // namespace korb
