// The ICMP echo: the message as sent, which datagrams count as its reply,
// and real pings on loopback and in network namespaces of the test's own.
#include "subscriptions/icmp_ping.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <thread>

#include "support/netns.h"
#include "support/socket_probes.h"
#include "support/stop_latency.h"
#include "support/tun_echo.h"

namespace korb {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> reply(uint8_t type, uint16_t id, uint16_t seq, std::vector<uint8_t> ipHeader = {}) {
  std::vector<uint8_t> d = std::move(ipHeader);
  std::vector<uint8_t> icmp = {
      type, 0,   0,   0,  uint8_t(id >> 8), uint8_t(id), uint8_t(seq >> 8), uint8_t(seq), 't', 'a', 'n', 'd',
      'u',  'c', 'h', 'k'};
  d.insert(d.end(), icmp.begin(), icmp.end());
  return d;
}

std::vector<uint8_t> ipv4Header(uint8_t versionAndLength, size_t len) {
  std::vector<uint8_t> h(len, 0);
  h[0] = versionAndLength;
  return h;
}

TEST(ICMPEcho, RequestLayoutAndChecksum) {
  auto v4 = buildEchoRequest(true, 0x1234, 0xabcd);
  EXPECT_EQ(v4[0], 8);
  EXPECT_EQ(v4[1], 0);
  EXPECT_EQ((std::vector<uint8_t>(v4.begin() + 4, v4.begin() + 8)), (std::vector<uint8_t>{0x12, 0x34, 0xab, 0xcd}));
  EXPECT_EQ(std::string(v4.begin() + 8, v4.end()), "tanduchk");
  EXPECT_EQ(internetChecksum(v4), 0) << "a filled-in checksum sums to zero";
  auto v6 = buildEchoRequest(false, 1, 2);
  EXPECT_EQ(v6[0], 128);
  EXPECT_EQ(v6[2], 0);
  EXPECT_EQ(v6[3], 0) << "the kernel fills in ICMPv6 checksums";
  // RFC 1071's example, and an odd length padded with a zero byte.
  const uint8_t rfc[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(internetChecksum(rfc), 0x220d);
  const uint8_t odd[] = {0x01};
  EXPECT_EQ(internetChecksum(odd), 0xfeff);
}

TEST(ICMPEcho, WhichDatagramsAreTheReply) {
  struct Case {
    const char* what;
    std::vector<uint8_t> datagram;
    bool v4;
    bool match;
  } cases[] = {
      {"bare reply", reply(0, 7, 9), true, true},
      {"behind a 20-byte IPv4 header", reply(0, 7, 9, ipv4Header(0x45, 20)), true, true},
      {"behind a 24-byte IPv4 header", reply(0, 7, 9, ipv4Header(0x46, 24)), true, true},
      {"header length below 5", reply(0, 7, 9, ipv4Header(0x44, 20)), true, false},
      {"header length past the datagram", reply(0, 7, 9, ipv4Header(0x4f, 20)), true, false},
      {"our own request seen on loopback", reply(8, 7, 9), true, false},
      {"another sequence", reply(0, 7, 10), true, false},
      {"another identifier", reply(0, 8, 9), true, false},
      {"too short", {0, 0, 0, 0, 0, 7, 0}, true, false},
      {"ICMPv6 reply", reply(129, 7, 9), false, true},
      {"ICMPv4 reply type on IPv6", reply(0, 7, 9), false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isMatchingEchoReply(c.datagram, c.v4, 7, 9), c.match) << c.what;
}

TEST(ICMPPing, RealEchoOnLoopback) {
  if (!testing::canOpenICMPSocket()) GTEST_SKIP() << "no ICMP socket of either kind may be opened here";
  auto [ok, ms] = pingSubNodeHost("127.0.0.1", 3s);
  EXPECT_TRUE(ok);
  EXPECT_GE(ms, 1) << "an answer within the millisecond counts as 1 ms, never as the 0 of no answer";
  auto ip = resolvePingIP("localhost", 3s);
  ASSERT_TRUE(ip.has_value()) << ip.error().message();
  EXPECT_EQ(ip->text(), "127.0.0.1") << "IPv4 is preferred";
  EXPECT_EQ(resolvePingIP("fd00::9", 1s)->text(), "fd00::9");
}

TEST(ICMPPing, InANamespaceOfItsOwn) {
  testing::NetNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << "cannot create a network namespace here: " << ns.error();
  auto results = ns.onThread([] {
    std::vector<bool> out;
    out.push_back(pingSubNodeHost("127.0.0.1", 2s).first);
    out.push_back(pingSubNodeHost("::ffff:127.0.0.1", 2s).first);  // IPv4-mapped goes over ICMP
    out.push_back(pingSubNodeHost("::1", 2s).first);
    auto start = std::chrono::steady_clock::now();
    out.push_back(pingSubNodeHost("192.0.2.1", 2s).first);  // no route here
    out.push_back(std::chrono::steady_clock::now() - start < 2500ms);
    StopSignal stopped;
    stopped.stop();
    out.push_back(pingSubNodeHost("127.0.0.1", 2s, &stopped).first);
    return out;
  });
  EXPECT_EQ(results, (std::vector<bool>{true, true, true, false, true, false}));
}

// Subscriptions list dozens of nodes on one server, and the pings of a
// refresh run at once: each must see its own reply among everyone else's
// requests and replies, however many share the host.
TEST(ICMPPing, ManyAtOnceToOneHostLoseNone) {
  testing::NetNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << "cannot create a network namespace here: " << ns.error();
  constexpr int kEach = 200;
  for (const int threads : {16, 64}) {
    const int lost = ns.onThread([&] {
      // Threads started here live in the namespace too.
      std::atomic<int> failed{0};
      std::vector<std::thread> pingers;
      for (int t = 0; t < threads; ++t) {
        pingers.emplace_back([&] {
          for (int i = 0; i < kEach; ++i) failed += !pingSubNodeHost("127.0.0.1", 3s).first;
        });
      }
      for (auto& p : pingers) p.join();
      return failed.load();
    });
    EXPECT_EQ(lost, 0) << lost << " of " << threads * kEach << " pings from " << threads << " threads lost";
  }
}

// Real echoes over a TUN device whose responder answers each address after
// a delay of the test's choosing, or never, over ICMP and ICMPv6.
TEST(ICMPPing, DelayedAnswersAndSilenceBehindATunDevice) {
  testing::NetNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << "cannot create a network namespace here: " << ns.error();
  testing::TunEchoResponder peer(ns);
  if (!peer.ok()) GTEST_SKIP() << "no TUN device here: " << peer.error();
  struct Case {
    std::string host;
    std::optional<std::chrono::milliseconds> delay;  // none: never answers
  } cases[] = {{"10.77.0.2", 0ms}, {"10.77.0.3", 150ms}, {"fd77::2", 0ms},
               {"fd77::3", 150ms}, {"10.77.0.4", {}},    {"fd77::4", {}}};
  for (const auto& c : cases) {
    if (c.delay) peer.answer(c.host, *c.delay);
  }
  for (const auto& c : cases) {
    auto [result, took] = ns.onThread([&] {
      const auto start = std::chrono::steady_clock::now();
      auto r = pingSubNodeHost(c.host, 1s);
      return std::make_pair(r, std::chrono::steady_clock::now() - start);
    });
    auto [ok, ms] = result;
    if (!c.delay) {
      EXPECT_EQ(result, std::make_pair(false, int64_t{0})) << c.host;
      EXPECT_GE(took, 900ms) << c.host << ": gave up before its time-out";
      EXPECT_LT(took, 1500ms) << c.host;
      continue;
    }
    EXPECT_TRUE(ok) << c.host;
    EXPECT_GE(ms, std::max<int64_t>(c.delay->count(), 1)) << c.host;
    EXPECT_LT(ms, c.delay->count() + 500) << c.host;
  }
  EXPECT_EQ(peer.requests(), 6u) << "one echo per ping";
}

// An echo that gets no answer (its neighbour on the link is a made-up
// address that nothing answers for) ends when the stop signal fires, not at
// its next look at it.
TEST(ICMPPing, AWaitForTheReplyEndsWhenStopped) {
  testing::NetNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << "cannot create a network namespace here: " << ns.error();
  ASSERT_TRUE(ns.ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"}));
  ASSERT_TRUE(ns.ip({"addr", "add", "198.51.100.1/24", "dev", "v0"}));
  ASSERT_TRUE(ns.ip({"link", "set", "v0", "up"}));
  ASSERT_TRUE(ns.ip({"link", "set", "v1", "up"}));
  ASSERT_TRUE(ns.ip({"neigh", "add", "198.51.100.2", "lladdr", "02:00:00:00:00:02", "dev", "v0", "nud", "permanent"}));
  auto took = ns.onThread([] {
    return testing::medianStopLatency([](const StopSignal& stop) {
      auto st = sendICMPEcho(*IPAddress::parse("198.51.100.2"), 1min, &stop);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "operation was canceled");
    });
  });
  EXPECT_LT(took, testing::kStopCutsTheWaitShort) << took.count() << " us after the signal";
}

// Without the privilege for raw sockets the ping takes the kernel's
// unprivileged ICMP sockets, which the namespace's ping_group_range allows.
TEST(ICMPPing, UnprivilegedFallsBackToDatagramSockets) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  testing::NetNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << "cannot create a network namespace here: " << ns.error();
  auto out = ns.inside([] {
    std::string r;
    auto pingAsNobody = [] { return pingSubNodeHost("127.0.0.1", 2s).first ? "ok" : "no"; };
    std::ofstream("/proc/sys/net/ipv4/ping_group_range") << "1 0";
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return std::string("setuid failed");
    r += pingAsNobody();
    return r;
  });
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "no") << "neither socket kind allowed";

  testing::NetNamespace open;
  ASSERT_TRUE(open.ok());
  out = open.inside([] {
    std::ofstream("/proc/sys/net/ipv4/ping_group_range") << "0 2147483647";
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return std::string("setuid failed");
    return std::string(pingSubNodeHost("127.0.0.1", 2s).first ? "ok" : "no");
  });
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "ok");
}

}  // namespace
}  // namespace korb
