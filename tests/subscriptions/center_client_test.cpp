// The center client's relay GET against a loopback center: the answer
// whatever its status, the device-token header, and errors that never show
// the center's address.
#include "subscriptions/center_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/local_http.h"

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

TEST(CenterSanitizeError, RemovesEveryOccurrence) {
  CenterClient client("https://c.example/api", "", {});
  EXPECT_EQ(client.sanitizeError(Error("Get \"https://c.example/api/x\": https://c.example/api down")).message(),
            "Get \"/x\":  down");
  EXPECT_EQ(CenterClient("", "", {}).sanitizeError(Error("as it was")).message(), "as it was");
}

}  // namespace
}  // namespace korb
