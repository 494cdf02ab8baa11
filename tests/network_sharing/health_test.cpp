// The health endpoint answers its one path with the token and everything
// else with a plain 404; a client that never finishes its request does not
// keep it from answering others.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "base/tcp_dial.h"
#include "network_sharing/sharing_health.h"
#include "network_sharing/sharing_worker.h"

namespace korb {
namespace {

TEST(SharingHealth, OnlyItsPathGetsTheToken) {
  auto server = SharingHealthServer::start("/6f1c", "token-1");
  ASSERT_TRUE(server) << server.error().message();
  httplib::Client c("127.0.0.1", (*server)->port());
  auto ok = c.Get("/6f1c");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "token-1");
  EXPECT_EQ(ok->get_header_value("Cache-Control"), "no-store");
  struct Case {
    const char* method;
    const char* path;
  } cases[] = {{"POST", "/6f1c"}, {"GET", "/6f1c/"}, {"GET", "/6f1d"}, {"GET", "/6f1c?x=1"}, {"GET", "/"}};
  for (const auto& k : cases) {
    auto res = std::string(k.method) == "POST" ? c.Post(k.path, "", "text/plain") : c.Get(k.path);
    ASSERT_TRUE(res) << k.method << " " << k.path;
    EXPECT_EQ(res->status, 404) << k.method << " " << k.path;
    EXPECT_EQ(res->body, "404 page not found\n");
  }
}

TEST(SharingHealth, SilentClientsDoNotBlockIt) {
  auto server = SharingHealthServer::start("/p", "t");
  ASSERT_TRUE(server);
  const std::string addr = "127.0.0.1:" + std::to_string((*server)->port());
  // Connections that send nothing fill its table for their 3 s; it answers
  // again once they are dropped.
  std::vector<int> silent;
  for (int i = 0; i < 12; ++i) {
    if (auto fd = connectTCP(addr, std::chrono::seconds(1))) silent.push_back(*fd);
  }
  httplib::Client c("127.0.0.1", (*server)->port());
  c.set_read_timeout(std::chrono::seconds(30));
  auto t0 = std::chrono::steady_clock::now();
  auto res = c.Get("/p");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "t");
  // Their 3 s, and a wide margin for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  for (int fd : silent) ::close(fd);
  (*server)->close();
}

TEST(SharingWorker, ProxyVariablesStayOut) {
  EXPECT_EQ(sharingWorkerEnvironment({"PATH=/bin", "http_proxy=a", "HTTPS_PROXY=b", "All_Proxy=c", "NO_PROXY=d",
                                      "no_proxy=e", "HTTP_PROXY_USER=f"}),
            (std::vector<std::string>{"PATH=/bin", "NO_PROXY=d", "no_proxy=e", "HTTP_PROXY_USER=f"}));
}

}  // namespace
}  // namespace korb
