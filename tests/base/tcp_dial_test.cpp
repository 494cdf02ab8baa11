// Connections that keep to their time-out and stop signal, against loopback
// listeners, and name lookups.
#include "base/tcp_dial.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/net_lookup.h"
#include "support/blocked_listener.h"
#include "support/local_http.h"
#include "support/socket_probes.h"

namespace korb {
namespace {

using namespace std::chrono_literals;

TEST(DialTCP, ConnectsOrSaysWhyInGosWords) {
  testing::LocalHttpServer open;
  open.start();
  const std::string p = std::to_string(open.port());
  int closed = 0;
  {
    // Lives only long enough to be given a port; once the scope ends nothing should listen there,
    // which makes the refusal row possible.
    testing::LocalHttpServer gone;
    gone.start();
    closed = gone.port();
  }
  EXPECT_TRUE(dialTCP("127.0.0.1:" + p, 2s));
  EXPECT_TRUE(dialTCP("localhost:" + p, 2s)) << "a name from the hosts file";
  // 70000 is above 65535, the highest port. "443/ws" is not a number, so it is treated as a
  // service name and the message puts the network before it: tcp/443/ws. The IPv6 address has no
  // brackets, which leaves its port ambiguous.
  struct Case {
    std::string address;
    std::string error;
  } cases[] = {
      {"127.0.0.1:" + std::to_string(closed),
       "dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: connection refused"},
      {"127.0.0.1:443/ws", "dial tcp: lookup tcp/443/ws: unknown port"},
      {"127.0.0.1:70000", "dial tcp: address 127.0.0.1:70000: invalid port"},
      {"127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
      {"fd00::1:443", "dial tcp: address fd00::1:443: invalid address"},
  };
  for (const auto& c : cases) {
    auto got = dialTCP(c.address, 2s);
    ASSERT_FALSE(got.has_value()) << c.address;
    // The exact wording of a refusal is compared only where the probe allows it; elsewhere the
    // dial must still have failed, as asserted above.
    if (c.error.ends_with("connection refused") && !testing::soErrorSpeaksTargetErrno()) continue;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(DialTCP, KeepsToItsTimeOutAndStopSignal) {
  testing::BlockedListener blocked;
  ASSERT_GT(blocked.port(), 0);
  const std::string address = "127.0.0.1:" + std::to_string(blocked.port());

  auto start = std::chrono::steady_clock::now();
  auto got = dialTCP(address, 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "dial tcp " + address + ": i/o timeout");
  // The lower bound shows that the dial waited and did not fail early; 10 ms are allowed for timer
  // differences.
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 10s);

  StopSignal stop;
  // Declared after stop, so it is joined before the signal is destroyed, even when an assertion
  // leaves the test early.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.stop();
  });
  start = std::chrono::steady_clock::now();
  // With 30 s to wait and a limit of 10 s below, the time-out cannot account for a passing run.
  got = dialTCP(address, 30s, &stop);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "dial tcp " + address + ": operation was canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(LookupIP, LiteralsAtOnceAndNamesFromTheHostsFile) {
  auto literal = lookupIP("192.0.2.7", 1s);
  ASSERT_TRUE(literal.has_value());
  EXPECT_EQ(literal->size(), 1u);
  EXPECT_EQ(literal->front().text(), "192.0.2.7");
  auto v6 = lookupIP("fd00::7", 1s);
  ASSERT_TRUE(v6.has_value());
  EXPECT_TRUE(v6->front().v6);

  auto local = lookupIP("localhost", 5s);
  ASSERT_TRUE(local.has_value()) << local.error().message();
  bool loopback = false;
  // Systems may list localhost as IPv4, IPv6 or both, so one loopback address of either kind is
  // enough.
  for (const auto& ip : *local) loopback |= ip.text() == "127.0.0.1" || ip.text() == "::1";
  EXPECT_TRUE(loopback);

  EXPECT_EQ(lookupIP("", 1s).error().message(), "lookup : no such host");
}

TEST(IPAddress, IPv4MappedCountsAsIPv4) {
  // The first 96 bits are the fixed ::ffff: prefix and the last 32 hold the IPv4 address, which
  // toIPv4 takes out.
  auto mapped = IPAddress::parse("::ffff:10.1.2.3");
  ASSERT_TRUE(mapped.has_value());
  EXPECT_TRUE(mapped->isIPv4Like());
  EXPECT_EQ(mapped->toIPv4().text(), "10.1.2.3");
  EXPECT_FALSE(IPAddress::parse("fd00::1")->isIPv4Like());
  // Short IPv4 forms and addresses with a zone suffix are refused, not completed or cut.
  EXPECT_FALSE(IPAddress::parse("1.2.3").has_value());
  EXPECT_FALSE(IPAddress::parse("fe80::1%eth0").has_value());
}

}  // namespace
}  // namespace korb
