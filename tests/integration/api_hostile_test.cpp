// The real service's HTTP front driven as a hostile client would drive it,
// from many source addresses of the test's own network namespace: endless
// bodies, floods of headers, heads sent a line at a time, and many clients
// reading a large answer at once. The service must answer, stay within its
// memory and keep serving the owner's own requests.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/files.h"
#include "base/strf.h"
#include "core/store/store.h"
#include "hostile_peers.h"
#include "service_harness.h"
#include "support/peak_memory.h"
#include "support/raw_client.h"
#include "support/store_edits.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using testing::ServiceHarness;
using SteadyClock = std::chrono::steady_clock;
using testing::Client;
using testing::kMiB;
using testing::peakRise;
using testing::procStatusKiB;
using testing::resetPeak;
using testing::riseBound;

// The service as the hostile tests run it. A sanitizer build keeps freed
// memory aside for a while to catch late uses; that would count as growth
// here, so it is told not to.
struct HostileRig {
  explicit HostileRig(const std::string& dataJSON = "")
      : svc({.data = dataJSON, .luciPages = true, .env = {{"ASAN_OPTIONS", testing::kFlatAsanOptions}}}) {}
  ServiceHarness svc;

  pid_t pid() { return svc.process().pid(); }
  std::string luciHead(const std::string& method, const std::string& path, int port = 0) const {
    int p = port ? port : svc.port();
    return strf("%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-LuCI-Request: 1\r\nOrigin: http://127.0.0.1:%d\r\n", method,
                path, p, p);
  }
  template <class F>
  auto inNamespace(F fn) {
    return svc.ns().onThread(fn);
  }
  // Sends bytes of a chunked body until total, in chunks of 64 KiB.
  static bool sendChunked(Client& c, int64_t total) {
    const std::string chunk(64 * 1024, 'x');
    const std::string frame = strf("%x\r\n", static_cast<int64_t>(chunk.size())) + chunk + "\r\n";
    for (int64_t sent = 0; sent < total; sent += static_cast<int64_t>(chunk.size())) {
      if (!c.send(frame)) return false;
    }
    return c.send("0\r\n\r\n");
  }
};

TEST(APIHostile, EndlessChunkedBodiesAreCountedAsTheyArrive) {
  HostileRig rig;
  START_OR_SKIP(rig.svc);
  ASSERT_TRUE(rig.svc.running());
  const int port = rig.svc.port();
  const int64_t rss = procStatusKiB(rig.pid(), "VmRSS");
  resetPeak(rig.pid());
  rig.inNamespace([&] {
    // Past the gate: 64 MiB is counted, dropped and refused.
    Client c(port);
    ASSERT_TRUE(c.send(rig.luciHead("POST", "/api/nodes") +
                       "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"));
    EXPECT_TRUE(HostileRig::sendChunked(c, 64 * kMiB));
    EXPECT_EQ(c.readAnswer(10s), 413);

    // Without credentials the gate answers on the head alone: nothing of
    // the body needs to be sent.
    Client stranger(port);
    ASSERT_TRUE(
        stranger.send(strf("POST /api/nodes HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                           "Transfer-Encoding: chunked\r\n\r\n",
                           port)));
    EXPECT_EQ(stranger.readAnswer(5s), 401);

    // The phone listener has no gate: its same-host check and its table
    // answer on the head, and a GET's body is never read.
    Client phone(port + 1);
    ASSERT_TRUE(
        phone.send(strf("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nTransfer-Encoding: chunked\r\n\r\n", port + 1)));
    EXPECT_EQ(phone.readAnswer(5s), 200);
  });
  EXPECT_LE(peakRise(rig.pid(), rss), riseBound(2 * kMiB));
  EXPECT_TRUE(rig.svc.running());
}

TEST(APIHostile, FloodsOfHeadersAreRefusedWith431) {
  HostileRig rig;
  START_OR_SKIP(rig.svc);
  const int port = rig.svc.port();
  const int64_t rss = procStatusKiB(rig.pid(), "VmRSS");
  resetPeak(rig.pid());
  rig.inNamespace([&] {
    for (int lines : {10000, 150}) {
      Client c(port);
      std::string head = rig.luciHead("GET", "/api/status");
      for (int i = 0; i < lines; ++i) head += strf("X-Filler-%d: %d\r\n", i, i);
      head += "\r\n";
      // The server may answer and close before the last header arrives.
      (void)c.send(head);
      EXPECT_EQ(c.readAnswer(5s), 431) << lines << " header lines";
    }
    Client normal(port);
    ASSERT_TRUE(normal.send(rig.luciHead("GET", "/api/status") + "\r\n"));
    EXPECT_EQ(normal.readAnswer(5s), 200);
  });
  EXPECT_LE(peakRise(rig.pid(), rss), riseBound(2 * kMiB));
}

TEST(APIHostile, SlowHeadsLeaveRoomForTheOwnerAndEndAtTheirDeadline) {
  HostileRig rig;
  START_OR_SKIP(rig.svc);
  const int port = rig.svc.port();
  rig.inNamespace([&] {
    // 100 connections from one address and one from each of 100 others,
    // each sending its head a line at a time.
    std::vector<std::unique_ptr<Client>> slow;
    for (int i = 0; i < 100; ++i) slow.push_back(std::make_unique<Client>(port, "127.0.0.2"));
    for (int i = 0; i < 100; ++i) slow.push_back(std::make_unique<Client>(port, strf("127.0.1.%d", i + 1)));
    const auto began = SteadyClock::now();
    for (auto& c : slow) (void)c->send(strf("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n", port));

    std::atomic<bool> done{false};
    std::thread trickle([&] {
      for (int i = 0; !done; ++i) {
        for (auto& c : slow) (void)c->send(strf("X-Slow-%d: 1\r\n", i));
        for (int t = 0; t < 20 && !done; ++t) std::this_thread::sleep_for(100ms);
      }
    });
    // The owner's page, every half second while they hold on.
    for (int i = 0; i < 6; ++i) {
      Client owner(port);
      ASSERT_TRUE(owner.connected());
      const auto asked = SteadyClock::now();
      ASSERT_TRUE(owner.send(rig.luciHead("GET", "/api/status") + "\r\n"));
      // A wide margin: held out, it would get no answer at all.
      EXPECT_EQ(owner.readAnswer(10s), 200) << "request " << i;
      EXPECT_LT(SteadyClock::now() - asked, 10s);
      std::this_thread::sleep_for(500ms);
    }
    // However busy it keeps the line, a head not complete in about 10 s
    // ends its connection; the upper bound leaves a loaded machine its
    // margin.
    Client& held = *slow.back();
    EXPECT_TRUE(
        held.closedWithin(std::chrono::duration_cast<std::chrono::milliseconds>(began + 60s - SteadyClock::now())));
    EXPECT_LT(SteadyClock::now() - began, 60s);
    EXPECT_GT(SteadyClock::now() - began, 9s);
    done = true;
    trickle.join();
  });
  EXPECT_TRUE(rig.svc.running());
}

// A data.json of about 9 MB of nodes.
std::string largeNodeList(testing::TempDir& dir) {
  Store store(dir.file("data.json"), systemClock());
  testing::edit(store, [](StoreEdit& e) {
    for (int i = 0; i < 15000; ++i) {
      ProxyNode n;
      n.name = "节点 " + std::to_string(i);
      n.protocol = "vless";
      n.link = strf(
          "vless://0b4f8f6e-1c2d-4e5f-8a9b-%012d@node%d.example.net:443?encryption=none&security=tls&sni="
          "node%d.example.net&type=ws&host=node%d.example.net&path=%%2Fws%%3Fed%%3D2048&fp=chrome#%s",
          static_cast<int64_t>(i), i, i, i, n.name);
      n.enabled = true;
      e.AddNode(std::move(n));
    }
  });
  EXPECT_TRUE(store.Save());
  return readFile(dir.file("data.json")).value_or("");
}

TEST(APIHostile, ManyClientsReadALargeNodeListFromOneCopy) {
  testing::TempDir dir;
  HostileRig rig(largeNodeList(dir));
  START_OR_SKIP(rig.svc);
  const int port = rig.svc.port();
  const int64_t rss = procStatusKiB(rig.pid(), "VmRSS");
  resetPeak(rig.pid());
  constexpr int kClients = 200;
  std::atomic<int> answered{0};
  std::atomic<int64_t> smallest{INT64_MAX};
  rig.inNamespace([&] {
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        // One address per client: the per-address limit is not what is
        // looked at here.
        Client c(port, strf("127.0.2.%d", i + 1));
        if (!c.send(rig.luciHead("GET", "/api/nodes") + "\r\n")) return;
        int64_t bytes = 0;
        if (c.readAnswer(60s, &bytes) == 200) {
          ++answered;
          int64_t seen = smallest.load();
          while (bytes < seen && !smallest.compare_exchange_weak(seen, bytes)) {
          }
        }
      });
    }
    for (auto& t : clients) t.join();
  });
  EXPECT_EQ(answered.load(), kClients);
  EXPECT_GT(smallest.load(), 8 * kMiB) << "every client got the whole list";
  // One copy of the 9 MB list, and the connections' own memory: the API
  // listener's 128 and those closing, each with its 16 KiB buffer and
  // request record, which a loaded machine's timing may keep open all at
  // once. A second copy of the list would not fit.
  EXPECT_LE(peakRise(rig.pid(), rss), riseBound(16 * kMiB));
}

// Generators of bodies just under the listener's 1 MiB cap.
std::string repeated(std::string_view head, std::string_view unit, std::string_view tail, int64_t size) {
  std::string text(head);
  while (static_cast<int64_t>(text.size() + unit.size() + tail.size()) <= size) text += unit;
  if (!tail.empty() && text.back() == ',') text.pop_back();
  return text + std::string(tail);
}

TEST(APIHostile, TheOpenLoginReadsNoMoreThanCredentialsTake) {
  HostileRig rig;
  START_OR_SKIP(rig.svc);
  const int port = rig.svc.port();
  const std::string deep(kMiB, '[');
  const std::string stranger = strf("POST /api/mobile/login HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n", port);
  auto send = [&](Client& c) {
    return c.send(
        stranger +
        strf("Content-Type: application/json\r\nContent-Length: %d\r\n\r\n", static_cast<int64_t>(deep.size())) + deep);
  };

  int64_t rss = procStatusKiB(rig.pid(), "VmRSS");
  resetPeak(rig.pid());
  rig.inNamespace([&] {
    Client c(port);
    ASSERT_TRUE(send(c));
    EXPECT_EQ(c.readAnswer(10s), 413);
  });
  EXPECT_LE(peakRise(rig.pid(), rss), riseBound(2 * kMiB));

  rss = procStatusKiB(rig.pid(), "VmRSS");
  resetPeak(rig.pid());
  rig.inNamespace([&] {
    std::vector<std::thread> clients;
    std::atomic<int> refused{0};
    for (int i = 0; i < 4; ++i) {
      clients.emplace_back([&, i] {
        Client c(port, strf("127.0.3.%d", i + 1));
        if (send(c) && c.readAnswer(10s) == 413) ++refused;
      });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(refused.load(), 4);
  });
  EXPECT_LE(peakRise(rig.pid(), rss), riseBound(4 * kMiB));

  // Credentials still reach the route (mobile access is off here).
  auto login =
      rig.svc.curl({"-X", "POST", "-d", R"({"username":"admin","password":"x"})"}, rig.svc.url("/api/mobile/login"));
  EXPECT_EQ(login.status, 403) << login.body;
  EXPECT_EQ(ServiceHarness::json(login), nlohmann::json({{"error", "手机访问未开启"}}));
  EXPECT_TRUE(rig.svc.running());
}

TEST(APIHostile, DeepOrWideBodiesBehindTheGateCostNoTree) {
  HostileRig rig;
  START_OR_SKIP(rig.svc);
  const int64_t size = kMiB - 4096;
  struct Case {
    std::string name, body;
  } cases[] = {
      {"brackets", std::string(static_cast<size_t>(size), '[')},
      {"brackets in a member", repeated(R"({"name":)", "[", "", size)},
      {"objects in a member", repeated(R"({"link":)", R"({"a":)", "", size)},
      {"a wide list", repeated("[", "0,", "]", size)},
      {"a list of objects", repeated("[", "{},", "]", size)},
  };
  for (const auto& c : cases) {
    const int64_t rss = procStatusKiB(rig.pid(), "VmRSS");
    resetPeak(rig.pid());
    auto a = rig.svc.call("POST", "/api/nodes", c.body);
    EXPECT_EQ(a.status, 400) << c.name;
    EXPECT_EQ(ServiceHarness::json(a), nlohmann::json({{"error", "参数错误"}})) << c.name;
    EXPECT_LE(peakRise(rig.pid(), rss), riseBound(2 * kMiB)) << c.name;
  }
  EXPECT_TRUE(rig.svc.running());
  EXPECT_EQ(rig.svc.call("GET", "/api/nodes").status, 200);
}

}  // namespace
}  // namespace korb
