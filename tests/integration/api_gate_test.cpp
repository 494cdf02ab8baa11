// The access gate, the same-host check and the route table of the real
// service, asked with curl on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <thread>

#include "base/files.h"
#include "base/strf.h"
#include "service_harness.h"

namespace korb {
namespace {

using testing::CurlAnswer;
using testing::ServiceHarness;

// One of the six matrix paths because its treatment depends on the mode: without credentials it is
// served while mobile access is off and redirected to the login page once it is on.
constexpr const char* kScript = "/luci-static/resources/razizizeru/group-order.js";

// What one request met: a status and, for the answers the gate gives, the
// error text or the redirect target.
std::string outcome(const CurlAnswer& a) {
  // A redirect is compared with its full target, so a wrong host, port or query fails the row as
  // well as a wrong status.
  if (a.status == 302) return "302 " + a.header("location");
  if (a.status == 401 || a.status == 403 || a.status == 503) {
    // Drops the last character, the newline that ends these answers: a 403 with the body
    // "cross-origin request denied\n" becomes "403 cross-origin request denied". An empty body
    // stays empty.
    return std::to_string(a.status) + " " + a.body.substr(0, a.body.size() ? a.body.size() - 1 : 0);
  }
  // Other statuses stand alone, so the matrix does not look at the bodies of answers that got
  // through.
  return std::to_string(a.status);
}

// Asks six paths with each set of curl arguments, first with mobile access off and then on. The
// halves share one service and the enable call sits between them, so rows for the off mode must
// run before it.
TEST(APIGate, MatrixOfPathsCredentialsHostsAndMobileModes) {
  ServiceHarness svc({.luciPages = true});
  START_OR_SKIP(svc);
  const int p = svc.port();
  const std::string self = strf("127.0.0.1:%d", p);
  // The order matters: expect[i] in each row belongs to paths[i], so a path added or moved here
  // means changing the rows of both tables.
  const std::string paths[] = {"/api/nodes", "/", kScript, "/api/mobile/status", "/mobile-login", "/api/mobile/logout"};
  // The two modes refuse API calls with different texts, which lets a row tell which mode the gate
  // was in and not just that it refused.
  const std::string offAPI = R"(401 {"error":"未授权访问"})";
  const std::string onAPI = R"(401 {"error":"请先登录"})";
  // The target keeps the host name the client asked for but names the API port. For the IPv6 row,
  // Host [fe80::1] with port p + 1 must lead to [fe80::1] with port p, brackets included.
  auto offPage = [&](const std::string& host) { return strf("302 http://%s:%d/mobile-login?disabled=1", host, p); };
  auto onPage = [&](const std::string& host) { return strf("302 http://%s:%d/mobile-login", host, p); };
  const std::string foreign = "403 cross-origin request denied";

  struct Row {
    std::string what;
    std::vector<std::string> args;    // curl arguments
    std::vector<std::string> expect;  // one per path
  };
  // Builds the headers of a LuCI page request with a Host and Origin of the row's choosing. The
  // rows show what counts: the header must be 1 and not true, the Origin's port may differ, and
  // LOCALHOST. with capitals and a final dot still matches localhost.
  auto luci = [&](const std::string& host, const std::string& origin) {
    return std::vector<std::string>{"-H", "X-LuCI-Request: 1", "-H", "Host: " + host, "-H", "Origin: " + origin};
  };

  // Mobile access off.
  std::vector<Row> off = {
      {"no credentials", {}, {offAPI, offPage("127.0.0.1"), "200", "200", "200", offAPI}},
      {"LuCI on the IP", luci(self, "http://127.0.0.1"), {"200", "200", "200", "200", "200", "200"}},
      {"LuCI on localhost",
       luci(strf("localhost:%d", p), "http://LOCALHOST."),
       {"200", "200", "200", "200", "200", "200"}},
      {"LuCI header true",
       {"-H", "X-LuCI-Request: true", "-H", "Origin: http://127.0.0.1"},
       {offAPI, offPage("127.0.0.1"), "200", "200", "200", offAPI}},
      {"rebound host name",
       luci(strf("rebind.example:%d", p), "http://rebind.example"),
       {offAPI, offPage("rebind.example"), "200", "200", "200", offAPI}},
      {"LuCI headers with a foreign Origin",
       luci(self, "http://evil.example"),
       {offAPI, offPage("127.0.0.1"), foreign, foreign, foreign, offAPI}},
      {"IPv6 Host on the phone port",
       {"-H", strf("Host: [fe80::1]:%d", p + 1)},
       {offAPI, offPage("[fe80::1]"), "200", "200", "200", offAPI}},
  };
  // The foreign Origin row shows the order of the checks: gated paths answer 401 or 302 from the
  // gate, and the paths it lets through then meet the same-host check and get 403. The rebound
  // name has matching Host and Origin, yet it earns no LuCI rights and fares like a request
  // without credentials.
  for (const auto& row : off) {
    for (size_t i = 0; i < std::size(paths); ++i) {
      EXPECT_EQ(outcome(svc.curl(row.args, svc.url(paths[i]))), row.expect[i])
          << "off, " << row.what << ", " << paths[i];
    }
  }

  ASSERT_EQ(svc.call("POST", "/api/mobile/enable", R"({"username":"owner","password":"pw"})").status, 200);
  // This session is ended at once through the logout path, so its token can serve as the revoked
  // one below. The logout has to be asserted: if it failed, the token would still be valid and the
  // revoked row would fail for a misleading reason.
  std::string revoked = svc.login("owner", "pw");
  auto out = svc.curl({"-H", "Authorization: " + revoked}, svc.url("/api/mobile/logout"));
  ASSERT_EQ(out.status, 200);

  // Compared with the off table, the script path now redirects too and the login target loses its
  // disabled=1 query. The token is tried in a header, the query string and a cookie, and the
  // revoked one must fare exactly like no credentials.
  std::vector<Row> on = {
      {"no credentials", {}, {onAPI, onPage("127.0.0.1"), onPage("127.0.0.1"), "200", "200", onAPI}},
      {"LuCI on the IP", luci(self, "http://127.0.0.1:1"), {"200", "200", "200", "200", "200", "200"}},
      {"rebound host name",
       luci(strf("rebind.example:%d", p), "http://rebind.example"),
       {onAPI, onPage("rebind.example"), onPage("rebind.example"), "200", "200", onAPI}},
      {"bearer token", {"-H", "Authorization: Bearer @TOKEN"}, {"200", "200", "200", "200", "200", "200"}},
      {"query token", {"-G", "--data-urlencode", "token=@TOKEN"}, {"200", "200", "200", "200", "200", "200"}},
      {"cookie token", {"-b", "tp_token=@TOKEN"}, {"200", "200", "200", "200", "200", "200"}},
      {"revoked token",
       {"-H", "Authorization: " + revoked},
       {onAPI, onPage("127.0.0.1"), onPage("127.0.0.1"), "200", "200", onAPI}},
  };
  for (const auto& row : on) {
    for (size_t i = 0; i < std::size(paths); ++i) {
      // A fresh session per request: the logout path ends the one it uses.
      std::string token = svc.login("owner", "pw");
      // Works on a copy, so the row keeps its placeholder for the next path and its new token.
      std::vector<std::string> args = row.args;
      for (auto& a : args) {
        // The 6 is the length of "@TOKEN". In "tp_token=@TOKEN" it is found at 9, and the
        // characters from there to the end give way to the token.
        if (auto at = a.find("@TOKEN"); at != std::string::npos) a.replace(at, 6, token);
      }
      EXPECT_EQ(outcome(svc.curl(args, svc.url(paths[i]))), row.expect[i]) << "on, " << row.what << ", " << paths[i];
    }
  }

  // The pages that pass come out as the route gives them.
  auto page = svc.curl(luci(self, "http://127.0.0.1"), svc.url("/"));
  EXPECT_EQ(page.body, "<h1 id=\"desktop\">DESKTOP</h1>");
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
}

// Covers the API port and the phone port after it, since both must answer preflights alike. None
// of these OPTIONS requests carries credentials, so a preflight has to be answered without them.
TEST(APIGate, SameHostCheckAndPreflightsOnBothListeners) {
  ServiceHarness svc({.luciPages = true});
  START_OR_SKIP(svc);
  for (int port : {svc.port(), svc.port() + 1}) {
    // A foreign Origin is refused even on a preflight, with plain text that browsers are told not
    // to sniff.
    auto foreign = svc.curl({"-X", "OPTIONS", "-H", "Origin: http://evil.example"}, svc.url("/api/nodes", port));
    EXPECT_EQ(foreign.status, 403) << port;
    EXPECT_EQ(foreign.body, "cross-origin request denied\n");
    EXPECT_EQ(foreign.header("x-content-type-options"), "nosniff");

    // The path has no route and still gets 204, so a preflight does not depend on the route table.
    // Without an Origin there is nothing to allow, hence no CORS header.
    auto bare = svc.curl({"-X", "OPTIONS"}, svc.url("/no/such/route", port));
    EXPECT_EQ(bare.status, 204) << port;
    EXPECT_EQ(bare.header("access-control-allow-origin"), "");

    // Names the other listener's port. With the API on 9000, the request to 9000 claims an origin
    // on 9001 and the one to 9001 claims 9000; both must pass, because the hosts are compared
    // without their ports.
    std::string origin = strf("http://127.0.0.1:%d", port == svc.port() ? port + 1 : port - 1);
    auto same = svc.curl({"-X", "OPTIONS", "-H", "Origin: " + origin}, svc.url("/api/status", port));
    EXPECT_EQ(same.status, 204) << port;
    EXPECT_EQ(same.body, "");
    EXPECT_EQ(same.header("access-control-allow-origin"), origin);
    EXPECT_EQ(same.header("access-control-allow-methods"), "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ(same.header("access-control-allow-headers"),
              "Content-Type, X-Device-Token, X-LuCI-Request, Authorization");
    // The allowed origin is echoed from the request, so caches must be told that the answer varies
    // with it.
    EXPECT_EQ(same.header("vary"), "Origin");
  }
  // A refused request carries no CORS headers: the gate answered first.
  auto refused = svc.curl({"-H", "Origin: " + svc.url("")}, svc.url("/api/status"));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.header("access-control-allow-origin"), "");
}

// The requests carry no credentials, so the 404 for an API path, where the API listener's gate
// would say 401, shows that this listener has no such route. The PUT on a script checks that the
// script's method rule holds here too.
TEST(APIGate, ThePhoneListenerServesItsPageAndScriptsOnly) {
  ServiceHarness svc({.luciPages = true});
  START_OR_SKIP(svc);
  int phone = svc.port() + 1;
  auto page = svc.curl({}, svc.url("/", phone));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, ServiceHarness::kMobilePage);
  EXPECT_EQ(svc.curl({}, svc.url("/api/status", phone)).status, 404);
  EXPECT_EQ(svc.curl({}, svc.url("/luci-static/resources/razizizeru/qrcode.min.js", phone)).status, 200);
  EXPECT_EQ(svc.curl({"-X", "PUT"}, svc.url(kScript, phone)).header("allow"), "GET, HEAD");
}

TEST(APIGate, ScriptsHonourRangesAndHead) {
  ServiceHarness svc({.luciPages = true});
  START_OR_SKIP(svc);
  std::string qr = svc.url("/luci-static/resources/razizizeru/qrcode.min.js");
  auto whole = svc.curl({}, qr);
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("content-type"), "application/javascript; charset=utf-8");
  EXPECT_EQ(whole.header("accept-ranges"), "bytes");
  EXPECT_EQ(whole.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(whole.header("last-modified"), "");
  EXPECT_NE(whole.body.find("qrcode"), std::string::npos);

  // Both ends of a byte range are inclusive, so 10-19 is ten bytes, which is why the body is
  // compared with substr(10, 10). A range that starts past the end of the script gets 416 instead.
  auto part = svc.curl({"-r", "10-19"}, qr);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, whole.body.substr(10, 10));
  EXPECT_EQ(part.header("content-range"), strf("bytes 10-19/%d", static_cast<int>(whole.body.size())));
  EXPECT_EQ(svc.curl({"-r", "99999999-"}, qr).status, 416);

  // curl sends HEAD for -I. The length must be that of the whole script although no body follows.
  auto head = svc.curl({"-I"}, qr);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(whole.body.size()));
  EXPECT_EQ(head.body, "");

  auto post = svc.curl({"-X", "POST"}, qr);
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("allow"), "GET, HEAD");
  EXPECT_EQ(post.body, "method not allowed\n");
  // A range on another answer does not cut it.
  EXPECT_EQ(svc.curl({"-r", "0-3"}, svc.url("/api/mobile/status")).body.substr(0, 11), "{\"access_ur");
}

// Sends a method that no route lists in its Allow header. A 405 marks a route that checks the
// method, while a 200 or 400 marks one that handles PATCH like another request. The rows share one
// service and run in table order, so state changed by one row is seen by those after it.
TEST(APIGate, PatchOnEveryRouteFollowsTheRouteTable) {
  ServiceHarness svc({.luciPages = true});
  START_OR_SKIP(svc);
  struct Row {
    const char* path;
    int status;
    std::string body;  // "*" : not looked at
    // Compared for each row, including those that leave it empty: a route that starts to send an
    // Allow header fails until its row says so. An empty body is likewise an expectation; only "*"
    // skips that check.
    const char* allow = "";
  } rows[] = {
      {"/luci-static/resources/razizizeru/qrcode.min.js", 405, "method not allowed\n", "GET, HEAD"},
      {"/luci-static/resources/razizizeru/group-order.js", 405, "method not allowed\n", "GET, HEAD"},
      {"/api/status", 200, "*"},
      {"/api/geo-status", 200,
       R"({"active":false,"downloaded":0,"error":"","file_name":"","percent":0,"stage":"","total_size":0})"
       "\n"},
      {"/api/logs", 200, "*"},
      {"/api/check-update", 405, "{\"error\":\"method not allowed\"}\n"},
      {"/api/upgrade-plugin", 405, "{\"error\":\"method not allowed\"}\n"},
      {"/api/nodes", 200, ""},
      {"/api/nodes/test", 400, "{\"error\":\"无效的ID\"}\n"},
      {"/api/nodes/set-default", 400, "{\"error\":\"请指定节点 ID\"}\n"},
      {"/api/nodes/chain-proxy", 405, "{\"error\":\"方法不允许\"}\n"},
      {"/api/node-groups", 405, ""},
      {"/api/node-groups/test", 405, ""},
      {"/api/policies", 200, "*"},
      {"/api/policy/switch", 400, "{\"error\":\"请指定 policy_id\"}\n"},
      {"/api/groups", 200, ""},
      {"/api/groups/order", 405, "{\"error\":\"method not allowed\"}\n", "PUT"},
      {"/api/lan-devices", 200, "*"},
      {"/api/traffic", 200, "*"},
      {"/api/traffic/history", 200, "*"},
      {"/api/connected-devices", 200, "*"},
      {"/api/promotions", 405, "{\"error\":\"method not allowed\"}\n"},
      {"/api/free-subscriptions", 405, ""},
      {"/api/free-subscriptions/import", 405, ""},
      {"/api/capture", 200, "*"},
      {"/api/reload", 200, "*"},
      {"/api/stop", 200, "*"},
      {"/api/engine/status", 200, "*"},
      {"/api/engine/switch", 405, ""},
      {"/api/engine/upgrade", 405, ""},
      {"/api/upgrade-xray", 405, ""},
      {"/", 200, "<h1 id=\"desktop\">DESKTOP</h1>"},
      {"/api/mobile/status", 200, "*"},
      {"/api/mobile/enable", 405, "{\"error\":\"Method not allowed\"}\n"},
      {"/api/mobile/disable", 405, "{\"error\":\"Method not allowed\"}\n"},
      {"/api/mobile/login", 405, "{\"error\":\"Method not allowed\"}\n"},
      {"/api/mobile/logout", 200, "{\"message\":\"已登出\"}\n"},
      {"/api/mobile/change-password", 405, "{\"error\":\"Method not allowed\"}\n"},
      {"/mobile-login", 200, "*"},
      {"/api/http-proxy/status", 200, "*"},
      {"/api/http-proxy/start", 405, ""},
      {"/api/http-proxy/stop", 405, ""},
      {"/api/sub-sources", 405, ""},
      {"/api/sub-sources/refresh", 405, ""},
      {"/api/sub-sources/test-node", 405, ""},
      {"/api/sub-sources/test-all", 405, ""},
      {"/api/sub-sources/add-node", 405, ""},
      {"/api/sub-sources/add-all", 405, ""},
      {"/api/sub-sources/paste", 405, ""},
      {"/api/self-hosted/servers", 405, ""},
      {"/api/self-hosted/certificate/check", 405, ""},
      {"/api/self-hosted/test", 405, ""},
      {"/api/self-hosted/deploy", 405, ""},
      {"/api/self-hosted/log", 405, ""},
      {"/api/self-hosted/generate", 405, ""},
      {"/api/self-hosted/links", 405, ""},
      {"/api/network-sharing", 405, ""},
      {"/api/network-sharing/node", 405, ""},
      {"/api/custom-policies", 200, ""},
      {"/api/custom-policies/activate", 405, ""},
  };
  // Pins the size of the table, so a row cannot vanish unnoticed; adding or removing one means
  // changing this number.
  ASSERT_EQ(std::size(rows), 60u);
  for (const auto& r : rows) {
    // The LuCI headers get the request past the gate, so the status and body come from the route
    // itself.
    auto args = svc.luciHeaders();
    args.insert(args.end(), {"-X", "PATCH"});
    auto a = svc.curl(args, svc.url(r.path));
    EXPECT_EQ(a.status, r.status) << r.path;
    if (r.body != "*") {
      EXPECT_EQ(a.body, r.body) << r.path;
    }
    EXPECT_EQ(a.header("allow"), r.allow) << r.path;
  }
  // No other path has a route: "/" answers them.
  auto args = svc.luciHeaders();
  // A fresh set of arguments without PATCH, so this is a plain GET. The trailing slash makes it a
  // different path from /api/nodes.
  EXPECT_EQ(svc.curl(args, svc.url("/api/nodes/")).body, "404 page not found\n");
}

// Losing the API port must not end the service: it has to log the bind error, finish starting, and
// still exit with 0 on SIGTERM.
TEST(APIGate, ATakenPortIsLoggedAndTheServiceStaysUp) {
  // Something in the service's namespace takes the API port first.
  ServiceHarness svc({.start = false});
  START_OR_SKIP(svc);
  const int port = svc.port();
  testing::TempDir holderOut;
  testing::ChildProcess holder;
  holder.start(svc.ns().command({"python3", "-c",
                                 "import socket, sys, time\n"
                                 "s = socket.socket()\n"
                                 "s.bind(('0.0.0.0', int(sys.argv[1])))\n"
                                 "s.listen(1)\n"
                                 "print('held', file=sys.stderr, flush=True)\n"
                                 "time.sleep(60)\n",
                                 std::to_string(port)}),
               {}, holderOut.path());
  // The holder reports this after listen() has succeeded. Launching the service earlier would be a
  // race for the port, which the service might win. The holder then sleeps 60 s, longer than the
  // 20 s allowed for the error line.
  ASSERT_TRUE(holder.waitForStderr("held", std::chrono::seconds(60))) << holder.stderrText();
  testing::ChildProcess& p = svc.launch();
  using namespace std::chrono_literals;
  EXPECT_TRUE(p.waitForStderr(strf("[API] 启动失败: listen tcp 0.0.0.0:%d: bind: address already in use", port), 20s))
      << p.stderrText();
  // The start goes on to the first run and the service stays up through it.
  EXPECT_TRUE(p.waitForStderr("========== 启动完成 ==========", 60s)) << p.stderrText();
  // A zero timeout just polls: no exit status means that the process is still running.
  EXPECT_FALSE(p.wait(0ms).has_value()) << "the service keeps running";
  p.signal(SIGTERM);
  EXPECT_EQ(testing::exitCode(p.wait(testing::kExitWait)), 0);
  holder.signal(SIGKILL);
  (void)holder.wait(std::chrono::seconds(5));
}

}  // namespace
}  // namespace korb
