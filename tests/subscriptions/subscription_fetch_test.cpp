// Subscription downloads from a loopback HTTPS server the test's own CA
// vouches for: each content form, plain or compressed, failures with their
// texts, the size cap counted on the decoded bytes,
// a slow body cut short by shut-down, and the retry through the LAN HTTP
// proxy as the proxy sees it. The URL's token never reaches an error or
// the log.
#include "subscriptions/subscription_fetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/base64.h"
#include "core/store/store.h"
#include "loopback_proxy.h"
#include "subscriptions/subscription_content.h"
#include "support/captured_log.h"
#include "support/compressed_body.h"
#include "support/local_http.h"
#include "support/store_edits.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;

const std::string kLinks = "vless://a@hk.example.com:443#HK\ntrojan://pw@jp.example.com:443#JP\n";

// The fixture: a subscription server with one path per case.
class SubscriptionServer {
 public:
  SubscriptionServer() {
    auto& s = https_.server();
    s.Get("/plain", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(kLinks, "text/plain");
      res.set_header("X-Seen-UA", req.get_header_value("User-Agent"));
    });
    s.Get("/b64",
          [](const httplib::Request&, httplib::Response& res) { res.set_content(base64Encode(kLinks), "text/plain"); });
    s.Get("/json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"version":1,"nodes":[{"link":"vless://a@hk.example.com:443#HK"}]})", "application/json");
    });
    // Compressed whether asked or not, as some providers do.
    s.Get("/gzip", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(testing::compressBody(kLinks, testing::BodyEncoding::Gzip), "text/plain");
      res.set_header("Content-Encoding", "gzip");
    });
    s.Get("/deflate", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(testing::compressBody(kLinks, testing::BodyEncoding::Deflate), "text/plain");
      res.set_header("Content-Encoding", "deflate");
    });
    // 16 MiB and one byte once decoded.
    s.Get("/gzip-big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(testing::compressBody(std::string(kSubscriptionMaxBody + 1, 'x'), testing::BodyEncoding::Gzip),
                      "text/plain");
      res.set_header("Content-Encoding", "gzip");
    });
    s.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/plain"); });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
    // Over the cap, once with its length declared and once without.
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(kSubscriptionMaxBody + 1, 'x'), "text/plain");
    });
    s.Get("/big-chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        if (offset > static_cast<size_t>(kSubscriptionMaxBody)) {
          sink.done();
          return true;
        }
        std::string piece(1 << 20, 'x');
        return sink.write(piece.data(), piece.size());
      });
    });
    s.Get("/at-cap", [](const httplib::Request&, httplib::Response& res) {
      std::string body = kLinks;
      body.resize(kSubscriptionMaxBody, '\n');
      res.set_content(body, "text/plain");
    });
    // One byte every 50 ms for as long as the client listens.
    s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        if (closing_.load()) return false;
        std::this_thread::sleep_for(50ms);
        return sink.write("v", 1);
      });
    });
    // Fails for the first request, then serves.
    s.Get("/flaky", [this](const httplib::Request&, httplib::Response& res) {
      if (flaky_.fetch_add(1) == 0) {
        res.status = 404;
        return;
      }
      res.set_content(kLinks, "text/plain");
    });
    https_.start();
  }
  ~SubscriptionServer() { closing_ = true; }

  std::string url(const std::string& path) const { return https_.url(path); }
  int port() const { return https_.port(); }
  int flakyRequests() const { return flaky_.load(); }

 private:
  std::atomic<bool> closing_{false};
  std::atomic<int> flaky_{0};
  testing::LocalHttpsServer https_;
};

SubscriptionFetchOptions trustingTestCA() {
  SubscriptionFetchOptions o;
  o.caFile = testing::testCA().caFile();
  return o;
}

CallContext longCall(const StopSignal* stop = nullptr) { return CallContext::withTimeout(60s, stop); }

struct LanProxyStore {
  testing::TempDir dir;
  std::unique_ptr<Store> store = NewStore(dir.file("data.json"));
  explicit LanProxyStore(int port, bool enabled = true) {
    HttpProxy p;
    p.enabled = enabled;
    p.port = port;
    p.listenAddr = "192.168.1.1";  // the retry always goes to loopback
    testing::edit(*store, &StoreEdit::SetHttpProxy, p);
  }
};

TEST(FetchSubscriptionURL, EachContentFormAndEachFailure) {
  SubscriptionServer server;
  const auto opts = trustingTestCA();
  struct Case {
    std::string path;
    size_t nodes;       // when it succeeds
    std::string error;  // "" for success
  } cases[] = {
      {"/plain", 2, ""},
      {"/b64", 2, ""},
      {"/json", 1, ""},
      {"/gzip", 2, ""},
      {"/deflate", 2, ""},
      {"/moved", 2, ""},  // redirects are followed for plain subscriptions
      {"/at-cap", 2, ""},
      {"/missing", 0, "获取失败: HTTP 404"},
      {"/empty", 0, "获取失败: HTTP 200"},
      {"/big", 0, "获取失败: Get \"" + server.url("/big") + "\": 响应内容超过 16777216 字节上限"},
      {"/big-chunked", 0, "获取失败: Get \"" + server.url("/big-chunked") + "\": 响应内容超过 16777216 字节上限"},
      {"/gzip-big", 0, "获取失败: Get \"" + server.url("/gzip-big") + "\": 响应内容超过 16777216 字节上限"},
      // curl would fetch "/plain" and the text after the NUL would only be
      // stored; nothing is fetched.
      {std::string("/plain\0.shown", 13), 0, "获取失败: net/url: invalid control character in URL"},
      {"/plain\x1b[2J", 0, "获取失败: net/url: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    auto body = fetchSubscriptionURL(nullptr, server.url(c.path), opts, longCall());
    if (c.error.empty()) {
      ASSERT_TRUE(body) << c.path << ": " << body.error().message();
      EXPECT_EQ(parseSubscriptionContent(*body)->size(), c.nodes) << c.path;
    } else {
      ASSERT_FALSE(body) << c.path;
      EXPECT_EQ(body.error().message(), c.error);
    }
  }
  // Certificates are checked: without the test CA the server is a stranger.
  auto untrusted = fetchSubscriptionURL(nullptr, server.url("/plain"), {}, longCall());
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().message().starts_with("获取失败: Get \"" + server.url("/plain") + "\": "))
      << untrusted.error().message();
}

TEST(FetchSubscriptionURL, SendsTheUserAgentOfTheClientsProvidersExpect) {
  testing::LocalHttpServer http;
  std::string seen, encodings;
  http.server().Get("/s", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req.get_header_value("User-Agent");
    encodings = req.get_header_value("Accept-Encoding");
    res.set_content(kLinks, "text/plain");
  });
  http.start();
  ASSERT_TRUE(fetchSubscriptionURL(nullptr, " " + http.url("/s") + " ", {}, longCall()));
  EXPECT_EQ(seen, "v2rayN/6.40");
  EXPECT_EQ(encodings, "gzip, deflate");
}

TEST(FetchSubscriptionURL, ASlowBodyEndsAtShutDown) {
  SubscriptionServer server;
  testing::LoopbackProxy proxy;
  LanProxyStore lan(proxy.port());
  CapturedLog log;
  StopSignal stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.stop();
  });
  const auto started = std::chrono::steady_clock::now();
  auto body = fetchSubscriptionURL(lan.store.get(), server.url("/slow"), trustingTestCA(), longCall(&stop));
  const auto took = std::chrono::steady_clock::now() - started;
  stopper.join();
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(), "获取失败: Get \"" + server.url("/slow") + "\": 请求已取消");
  EXPECT_LT(took, 10s);
  // No retry after shut-down.
  EXPECT_TRUE(log.matching("[订阅]").empty());
  EXPECT_TRUE(proxy.requests().empty());
}

TEST(FetchSubscriptionURL, ATimedOutAttemptFailsWithTheTimeOut) {
  SubscriptionServer server;
  auto opts = trustingTestCA();
  opts.attemptTimeout = 300ms;
  auto body = fetchSubscriptionURL(nullptr, server.url("/slow"), opts, longCall());
  ASSERT_FALSE(body);
  EXPECT_NE(body.error().message().find("Timeout"), std::string::npos) << body.error().message();
}

TEST(FetchSubscriptionURL, RetriesOnceThroughTheLanProxy) {
  SubscriptionServer server;
  testing::LoopbackProxy proxy;
  LanProxyStore lan(proxy.port());
  CapturedLog log;
  auto body = fetchSubscriptionURL(lan.store.get(), server.url("/flaky"), trustingTestCA(), longCall());
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, kLinks);
  EXPECT_EQ(server.flakyRequests(), 2);
  EXPECT_EQ(proxy.requests(),
            std::vector<std::string>{"CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1"});
  auto lines = log.matching("[订阅]");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(
      "[订阅] 直连失败(code=404, err=<nil>)，通过代理 http://127.0.0.1:" + std::to_string(proxy.port()) + " 重试\n"))
      << lines[0];

  // The last attempt's failure is the one reported; one retry at most.
  auto still = fetchSubscriptionURL(lan.store.get(), server.url("/missing"), trustingTestCA(), longCall());
  ASSERT_FALSE(still);
  EXPECT_EQ(still.error().message(), "获取失败: HTTP 404");
  EXPECT_EQ(proxy.requests().size(), 2u);
}

TEST(FetchSubscriptionURL, NoRetryWithoutAUsableLanProxy) {
  SubscriptionServer server;
  testing::LoopbackProxy proxy;
  for (auto [port, enabled] : {std::pair{proxy.port(), false}, std::pair{0, true}}) {
    LanProxyStore lan(port, enabled);
    CapturedLog log;
    auto body = fetchSubscriptionURL(lan.store.get(), server.url("/missing"), trustingTestCA(), longCall());
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message(), "获取失败: HTTP 404");
    EXPECT_TRUE(log.matching("[订阅]").empty());
  }
  EXPECT_TRUE(proxy.requests().empty());
}

TEST(FetchSubscriptionURL, TheTokenInTheURLNeverShows) {
  testing::LoopbackProxy proxy;
  LanProxyStore lan(proxy.port());
  CapturedLog log;
  // Nothing listens on the port the URL names, directly or through the proxy.
  testing::LocalHttpServer closed;
  closed.start();
  const int port = closed.port();
  closed.stop();
  const std::string url =
      "http://bob:hunter2pass@127.0.0.1:" + std::to_string(port) + "/api/v1/client/subscribe?token=0123456789abcdef";
  auto body = fetchSubscriptionURL(lan.store.get(), url, {}, longCall());
  ASSERT_FALSE(body);
  const std::string shown = body.error().message() + "\n" + log.matching("[订阅]").at(0);
  for (const char* secret : {"0123456789abcdef", "hunter2pass", "bob", "token"}) {
    EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " in " << shown;
  }
  EXPECT_NE(shown.find("http://127.0.0.1:" + std::to_string(port) + "/api/v1/client/subscribe"), std::string::npos)
      << shown;
  // The proxy answered the retry with 502, so its error is a status.
  EXPECT_EQ(body.error().message(), "获取失败: HTTP 502");
  EXPECT_EQ(proxy.requests().size(), 1u);
}

}  // namespace
}  // namespace korb
