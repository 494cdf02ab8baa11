// The proxy-aware client on the engines' fixed port 127.0.0.1:10810: direct
// when nothing listens there, through the listener when something does. The
// listener is Debian's v2ray with an HTTP inbound, whose access log shows the
// tunnels it carried.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/files.h"
#include "core/engine/engine_process.h"
#include "core/engine/internal_proxy.h"
#include "provisioning/downloads.h"
#include "support/captured_log.h"
#include "support/child_process.h"
#include "support/mirror_server.h"
#include "support/port_lock.h"
#include "support/refused_port.h"
#include "support/silent_listener.h"
#include "support/test_support.h"
#include "support/wait_until.h"

namespace korb {
namespace {

using namespace std::chrono_literals;

bool listening(std::chrono::milliseconds limit) {
  return testing::waitUntil([] { return static_cast<bool>(dialTCP(internalProxyAddress(), 200ms)); }, limit);
}

TEST(ProxyAwareClient, DirectWhenNothingListensThroughTheProxyWhenItDoes) {
  testing::EnginePortLock lock;
  testing::MirrorServer mirror;
  testing::TempDir dir;
  mirror.put("/geosite.dat", "through");
  Downloader downloader(DownloadSettings{testing::testCA().caFile()});
  DownloadRequest req{mirror.url("/geosite.dat"), dir.file("geosite.dat"), 10s, 1024};
  auto ctx = CallContext::withTimeout(1min);

  {
    testing::CapturedLog log;
    ASSERT_FALSE(dialTCP(internalProxyAddress(), 200ms)) << "something else listens on 127.0.0.1:10810";
    HttpClient client = downloader.makeProxyAwareClient(5s);
    EXPECT_EQ(client.options().proxy, "");
    EXPECT_TRUE(client.options().httpsOnly);
    EXPECT_EQ(log.matching("[下载] 内部代理不可用，直连下载（GitHub 可能无法访问）").size(), 1u);
    auto staged = downloader.downloadFileWithProgress(req, "geosite.dat", ctx);
    ASSERT_TRUE(staged) << staged.error().message();
  }

  if (::access("/usr/bin/v2ray", X_OK) != 0) GTEST_SKIP() << "Debian's v2ray is not installed (apt-get install v2ray)";
  nlohmann::json cfg = {
      {"log", {{"loglevel", "warning"}, {"access", dir.file("access.log")}}},
      {"inbounds",
       {{{"listen", "127.0.0.1"}, {"port", 10810}, {"protocol", "http"}, {"settings", nlohmann::json::object()}}}},
      {"outbounds", {{{"protocol", "freedom"}}}}};
  std::ofstream(dir.file("proxy.json")) << cfg.dump();
  testing::ChildProcess proxy;
  proxy.start({"/usr/bin/v2ray", "-config", dir.file("proxy.json")}, {}, dir.path());
  ASSERT_TRUE(listening(10s)) << proxy.stdoutText();

  testing::CapturedLog log;
  HttpClient client = downloader.makeProxyAwareClient(5s);
  EXPECT_EQ(client.options().proxy, "http://127.0.0.1:10810");
  EXPECT_TRUE(log.contains("[下载] 使用内部 HTTP 代理: 127.0.0.1:10810"));
  auto staged = downloader.downloadFileWithProgress(req, "geosite.dat", ctx);
  ASSERT_TRUE(staged) << staged.error().message();
  ASSERT_TRUE(staged->commit(0644));
  EXPECT_EQ(*readFile(dir.file("geosite.dat")), "through");
  // The tunnel to the mirror went through the listener.
  const std::string target = mirror.url("").substr(std::string("https://").size());
  std::string access;
  testing::waitUntil(
      [&] {
        access = readFile(dir.file("access.log")).value_or("");
        return access.find(target) != std::string::npos;
      },
      5s);
  EXPECT_NE(access.find(target), std::string::npos) << access;
}

// The proxy the downloads probe is the one their settings name, so a
// machine whose engine port someone else holds (a test host) can point its
// downloads elsewhere.
TEST(ProxyAwareClient, AsksTheProxyItsSettingsName) {
  testing::SilentListener listening;
  ASSERT_NE(listening.port(), 0);
  testing::RefusedPort refused;
  struct Case {
    const char* name;
    std::string proxy;
    std::string used;  // the client's proxy
  } cases[] = {
      {"nothing listens there", refused.address(), ""},
      {"something listens there", listening.loopback(), "http://" + listening.loopback()},
      {"no proxy at all", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadSettings s;
    s.caFile = testing::testCA().caFile();
    s.internalProxy = c.proxy;
    EXPECT_EQ(Downloader(s).makeProxyAwareClient(5s).options().proxy, c.used);
  }
}

}  // namespace
}  // namespace korb
