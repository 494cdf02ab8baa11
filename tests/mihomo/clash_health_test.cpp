// Runtime health and hot reload of the mihomo adapter against loopback
// fakes of the controller, the engine's mixed listener and the public web.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "mihomo/clash_manager.h"
#include "mihomo/controller_fakes.h"
#include "support/child_process.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using testing::CannedAnswer;
using testing::FakeEndpoint;

const std::string kDNSPattern = R"(/dns/query.*)";
// The leading .* also accepts a full address before the path, which is how an HTTP client asks a
// proxy for a page.
const std::string k204Pattern = R"(.*/generate_204)";
const std::string kDownPattern = R"(.*/__down.*)";

// The code is the DNS response code: 0 is success, 2 a server failure, 3 a name that does not
// exist. dnsStatus(3) gives HTTP 200 with {"Status":3,"Question":[]}.
CannedAnswer dnsStatus(int code) { return {200, strf(R"({"Status":%d,"Question":[]})", static_cast<int64_t>(code))}; }

// Starts out healthy, so a test replaces only the answers it is about. The adapter keeps company
// with cfg by pointer and is declared last, so it is destroyed before cfg and the endpoints.
struct HealthRig {
  testing::TempRoot root;
  SharedConfig cfg;
  FakeEndpoint controller, mixed, web;
  std::unique_ptr<ClashManager> clash;

  HealthRig() {
    // The probe asks for a made-up name, so "no such name" is the normal healthy answer.
    controller.answer("GET", kDNSPattern, dnsStatus(3));
    controller.answer("PUT", "/configs", {204});
    controller.answer("DELETE", "/connections", {204});
    controller.answer("GET", "/connections", {200, R"({"connections":[]})"});
    mixed.answer("GET", k204Pattern, {204});
    mixed.answer("GET", kDownPattern, {200, std::string(16384, 'x')});
    web.answer("GET", "/", {200, "<html>home</html>"});
    web.answer("GET", "/moved", {302, "", "/"});
    controller.start();
    mixed.start();
    web.start();
    cfg.update([&](Config& w) {
      // The endpoints are started first because their ports go into the settings here.
      w.clash.externalController = strf("127.0.0.1:%d", static_cast<int64_t>(controller.port()));
      w.clash.mixedPort = mixed.port();
    });
    ClashEngineDeps deps = ClashEngineDeps::forEnv(root.env());
    deps.probes.generate204 = testing::kProbe204;
    deps.probes.download = testing::kProbeDown;
    deps.probes.wan = web.url("/");
    clash = std::make_unique<ClashManager>(&cfg, deps);
  }
  ~HealthRig() {
    // The destructor's body runs before the members are destroyed, so answers still held open are
    // let go before the endpoints are torn down.
    controller.release();
    mixed.release();
    web.release();
  }
  // The default limit is above the probes' own 6 s, which leaves time for the direct fetch after
  // they run out.
  RuntimeHealthResult check(std::chrono::milliseconds limit = 11s) {
    return clash->CheckRuntimeHealth(CallContext::withTimeout(limit));
  }
  int wanRequests() const { return static_cast<int>(web.requests().size()); }
};

// In the order dns, proxy, wan, as the braces at each call list them.
struct Flags {
  bool dns, proxy, wan;
};
void expectFlags(const RuntimeHealthResult& r, Flags f, const std::string& what) {
  EXPECT_EQ(r.dns, f.dns) << what;
  EXPECT_EQ(r.proxy, f.proxy) << what;
  EXPECT_EQ(r.wan, f.wan) << what;
}

// A probe passes on HTTP 200 with a numeric Status of 0 or 3: both show that the resolver
// answered. The page probes stay healthy throughout, so proxy must hold in each case.
TEST(ClashHealth, DNSAnswersTheProbeCounts) {
  struct Case {
    std::string name;
    CannedAnswer answer;
    bool dns;
  };
  // The last body is valid JSON with Status 0 and 20000 bytes of padding, so only its size can
  // make it fail.
  std::vector<Case> cases = {
      {"an answer", dnsStatus(0), true},
      {"no such name", dnsStatus(3), true},
      {"server failure", dnsStatus(2), false},
      {"no Status", {200, R"({"Question":[]})"}, false},
      {"Status as text", {200, R"({"Status":"0"})"}, false},
      {"not JSON", {200, "ok"}, false},
      {"token refused", {401, R"({"message":"Unauthorized"})"}, false},
      {"an answer past the read limit", {200, R"({"Status":0,"pad":")" + std::string(20000, 'x') + "\"}"}, false},
  };
  HealthRig rig;
  for (const auto& c : cases) {
    rig.controller.answer("GET", kDNSPattern, c.answer);
    auto r = rig.check();
    EXPECT_EQ(r.dns, c.dns) << c.name;
    EXPECT_TRUE(r.proxy) << c.name;
  }
  // A fresh name every time, under the documentation domain.
  auto asked = rig.controller.requests();
  ASSERT_GE(asked.size(), 2u);
  // rfind with position 0 looks only at the start, so this checks a prefix.
  EXPECT_EQ(asked[0].rfind("GET /dns/query?name=korb-health-", 0), 0u) << asked[0];
  EXPECT_NE(asked[0].find(".example.com&type=A"), std::string::npos) << asked[0];
  // The first two requests come from two separate checks; the same name twice could be answered
  // from a DNS cache.
  EXPECT_NE(asked[0], asked[1]);
}

TEST(ClashHealth, EitherPageThroughTheEngineIsEnough) {
  struct Case {
    std::string name;
    CannedAnswer page204, download;
    bool proxy;
  };
  // Fails its own probe, so in the cases that use it the other page alone decides.
  const CannedAnswer missing{404, "no"};
  // The first page must be a 204: a portal's 200 or a redirect does not count. The download must
  // have exactly 16384 bytes, since both 16383 and 40000 fail.
  std::vector<Case> cases = {
      {"204 without a body", {204}, missing, true},
      {"200 with a page", {200, "<html>portal</html>"}, missing, false},
      {"a redirect", {302, "", "http://portal.test/"}, missing, false},
      {"16384 bytes", missing, {200, std::string(16384, 'x')}, true},
      {"16383 bytes", missing, {200, std::string(16383, 'x')}, false},
      {"40000 bytes", missing, {200, std::string(40000, 'x')}, false},
      {"both", {204}, {200, std::string(16384, 'x')}, true},
  };
  HealthRig rig;
  for (const auto& c : cases) {
    rig.mixed.answer("GET", k204Pattern, c.page204);
    rig.mixed.answer("GET", kDownPattern, c.download);
    EXPECT_EQ(rig.check().proxy, c.proxy) << c.name;
  }
}

// The direct fetch runs only when the engine path failed, and tells
// whether the router itself reaches the internet.
TEST(ClashHealth, WANOnlyWhenUnhealthy) {
  HealthRig rig;
  // Here wan is false because it was not asked, not because the internet is out of reach.
  expectFlags(rig.check(), {true, true, false}, "healthy");
  EXPECT_EQ(rig.wanRequests(), 0);

  rig.controller.answer("GET", kDNSPattern, dnsStatus(2));
  // One failed probe is enough to start the direct fetch, even with the proxy path working.
  expectFlags(rig.check(), {false, true, true}, "DNS failing, WAN fine");
  EXPECT_EQ(rig.wanRequests(), 1);

  // Redirects are followed to the final page.
  rig.clash = nullptr;
  // The probe addresses are handed over with the deps at construction, so another WAN page needs a
  // new adapter.
  ClashEngineDeps deps = ClashEngineDeps::forEnv(rig.root.env());
  deps.probes.generate204 = testing::kProbe204;
  deps.probes.download = testing::kProbeDown;
  deps.probes.wan = rig.web.url("/moved");
  rig.clash = std::make_unique<ClashManager>(&rig.cfg, deps);
  expectFlags(rig.check(), {false, true, true}, "WAN through a redirect");

  // "/moved" still leads to "/", so the status of the final page decides, not the redirect.
  rig.web.answer("GET", "/", {503, "busy"});
  expectFlags(rig.check(), {false, true, false}, "WAN failing");
}

TEST(ClashHealth, BoundedBySixSecondsAndByTheCaller) {
  HealthRig rig;
  // The fourth field makes the endpoint hold the answer back, so the probe waits until a limit
  // ends it.
  rig.controller.answer("GET", kDNSPattern, {200, "", "", true});
  rig.mixed.answer("GET", k204Pattern, {204, "", "", true});
  rig.mixed.answer("GET", kDownPattern, {200, "", "", true});

  auto begin = std::chrono::steady_clock::now();
  auto r = rig.check();
  auto took = std::chrono::steady_clock::now() - begin;
  expectFlags(r, {false, false, true}, "probes that never answer");
  // Shows that the probes were given their full 6 s; the 100 ms below that allow for timer
  // differences.
  EXPECT_GE(took, 5900ms);
  // Far below the probes' own waits; the margin is for a loaded machine.
  EXPECT_LT(took, 9s);

  // The public page hangs as well: a probe that still had a few
  // milliseconds left must not make the answer depend on timing.
  rig.web.answer("GET", "/", {200, "", "", true});
  begin = std::chrono::steady_clock::now();
  // 1.5 s ends the probes before their own 6 s and leaves nothing for the direct fetch, so wan is
  // false too.
  r = rig.check(1500ms);
  took = std::chrono::steady_clock::now() - begin;
  expectFlags(r, {false, false, false}, "the caller's deadline");
  // The caller's 1.5 s, far below the probes' own 6 s; the margin is for a
  // loaded machine.
  EXPECT_LT(took, 4500ms);
}

TEST(ClashHealth, ACancelledCheckEndsAtOnceAllFalse) {
  HealthRig rig;
  rig.controller.answer("GET", kDNSPattern, {200, "", "", true});
  // The download page keeps answering correctly, so without the cancel proxy could be true: a
  // cancelled check must drop even a probe that passed.
  rig.mixed.answer("GET", k204Pattern, {204, "", "", true});
  StopSignal cancel;
  auto check = std::async(std::launch::async,
                          [&] { return rig.clash->CheckRuntimeHealth(CallContext::withTimeout(11s, &cancel)); });
  // Gives the probes time to be under way, so that the stop interrupts a running check.
  std::this_thread::sleep_for(300ms);
  auto begin = std::chrono::steady_clock::now();
  cancel.stop();
  auto r = check.get();
  // The HTTP client looks at the signal about once a second.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  expectFlags(r, {false, false, false}, "cancelled");
  // A cancelled check must not go on to the direct fetch, although its flags look unhealthy.
  EXPECT_EQ(rig.wanRequests(), 0);
}

// Every way of writing the controller's address reaches it; the token goes
// with every request when there is one, and only then.
TEST(ClashHealth, ControllerAddressFormsAndToken) {
  HealthRig rig;
  const std::string port = std::to_string(rig.controller.port());
  // The wildcard and empty hosts are addresses to listen on, yet the check must reach the fake on
  // loopback. A scheme, a trailing slash and outer spaces are accepted too.
  for (const std::string& addr :
       {"0.0.0.0:" + port, ":" + port, "[::]:" + port, "http://127.0.0.1:" + port + "/", " 127.0.0.1:" + port + " "}) {
    rig.cfg.update([&](Config& w) { w.clash.externalController = addr; });
    rig.controller.answer("GET", kDNSPattern, dnsStatus(0));
    EXPECT_TRUE(rig.check().dns) << addr;
  }
  // The file has to exist: a reload reads it first and would otherwise fail with the file's error
  // instead of the address's.
  rig.root.write("/etc/tandu-proxy/mihomo.yaml", "mode: rule\n");
  for (const char* addr : {"", "   "}) {
    rig.cfg.update([&](Config& w) { w.clash.externalController = addr; });
    EXPECT_FALSE(rig.check().dns) << "'" << addr << "'";
    auto st = rig.clash->ReloadRuntime(CallContext::withTimeout(10s));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "reload controller request failed");
  }

  rig.cfg.update([&](Config& w) { w.clash.externalController = "127.0.0.1:" + port; });
  // Earlier checks have already left entries, so the two new ones are found by position: before is
  // the check without a token, before + 1 the one with it.
  auto before = rig.controller.authorizations().size();
  (void)rig.check();
  rig.cfg.update([&](Config& w) { w.clash.secret = "s3cret"; });
  (void)rig.check();
  auto auth = rig.controller.authorizations();
  ASSERT_EQ(auth.size(), before + 2);
  EXPECT_EQ(auth[before], "<none>");
  EXPECT_EQ(auth[before + 1], "Bearer s3cret");
}

// The reload sends the whole file as text in "payload", and closes the connections only after the
// PUT was accepted.
TEST(ClashReload, PutsTheFileThenDropsConnections) {
  HealthRig rig;
  rig.root.write("/etc/tandu-proxy/mihomo.yaml", "mixed-port: 7890\nrules:\n  - \"MATCH,DIRECT\"\n");
  rig.cfg.update([&](Config& w) { w.clash.secret = "tok"; });
  auto st = rig.clash->ReloadRuntime(CallContext::withTimeout(10s));
  ASSERT_TRUE(st.has_value()) << st.error().message();
  auto asked = rig.controller.requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], "PUT /configs?force=true");
  EXPECT_EQ(asked[1], "DELETE /connections");
  // The first body belongs to the PUT, as the first request does.
  auto body = nlohmann::json::parse(rig.controller.bodies()[0]);
  EXPECT_EQ(body, (nlohmann::json{{"payload", "mixed-port: 7890\nrules:\n  - \"MATCH,DIRECT\"\n"}}));
  EXPECT_EQ(rig.controller.authorizations()[0], "Bearer tok");
}

TEST(ClashReload, ErrorsInTheOrderTheyHappen) {
  struct Case {
    std::string name;
    bool file;
    int put, del;
    std::string error;
    size_t requests;
  };
  // Only 204 counts as success, so a PUT answered with 200 stops the reload after one request and
  // its del value is not used. The request count shows how far each case got.
  std::vector<Case> cases = {
      {"no file", false, 204, 204, "read core configuration failed", 0},
      {"PUT refused", true, 200, 204, "reload controller HTTP 200", 1},
      {"bad document", true, 400, 204, "reload controller HTTP 400", 1},
      {"DELETE refused", true, 204, 404, "close connections HTTP 404", 2},
  };
  for (const auto& c : cases) {
    // A new rig for each case, so the request count starts at zero.
    HealthRig rig;
    if (c.file) rig.root.write("/etc/tandu-proxy/mihomo.yaml", "mode: rule\n");
    rig.controller.answer("PUT", "/configs", {c.put});
    rig.controller.answer("DELETE", "/connections", {c.del});
    auto st = rig.clash->ReloadRuntime(CallContext::withTimeout(10s));
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().message(), c.error) << c.name;
    EXPECT_EQ(rig.controller.requests().size(), c.requests) << c.name;
  }

  HealthRig down;
  down.root.write("/etc/tandu-proxy/mihomo.yaml", "mode: rule\n");
  down.cfg.update([&](Config& w) {
    // Nothing listens on this port, so there is no HTTP status to report and the message carries
    // none.
    w.clash.externalController = strf("127.0.0.1:%d", static_cast<int64_t>(testing::freeListenPort()));
  });
  auto st = down.clash->ReloadRuntime(CallContext::withTimeout(10s));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "reload controller request failed");
}

}  // namespace
}  // namespace korb
