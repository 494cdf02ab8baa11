#include "base/http_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/local_http.h"

namespace korb {
namespace {

class LocalServer {
 public:
  LocalServer() {
    auto& srv_ = http_.server();
    srv_.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Echo", req.get_header_value("X-Test"));
      res.set_content("hi", "text/plain");
    });
    srv_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hello"); });
    srv_.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      res.set_content("late", "text/plain");
    });
    srv_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(100000, 'b'), "text/plain");
    });
    srv_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_content(req.body, "text/plain");
    });
    http_.start();
  }
  std::string url(const std::string& path) const { return http_.url(path); }

 private:
  testing::LocalHttpServer http_;
};

TEST(HttpClient, GetPostAndHeaders) {
  LocalServer s;
  HttpClient c;
  auto r = c.send({"GET", s.url("/hello"), {{"X-Test", "v1"}}, ""});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hi");
  EXPECT_EQ(r->header("x-echo"), "v1");
  r = c.send({"POST", s.url("/echo"), {}, "payload"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "payload");
}

TEST(HttpClient, RedirectModes) {
  LocalServer s;
  EXPECT_EQ(HttpClient().get(s.url("/redirect"))->body, "hi");
  HttpClientOptions o;
  o.followRedirects = false;
  auto r = HttpClient(o).get(s.url("/redirect"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("Location"), "/hello");
}

TEST(HttpClient, WholeRequestTimeOutAndBodyCap) {
  LocalServer s;
  HttpClientOptions o;
  o.timeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(HttpClient(o).get(s.url("/slow")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
  HttpClientOptions cap;
  cap.maxBody = 1000;
  auto big = HttpClient(cap).get(s.url("/big"));
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find("too large"), std::string::npos);
}

TEST(HttpClient, UnreachableProxyFailsInsteadOfGoingDirect) {
  LocalServer s;
  HttpClientOptions o;
  o.proxy = "socks5://127.0.0.1:1";  // nothing listens on port 1
  o.timeout = std::chrono::seconds(2);
  EXPECT_FALSE(HttpClient(o).get(s.url("/hello")));
}

}  // namespace
}  // namespace korb
