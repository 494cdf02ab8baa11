// The center client against loopback centers: the envelope call with each
// way its answer maps to success or an error text (over HTTPS with the test
// CA), the relay GET whatever the status, the device-token header, and
// errors that never show the center's address.
#include "subscriptions/center_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/local_http.h"
#include "support/stop_latency.h"

namespace korb {
namespace {

// One exchange on a raw socket: the HTTP server library drops header lines
// with an empty value, and an empty token header is what is to be seen.
class RawCenter {
 public:
  explicit RawCenter(std::string answer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, answer = std::move(answer)] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      ssize_t n;
      while (request_.find("\r\n\r\n") == std::string::npos && (n = ::read(c, buf, sizeof buf)) > 0) {
        request_.append(buf, static_cast<size_t>(n));
      }
      ssize_t w = ::write(c, answer.data(), answer.size());
      (void)w;
      ::close(c);
    });
  }
  ~RawCenter() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string request() {
    thread_.join();
    return request_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string request_;
  std::thread thread_;
};

TEST(CenterProxyGet, AnswerWhateverTheStatusWithTheTokenHeader) {
  RawCenter center("HTTP/1.1 404 Not Found\r\nContent-Length: 12\r\nConnection: close\r\n\r\nno such page");
  CenterClient client = NewCenterClient(center.url());
  auto reply = client.ProxyGet("/client/promotions?platform=openwrt&locale=en");
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 404);
  EXPECT_EQ(reply->body, "no such page");
  std::string request = center.request();
  EXPECT_TRUE(request.starts_with("GET /client/promotions?platform=openwrt&locale=en HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("\r\nX-Device-Token:\r\n"), std::string::npos) << "sent empty while the device has none";

  testing::LocalHttpServer tokens;
  std::string token;
  tokens.server().Get(
      "/p", [&](const httplib::Request& req, httplib::Response&) { token = req.get_header_value("X-Device-Token"); });
  tokens.start();
  ASSERT_TRUE(CenterClient(tokens.url(), "tok-1", {}).ProxyGet("/p"));
  EXPECT_EQ(token, "tok-1");
}

TEST(CenterProxyGet, FailuresNameOnlyThePath) {
  testing::LocalHttpServer gone;
  gone.start();
  const std::string base = gone.url() + "/center-api";
  gone.stop();
  CenterClient client = NewCenterClient(base);
  auto reply = client.ProxyGet("/client/check-update?platform=openwrt");
  ASSERT_FALSE(reply);
  const std::string& text = reply.error().message();
  EXPECT_TRUE(text.starts_with("请求失败: ")) << text;
  EXPECT_NE(text.find("/client/check-update?platform=openwrt"), std::string::npos) << text;
  EXPECT_EQ(text.find(base), std::string::npos) << text;

  auto unset = NewCenterClient("").ProxyGet("/client/check-update");
  ASSERT_FALSE(unset) << "no center configured";
  EXPECT_TRUE(unset.error().message().starts_with("请求失败: ")) << unset.error().message();
}

// A center over HTTPS (test CA) whose answer to POST /client/devices/report
// the test sets; it keeps what it was sent.
struct EnvelopeCenter {
  testing::LocalHttpsServer https;
  std::mutex mu;
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  httplib::Request seen;

  EnvelopeCenter() {
    https.server().Post("/api/client/devices/report", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu);
      seen = req;
      res.status = status;
      res.set_content(body, contentType);
    });
    https.start();
  }
  void answer(int s, std::string b, std::string type = "application/json") {
    std::lock_guard lk(mu);
    status = s;
    body = std::move(b);
    contentType = std::move(type);
  }
  CenterClient client() const { return NewCenterClient(https.url("/api"), testing::testCA().caFile()); }
};

TEST(CenterDoRequest, EnvelopeStatusAndBodyMapToSuccessOrTheirTexts) {
  EnvelopeCenter center;
  const nlohmann::json report = {{"install_id", "id-1"}, {"platform", "openwrt"}};
  struct Case {
    std::string what;
    int status;
    std::string body;
    std::string error;  // "" for success; else the start of the text
    nlohmann::json data;
  } cases[] = {
      {"success", 200, R"({"code":0,"message":"ok","data":{"next":1}})", "", {{"next", 1}}},
      {"a 500 carrying code 0 still succeeds", 500, R"({"code":0})", "", nullptr},
      {"keys in another letter case", 200, R"({"Code":0,"Data":[1,2]})", "", {1, 2}},
      {"a failure code", 200, R"({"code":3,"message":"设备被拒绝"})", "API错误: 设备被拒绝 (code=3)", nullptr},
      {"an HTML error page", 502, "<html>bad gateway</html>", "解析响应失败: ", nullptr},
      {"code as text", 200, R"({"code":"0"})", "解析响应失败: ", nullptr},
      {"an empty body", 204, "", "解析响应失败: ", nullptr},
  };
  for (const auto& c : cases) {
    center.answer(c.status, c.body);
    nlohmann::json data = "untouched";
    Status st = center.client().doRequest("POST", "/client/devices/report", {}, &report, &data);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.what << ": " << st.error().message();
      EXPECT_EQ(data, c.data.is_null() ? nlohmann::json("untouched") : c.data) << c.what;
    } else {
      ASSERT_FALSE(st) << c.what;
      EXPECT_TRUE(st.error().message().starts_with(c.error)) << c.what << ": " << st.error().message();
    }
  }

  center.answer(200, R"({"code":0})");
  ASSERT_TRUE(center.client().doRequest("POST", "/client/devices/report", {}, &report, nullptr));
  {
    std::lock_guard lk(center.mu);
    EXPECT_EQ(center.seen.body, R"({"install_id":"id-1","platform":"openwrt"})");
    EXPECT_EQ(center.seen.get_header_value("Content-Type"), "application/json");
    EXPECT_FALSE(center.seen.has_header("X-Device-Token")) << "no token, no header";
  }
  // The content type goes with every call, also without a body; an extra
  // header replaces one of the same name.
  ASSERT_TRUE(
      center.client().doRequest("POST", "/client/devices/report", {{"content-type", "text/plain"}}, nullptr, nullptr));
  std::lock_guard lk(center.mu);
  EXPECT_EQ(center.seen.body, "");
  EXPECT_EQ(center.seen.get_header_value("Content-Type"), "text/plain");
  EXPECT_EQ(center.seen.get_header_value_count("Content-Type"), 1u);
}

TEST(CenterDoRequest, TransportFailuresNameOnlyThePath) {
  EnvelopeCenter center;
  center.answer(200, R"({"code":0})");
  struct Case {
    std::string what;
    CenterClient client;
    std::string error;
  } cases[] = {
      {"a certificate the client does not trust", NewCenterClient(center.https.url("/api")), "请求失败: "},
      {"nothing listening", NewCenterClient("https://127.0.0.1:1/api", testing::testCA().caFile()), "请求失败: "},
      {"no center configured", NewCenterClient(""), "创建请求失败: "},
      {"a method that is no token", center.client(), "创建请求失败: "},
  };
  for (auto& c : cases) {
    Status st = c.client.doRequest(c.what.starts_with("a method") ? "PO ST" : "POST", "/client/devices/report", {},
                                   nullptr, nullptr);
    ASSERT_FALSE(st) << c.what;
    const std::string& text = st.error().message();
    EXPECT_TRUE(text.starts_with(c.error)) << c.what << ": " << text;
    EXPECT_TRUE(c.client.baseURL().empty() || text.find(c.client.baseURL()) == std::string::npos) << text;
  }
}

TEST(CenterDoRequest, AnOversizeAnswerIsAReadFailureAndShutDownEndsAWait) {
  EnvelopeCenter center;
  center.answer(200, std::string(kCenterMaxBody + 1, ' '));
  Status st = center.client().doRequest("POST", "/client/devices/report", {}, nullptr, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("读取响应失败: ")) << st.error().message();

  testing::LocalHttpsServer slow;
  slow.server().Post("/api/client/devices/report", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::seconds(6));
    res.set_content(R"({"code":0})", "application/json");
  });
  slow.start();
  const CenterClient client = NewCenterClient(slow.url("/api"), testing::testCA().caFile());
  auto took = testing::medianStopLatency(
      [&](const StopSignal& stop) {
        EXPECT_FALSE(client.doRequest("POST", "/client/devices/report", {}, nullptr, nullptr, &stop));
      },
      2);
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST(CenterSanitizeError, RemovesEveryOccurrence) {
  CenterClient client("https://c.example/api", "", {});
  EXPECT_EQ(client.sanitizeError(Error("Get \"https://c.example/api/x\": https://c.example/api down")).message(),
            "Get \"/x\":  down");
  EXPECT_EQ(CenterClient("", "", {}).sanitizeError(Error("as it was")).message(), "as it was");
}

}  // namespace
}  // namespace korb
