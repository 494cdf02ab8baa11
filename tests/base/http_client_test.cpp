/*
 * Drives HttpClient against servers on this machine, so that redirects, slow heads and bodies,
 * oversized bodies, streaming, certificate trust, a stop and a dead proxy can be provoked at will.
 * LocalServer has the plain routes; two of its handlers wait on a condition variable, so that a
 * request to them ends by the client's own limits. Failures come back as errors, often compared by
 * their text, while a response with status 404 still counts as a success.
 */
#include "base/http_client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/local_http.h"

namespace korb {
namespace {

// Shutdown depends on the order of the members. The destructor's body sets gone_ and wakes the
// waiting handlers; then http_, declared last, is destroyed first, while the mutex and the
// condition variable that its handlers use still exist.
class LocalServer {
 public:
  LocalServer() {
    auto& srv_ = http_.server();
    // Sends X-Test back as X-Echo, so one request shows both that its headers went out and that
    // the response's headers came in.
    srv_.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Echo", req.get_header_value("X-Test"));
      res.set_content("hi", "text/plain");
    });
    srv_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hello"); });
    // Answers only when the server goes away: a request to it ends by its
    // own time-out or stop signal, never by the answer.
    srv_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lk(mu_);
      // The predicate is checked before sleeping, so a shutdown that came first is not missed. The
      // 30 seconds only bound the wait if gone_ is never set.
      released_.wait_for(lk, std::chrono::seconds(30), [this] { return gone_; });
      res.set_content("late", "text/plain");
    });
    // Its head at once, then a byte every 100 ms for as long as it is read.
    srv_.Get("/drip", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        std::unique_lock lk(mu_);
        // Sleeps for 100 ms between bytes unless the shutdown comes first; returning false then
        // gives up the body, which otherwise has no end.
        if (released_.wait_for(lk, std::chrono::milliseconds(100), [this] { return gone_; })) return false;
        return sink.write("v", 1);
      });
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
  ~LocalServer() {
    {
      // Changing the flag under the lock keeps a handler from testing it, finding it false and
      // going to sleep just after the notification has passed.
      std::lock_guard lk(mu_);
      gone_ = true;
    }
    released_.notify_all();
  }
  std::string url(const std::string& path) const { return http_.url(path); }

 private:
  std::mutex mu_;
  std::condition_variable released_;
  bool gone_ = false;
  testing::LocalHttpServer http_;  // last: stopped before what its handlers use
};

TEST(HttpClient, GetPostAndHeaders) {
  LocalServer s;
  HttpClient c;
  auto r = c.send({"GET", s.url("/hello"), {{"X-Test", "v1"}}, ""});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hi");
  // Asked for in lower case although the server sent X-Echo: header names are matched without
  // regard to case.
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
  // With following turned off the 302 itself is the answer, and its Location comes back as the
  // server sent it, a bare path.
  o.followRedirects = false;
  auto r = HttpClient(o).get(s.url("/redirect"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("Location"), "/hello");
}

TEST(HttpClient, WholeRequestTimeOutAndBodyCap) {
  LocalServer s;
  HttpClientOptions o;
  // The limit covers the whole request and not the gap between reads: /drip sends a byte about
  // every 100 ms, so it is not idle for 300 ms, yet it has to fail too.
  o.timeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  auto silent = HttpClient(o).get(s.url("/slow"));
  ASSERT_FALSE(silent);
  // The time-out's doing, with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(silent.error().message().ends_with("(Client.Timeout exceeded while awaiting headers)"))
      << silent.error().message();
  // A head that came says so: the body was what took too long.
  auto dripping = HttpClient(o).get(s.url("/drip"));
  ASSERT_FALSE(dripping);
  EXPECT_TRUE(dripping.error().message().ends_with("(Client.Timeout or context cancellation while reading body)"))
      << dripping.error().message();
  HttpClientOptions cap;
  // 100000 bytes against a cap of 1000 must give an error, not a body cut short that looks
  // complete.
  cap.maxBody = 1000;
  auto big = HttpClient(cap).get(s.url("/big"));
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find("too large"), std::string::npos);
}

TEST(HttpClient, StreamedBodiesGoToTheSinkChunkByChunk) {
  LocalServer s;
  struct Case {
    const char* name;
    std::string path;
    bool want;           // onStart's answer
    const char* failAt;  // onChunk fails once this much arrived; null: never
    long status;
    size_t got;
    std::string error;  // "": success
  } cases[] = {
      {"whole body", "/big", true, nullptr, 200, 100000, ""},
      {"declined after the status", "/big", false, nullptr, 200, 0, ""},
      {"a 404 body is not wanted", "/missing", false, nullptr, 404, 0, ""},
      {"the sink's error comes back unchanged", "/big", true, "stop here", 0, 0, "stop here"},
  };
  for (const auto& c : cases) {
    size_t got = 0;
    // Neither status 0 nor length -2 is expected of any response here, so the checks below fail if
    // onStart was not called.
    long seenStatus = 0;
    int64_t seenLength = -2;
    HttpBodySink sink;
    // Runs before any chunk is delivered. Answering false declines the body, yet the request still
    // succeeds and reports its status, with got left at 0.
    sink.onStart = [&](long status, int64_t length) {
      seenStatus = status;
      seenLength = length;
      return c.want;
    };
    sink.onChunk = [&](std::string_view chunk) -> Status {
      // A case with failAt set fails on its very first chunk, before anything is counted, which is
      // why it expects 0 bytes and that same text as the error.
      if (c.failAt) return fail(c.failAt);
      got += chunk.size();
      return {};
    };
    auto r = HttpClient().stream({"GET", s.url(c.path), {}, {}}, sink);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->status, c.status) << c.name;
      // The bytes went to the sink, so the response itself must not hold a second copy of them.
      EXPECT_TRUE(r->body.empty()) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
    EXPECT_EQ(got, c.got) << c.name;
    if (c.path == "/big") {
      EXPECT_EQ(seenLength, 100000) << c.name;
      EXPECT_EQ(seenStatus, 200) << c.name;
    } else {
      EXPECT_EQ(seenStatus, 404) << c.name;
    }
  }
}

TEST(HttpClient, HttpsWithItsOwnAuthorityOnlyAndAStop) {
  testing::LocalHttpsServer tls;
  tls.server().Get("/ok",
                   [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
  tls.server().Get("/to-plain",
                   [](const httplib::Request&, httplib::Response& res) { res.set_redirect("http://127.0.0.1:1/ok"); });
  tls.start();
  HttpClientOptions o;
  o.timeout = std::chrono::seconds(5);
  EXPECT_FALSE(HttpClient(o).get(tls.url("/ok"))) << "the test authority is not in the system's store";
  // Naming the authority's file is the only change from the failed request above, so that failure
  // was about trust and not about reaching the server.
  o.caFile = testing::testCA().caFile();
  auto r = HttpClient(o).get(tls.url("/ok"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "secure");

  o.httpsOnly = true;
  EXPECT_TRUE(HttpClient(o).get(tls.url("/ok")));
  auto plain = HttpClient(o).get("http://127.0.0.1:1/ok");
  ASSERT_FALSE(plain);
  // Nothing but the scheme is wrong as far as this text tells: a failed connection would give
  // another reason than the https rule.
  EXPECT_EQ(plain.error().message(), "Get \"http://127.0.0.1:1/ok\": 仅允许 https 地址");
  EXPECT_FALSE(HttpClient(o).get(tls.url("/to-plain"))) << "nor as a redirect target";

  LocalServer slow;
  StopSignal stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.stop();
  });
  // The last field is the stop signal. /slow gives no answer in time, so either the stop after 200
  // ms or a time-out ends the request, and the message checked below tells which it was.
  HttpRequest req{"GET", slow.url("/slow"), {}, {}, &stop};
  auto start = std::chrono::steady_clock::now();
  auto cut = HttpClient().send(req);
  // Joined ahead of the ASSERT, which could otherwise leave the test with the thread still
  // joinable.
  stopper.join();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "Get \"" + slow.url("/slow") + "\": 请求已取消");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(HttpClient, UnreachableProxyFailsInsteadOfGoingDirect) {
  LocalServer s;
  HttpClientOptions o;
  o.proxy = "socks5://127.0.0.1:1";  // nothing listens on port 1
  o.timeout = std::chrono::seconds(2);
  // The server can be reached without the proxy, so a client that quietly fell back to a direct
  // connection would succeed here.
  EXPECT_FALSE(HttpClient(o).get(s.url("/hello")));
}

}  // namespace
}  // namespace korb
