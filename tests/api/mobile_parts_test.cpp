// The pieces of mobile access: password hash, sessions, the login throttle,
// the store mutation, and the router's LAN address.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "api/lan_address.h"
#include "api/login_throttle.h"
#include "api/mobile_access.h"
#include "api/mobile_tokens.h"
#include "base/files.h"
#include "core/store/store.h"
#include "support/store_edits.h"
#include "support/test_support.h"

namespace korb {
namespace {

using namespace std::chrono_literals;

// Drives each piece directly, with no server in between. The token store and the throttle take
// their time from a FakeClock, so lifetimes and windows are crossed by advancing it, and the clock
// is declared first because both keep following it. The throttle tests build up a history with
// recordFailure and recordSuccess and then read blocked. The store test works on a real file in a
// temporary directory, while the address tests hand made-up interface lists to plain functions.
TEST(PasswordHash, IsUnsaltedSHA256InLowerHex) {
  EXPECT_EQ(hashPassword(""), "e3b021cf675f0899c37facfd21ee4521f41936ef885fcc8988be15649731e707");
  EXPECT_EQ(hashPassword("admin"), "8c6593f8a1ff1d3c4a6870aead131411bc494da333abd10a5a4330c6a65cb04c");
  EXPECT_TRUE(constantTimeEquals("abc", "abc"));
  EXPECT_FALSE(constantTimeEquals("abc", "abd"));
  EXPECT_FALSE(constantTimeEquals("abc", "abcd"));
}

TEST(MobileTokens, LiveSevenDaysAndEndOnRevocation) {
  FakeClock clock;
  MobileTokenStore tokens(clock);
  auto a = generateToken(), b = generateToken();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);

  tokens.add(*a);
  // One second short of the lifetime a still counts. b is added at this moment, so the next second
  // brings a to exactly the lifetime, which is already expired, while b is only one second old.
  clock.advance(kMobileTokenLifetime - 1s);
  EXPECT_TRUE(tokens.validate(*a));
  tokens.add(*b);
  clock.advance(1s);
  EXPECT_FALSE(tokens.validate(*a)) << "not renewed by use";
  EXPECT_TRUE(tokens.validate(*b));
  EXPECT_FALSE(tokens.validate(""));

  tokens.revoke(*b);
  EXPECT_FALSE(tokens.validate(*b));
  // b has to go in again, since the revoke above removed it and revokeAll would otherwise have
  // nothing to end.
  tokens.add(*b);
  tokens.revokeAll();
  EXPECT_FALSE(tokens.validate(*b));
}

TEST(MobileTokens, ExpiredEntriesDoNotPileUp) {
  FakeClock clock;
  MobileTokenStore tokens(clock);
  for (int i = 0; i < 10; ++i) {
    tokens.add("t" + std::to_string(i));
    // A whole lifetime passes after each add, so t0 has expired by the time t1 goes in.
    clock.advance(kMobileTokenLifetime);
  }
  // The clock has moved past t9 as well, yet it is still counted: size reports what is stored, and
  // it is add that drops the expired entries.
  EXPECT_EQ(tokens.size(), 1u);
}

TEST(LoginThrottle, BlocksAnAddressAfterFiveFailuresForFifteenMinutes) {
  for (Peer peer : {Peer::Untrusted, Peer::Trusted}) {
    FakeClock clock;
    LoginThrottle t(clock);
    // Four failures are one short of the limit, and the fifth below tips it. The clock stands
    // still meanwhile, so the fifteen minutes run from one instant for all five.
    for (int i = 0; i < 4; ++i) t.recordFailure("10.0.0.2", peer);
    EXPECT_FALSE(t.blocked("10.0.0.2", peer));
    t.recordFailure("10.0.0.2", peer);
    EXPECT_TRUE(t.blocked("10.0.0.2", peer));
    EXPECT_FALSE(t.blocked("10.0.0.3", peer)) << "other addresses are not affected";
    clock.advance(14min);
    EXPECT_TRUE(t.blocked("10.0.0.2", peer));
    clock.advance(1min);
    EXPECT_FALSE(t.blocked("10.0.0.2", peer));

    // Failures spread wider than the window never block; a success clears.
    for (int i = 0; i < 8; ++i) {
      // The failures fall at minutes 0, 4, 8 and so on up to 28. Any fifteen minutes hold at most
      // four of them, for example 16, 20, 24 and 28, one short of a block.
      t.recordFailure("10.0.0.4", peer);
      clock.advance(4min);
    }
    EXPECT_FALSE(t.blocked("10.0.0.4", peer));
    for (int i = 0; i < 4; ++i) t.recordFailure("10.0.0.5", peer);
    t.recordSuccess("10.0.0.5");
    // Without the clearing by recordSuccess this would be the fifth failure and would block.
    t.recordFailure("10.0.0.5", peer);
    EXPECT_FALSE(t.blocked("10.0.0.5", peer));
  }
}

TEST(LoginThrottle, RemembersABoundedNumberOfAddresses) {
  FakeClock clock;
  LoginThrottle t(clock);
  // Three times as many addresses as the throttle keeps, so room must be made over and over. The
  // peers are trusted, which keeps the strangers' shared budget out of the result.
  for (size_t i = 0; i < LoginThrottle::kMaxAddresses * 3; ++i) t.recordFailure("a" + std::to_string(i), Peer::Trusted);
  // Making room must not throw out the address being counted, or its failures would never add up
  // to five.
  for (int i = 0; i < 5; ++i) t.recordFailure("last", Peer::Trusted);
  EXPECT_TRUE(t.blocked("last", Peer::Trusted));
}

// Strangers on the WAN side share one budget of failures; using it up
// makes every stranger wait, but never the owner at home.
TEST(LoginThrottle, UntrustedFailuresShareABudgetThatBlocksOnlyUntrustedPeers) {
  struct Case {
    const char* what;
    Peer failing;  // 25 addresses, one failure each
    bool strangerBlocked;
    bool ownerBlocked;
  } cases[] = {
      {"strangers failed", Peer::Untrusted, true, false},
      {"LAN peers failed", Peer::Trusted, false, false},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    LoginThrottle t(clock);
    // One failure for each address stays far below the limit of five, so a block seen below can
    // only come from the shared budget.
    for (int a = 0; a < 25; ++a) t.recordFailure("100.64.1." + std::to_string(a), c.failing);
    // This address has no failure of its own.
    EXPECT_EQ(t.blocked("100.64.9.9", Peer::Untrusted), c.strangerBlocked) << c.what << ": a new stranger";
    EXPECT_EQ(t.blocked("192.168.1.20", Peer::Trusted), c.ownerBlocked) << c.what << ": the owner on the LAN";
    clock.advance(14min);
    EXPECT_EQ(t.blocked("100.64.9.9", Peer::Untrusted), c.strangerBlocked) << c.what;
    clock.advance(1min);
    EXPECT_FALSE(t.blocked("100.64.9.9", Peer::Untrusted)) << c.what;
  }
  // Four tries from each of five strangers: none is blocked on its own, the
  // budget blocks them all.
  FakeClock clock;
  LoginThrottle t(clock);
  for (int a = 0; a < 5; ++a) {
    // Five times four is 20 failures, so the budget is used up by 20 at the latest.
    for (int i = 0; i < 4; ++i) t.recordFailure("10.0.1." + std::to_string(a), Peer::Untrusted);
  }
  for (int a = 0; a < 5; ++a) EXPECT_TRUE(t.blocked("10.0.1." + std::to_string(a), Peer::Untrusted)) << a;
}

TEST(ChangeMobileAccess, AFailedWriteLeavesTheRecordAsItWas) {
  testing::TempDir dir;
  FakeClock clock;
  Store store(dir.file("etc/data.json"), clock);
  MobileAccess before{true, "owner", hashPassword("pw"), Time{}};
  // This first edit goes through, so the store holds a known record to compare with once the
  // directory is gone.
  testing::edit(store, &StoreEdit::SetMobileAccess, before);

  // etc is a file, so data.json cannot be written.
  testing::removeTree(dir.file("etc"));
  ASSERT_TRUE(writeFile(dir.file("etc"), "", 0644));
  auto r = changeMobileAccess(store, [](MobileAccess& m) -> Status {
    // The change itself succeeds, so the failure can only come from saving. The record read back
    // afterwards must still have enabled set to true.
    m.enabled = false;
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(store.GetMobileAccess(), before);

  // A refusal comes back as it is, nothing written.
  testing::removeTree(dir.file("etc"));
  auto refused = changeMobileAccess(store, [](MobileAccess&) -> Status { return fail("原密码错误"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "原密码错误");
  EXPECT_FALSE(fileExists(dir.file("etc/data.json")));

  // With the directory back, the same store object can save again: the earlier failure has not
  // spoiled it.
  ASSERT_TRUE(makeDirs(dir.file("etc")));
  auto ok = changeMobileAccess(store, [](MobileAccess& m) -> Status {
    m.username = "new";
    return {};
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->username, "new");
  // The new name must be in the file too, not only in the returned record.
  EXPECT_NE(readFile(dir.file("etc/data.json"))->find("\"new\""), std::string::npos);
}

SystemInterface iface(std::string name, bool up, std::vector<std::string> addrs) {
  return SystemInterface{std::move(name), up, std::move(addrs)};
}

// br-lan wins although it is listed second and is down. IPv6 addresses are passed over and the
// prefix length is cut off. Other interfaces count only when they are up and not loopback, and
// with none left the answer is 192.168.1.1.
TEST(LANAddress, PrefersBrLanThenAnyUpInterface) {
  const std::string v6 = "fd00::1/64";
  struct Case {
    const char* what;
    std::vector<SystemInterface> ifs;
    const char* ip;
  } cases[] = {
      {"br-lan first v4",
       {iface("eth0", true, {"10.0.0.5/24"}), iface("br-lan", false, {v6, "192.168.8.1/24"})},
       "192.168.8.1"},
      {"first up non-loopback",
       {iface("lo", true, {"127.0.0.1/8"}), iface("eth1", false, {"10.1.0.1/24"}),
        iface("eth0", true, {v6, "10.0.0.5/24"})},
       "10.0.0.5"},
      {"only loopback", {iface("lo", true, {"127.0.0.1/8"})}, "192.168.1.1"},
      {"nothing", {}, "192.168.1.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(getLANIP(c.ifs), c.ip) << c.what;
}

// Names come in file order and in lower case, aliases included, and text after a # is dropped. The
// nas line is left out because no interface holds its address, and the bogus line because it does
// not begin with an address.
TEST(LANAddress, HostsFileNamesOfTheRoutersOwnAddresses) {
  std::vector<SystemInterface> ifs = {iface("br-lan", true, {"192.168.1.1/24"}), iface("lo", true, {"127.0.0.1/8"})};
  const char* hosts =
      "127.0.0.1 localhost\n"
      "192.168.1.1 Router.Home.Example gw # the router\n"
      "192.168.1.50 nas.home.example\n"
      "# 192.168.1.1 commented.example\n"
      "bogus line\n";
  EXPECT_EQ(hostsFileNames(hosts, ifs), (std::vector<std::string>{"localhost", "router.home.example", "gw"}));
}

}  // namespace
}  // namespace korb
