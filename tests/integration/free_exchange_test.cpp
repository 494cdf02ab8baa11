// The signed free-subscription exchange against a stand-in center written
// in Python with its own HMAC and AES-GCM (tests/integration/peers/
// free_center.py): a good exchange opens; every fault the center side can
// show gives the one error; URLs outside the center's free addresses make no
// request at all (the stand-in logs every request it gets). The stand-in
// serves HTTPS on port 443 in a network namespace of the test's own, since
// the center's addresses never carry a port.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/files.h"
#include "free_center.h"
#include "subscriptions/free_exchange_crypto.h"
#include "subscriptions/free_subscription_secure_client.h"
#include "subscriptions/subscription_fetch.h"
#include "support/captured_log.h"
#include "support/child_process.h"
#include "support/local_http.h"
#include "support/netns.h"
#include "support/test_support.h"

namespace korb {
namespace {

using namespace std::chrono_literals;

using testing::FreeCenter;
const std::string& kClientKey = testing::kFreeClientKey;
const std::string& kKeyId = testing::kFreeKeyId;
const std::string& kPayload = testing::kFreePayload;

// The center's free-subscription host, as far as this test is concerned.
FreeExchangeOptions localCenter() { return {.hosts = {"localhost"}}; }

HttpClient trustingClient() {
  return HttpClient(HttpClientOptions{.timeout = 30s, .caFile = testing::testCA().caFile()});
}

Result<std::string> runExchange(const FreeCenter& c, const std::string& base, const std::string& kind = "verified",
                                const std::string& keyId = kKeyId, const std::string& key = kClientKey) {
  return c.inside([&] {
    return freeSecureFetch(CallContext::withTimeout(60s), trustingClient(), base, kind, keyId, key, localCenter());
  });
}

#define REQUIRE_CENTER(c)                                                                  \
  if (!testing::havePythonCrypto())                                                        \
    GTEST_SKIP() << "python3-cryptography missing (apt-get install python3-cryptography)"; \
  ASSERT_EQ((c).problem(), "")

TEST(FreeExchange, AGoodExchangeOpensThePayload) {
  FreeCenter center;
  REQUIRE_CENTER(center);
  for (const std::string base : {"https://localhost/api", "https://LOCALHOST", "https://localhost"}) {
    center.forgetRequests();
    auto body = runExchange(center, base);
    ASSERT_TRUE(body) << base << ": " << body.error().message();
    EXPECT_EQ(*body, kPayload);
    auto reqs = center.requests();
    ASSERT_EQ(reqs.size(), 2u) << base;
    EXPECT_EQ(reqs[0]["method"], "POST");
    EXPECT_EQ(reqs[0]["path"], "/api/client/free-subscriptions/secure/session");
    EXPECT_EQ(reqs[0]["body"], "{}");
    EXPECT_EQ(reqs[0]["headers"]["X-Korb-Session"], "");  // sent, empty
    EXPECT_EQ(reqs[1]["method"], "GET");
    EXPECT_EQ(reqs[1]["path"], "/api/client/free-subscriptions/secure/verified");
    EXPECT_EQ(reqs[1]["body"], "");
    for (const auto& r : reqs) {
      EXPECT_TRUE(r["verified"].get<bool>()) << r.dump();
      EXPECT_EQ(r["headers"]["X-Korb-Key-ID"], kKeyId);
      EXPECT_FALSE(r["headers"].contains("Content-Type")) << r.dump();
      EXPECT_EQ(r["headers"]["X-Korb-Nonce"].get<std::string>().size(), 32u);
      EXPECT_EQ(r["headers"]["X-Korb-Signature"].get<std::string>().size(), 43u);
    }
    // A fresh session and nonce every time.
    EXPECT_NE(reqs[0]["headers"]["X-Korb-Nonce"], reqs[1]["headers"]["X-Korb-Nonce"]);
  }
  center.forgetRequests();
  auto catalog = runExchange(center, "https://localhost/api", "catalog");
  ASSERT_TRUE(catalog) << catalog.error().message();
  EXPECT_EQ(center.requests().at(1)["path"], "/api/client/free-subscriptions/secure/catalog");
}

TEST(FreeExchange, EveryFaultGivesTheOneError) {
  FreeCenter center;
  REQUIRE_CENTER(center);
  struct Case {
    const char* mode;
    size_t requests;  // how far the exchange got
  } cases[] = {
      {"session-v2", 1}, {"empty-token", 1},      {"long-token", 1}, {"expired", 1},     {"redirect-session", 1},
      {"payload-v2", 2}, {"wrong-alg", 2},        {"short-iv", 2},   {"tamper-text", 2}, {"wrong-tag", 2},
      {"other-aad", 2},  {"redirect-payload", 2}, {"oversize", 2},
  };
  for (const auto& c : cases) {
    center.mode(c.mode);
    center.forgetRequests();
    auto body = runExchange(center, "https://localhost/api");
    ASSERT_FALSE(body) << c.mode;
    EXPECT_EQ(body.error().message(), "free subscription authorization unavailable") << c.mode;
    EXPECT_EQ(body.error().cause(), nullptr);
    // The redirect is answered, never followed.
    EXPECT_EQ(center.requests().size(), c.requests) << c.mode;
  }
  // A key the center does not know: its signature fails there.
  center.mode("good");
  center.forgetRequests();
  auto stranger = runExchange(center, "https://localhost/api", "verified", kKeyId, std::string(42, 'A') + "E");
  ASSERT_FALSE(stranger);
  ASSERT_EQ(center.requests().size(), 1u);
  EXPECT_FALSE(center.requests()[0]["verified"].get<bool>());
}

// A caller that takes payloads up to a bound: one of that size opens; a
// longer one fails with the one error, marked as too large, whether its
// answer could still seal it or is cut off as it arrives.
TEST(FreeExchange, APayloadPastTheCallersBoundFails) {
  FreeCenter center;
  REQUIRE_CENTER(center);
  constexpr int64_t kBound = 1000;
  for (const int64_t size : {kBound, kBound + 1, 100 * kBound}) {
    center.payload("catalog", std::string(static_cast<size_t>(size), 'x'));
    auto body = center.inside([&] {
      return freeSecureFetch(CallContext::withTimeout(60s), trustingClient(), "https://localhost/api", "catalog",
                             kKeyId, kClientKey, localCenter(), kBound);
    });
    if (size <= kBound) {
      ASSERT_TRUE(body) << body.error().message();
      EXPECT_EQ(body->size(), static_cast<size_t>(size));
      continue;
    }
    ASSERT_FALSE(body) << size;
    EXPECT_EQ(body.error().message(), "free subscription authorization unavailable");
    EXPECT_NE(body.error().find<FreePayloadTooLarge>(), nullptr) << size;
    EXPECT_EQ(body.error().cause(), nullptr);
  }
}

TEST(FreeExchange, RefusedAddressesAndSettingsMakeNoRequest) {
  FreeCenter center;
  REQUIRE_CENTER(center);
  center.forgetRequests();
  for (const char* base : {"https://localhost:443/api", "https://localhost/api/", "https://localhost/api?x=1",
                           "https://localhost/api?", "http://localhost/api", "https://user@localhost/api",
                           "https://localhost/api#top", "https://127.0.0.1/api", "https://localhost/other", ""}) {
    auto body = runExchange(center, base);
    ASSERT_FALSE(body) << base;
    EXPECT_EQ(body.error().message(), "free subscription authorization unavailable");
  }
  struct Settings {
    std::string kind, keyId, key;
  } settings[] = {
      {"other", kKeyId, kClientKey},
      {"verified", "", kClientKey},
      {"verified", kKeyId, kClientKey + "A"},  // 44 characters
      {"verified", kKeyId, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
      {"verified", kKeyId, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg"},  // 31 bytes
  };
  for (const auto& s : settings) {
    EXPECT_FALSE(runExchange(center, "https://localhost/api", s.kind, s.keyId, s.key)) << s.kind << " " << s.key;
  }
  EXPECT_EQ(center.requests().size(), 0u);
}

// The subscription download of a center free-subscription URL goes through
// the exchange with the key from its root-only file.
TEST(FreeExchange, TheSubscriptionFetchUsesItForTheCentersAddresses) {
  FreeCenter center;
  REQUIRE_CENTER(center);
  testing::TempRoot root;
  SubscriptionFetchOptions opts;
  opts.caFile = testing::testCA().caFile();
  opts.exchange = localCenter();
  opts.freeKey = {.keyId = kKeyId, .keyFile = root.at("/etc/tandu-proxy/free.key")};
  const std::string url = "https://localhost/api/client/free-subscriptions/verified";
  auto fetch = [&](const std::string& u) {
    return center.inside([&] { return fetchSubscriptionURL(nullptr, u, opts, CallContext::withTimeout(60s)); });
  };

  {
    testing::CapturedLog log;
    center.forgetRequests();
    auto missing = fetch(url);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "获取失败: free subscription authorization unavailable");
    EXPECT_EQ(center.requests().size(), 0u);
    auto lines = log.matching("免费订阅密钥未配置");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("[订阅] 免费订阅密钥未配置，无法获取 " + url + ": open " + opts.freeKey.keyFile +
                                   ": no such file or directory\n"))
        << lines[0];
  }
  root.write("/etc/tandu-proxy/free.key", kClientKey + "\n", 0644);
  {
    testing::CapturedLog log;
    auto readable = fetch(url);
    ASSERT_FALSE(readable);
    EXPECT_EQ(center.requests().size(), 0u);
    EXPECT_TRUE(log.contains("组或其他用户可读"));
    for (const auto& m : log.messages()) EXPECT_EQ(m.find(kClientKey), std::string::npos) << m;
  }
  ASSERT_EQ(::chmod(opts.freeKey.keyFile.c_str(), 0600), 0);
  auto body = fetch(url);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, kPayload);
  ASSERT_EQ(center.requests().size(), 2u);
  EXPECT_FALSE(center.requests()[0]["headers"].contains("User-Agent"));  // only the signed headers

  // With a query the address is not the center's: a plain GET, which the
  // stand-in does not serve.
  center.forgetRequests();
  auto plain = fetch(url + "?token=1");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "获取失败: HTTP 404");
  ASSERT_EQ(center.requests().size(), 1u);
  EXPECT_EQ(center.requests()[0]["headers"]["User-Agent"], kSubscriptionUserAgent);
}

}  // namespace
}  // namespace korb
