/*
 * Checks the rules around a stored server record: normalising its host and REALITY name, filling
 * gaps in its TLS and link settings, spotting duplicates, and turning a remote read into a status.
 * Fallbacks are worked out from the fields at each call and not stored, so changing one field can
 * change several answers. The last test covers the mutex each server ID gets, including what
 * happens when a record is removed while its mutex is held.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "self_hosted/self_hosted_locks.h"
#include "self_hosted/self_hosted_record.h"
#include "self_hosted/self_hosted_status.h"

namespace korb {
namespace {

TEST(SelfHostedRecord, HostNormalisation) {
  // A URL is cut down to its host, brackets go, IPv6 is shortened and an IPv4-mapped address
  // becomes plain IPv4. One trailing dot is dropped but two are refused. A port is accepted only
  // inside a URL, so "example.com:22" fails.
  struct Case {
    const char* in;
    const char* want;  // null: "服务器地址格式无效"
  } cases[] = {
      {"  Example.COM  ", "example.com"},
      {"ssh://root@VPS.Example.com:2222/some/path", "vps.example.com"},  // the URL's port is no SSH port
      {"https://[2001:DB8::1]:8443/", "2001:db8::1"},
      {"[2001:DB8:0:0::1]", "2001:db8::1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"203.0.113.9", "203.0.113.9"},
      {"host.example.", "host.example"},
      {"123.example", "123.example"},
      {"a..b", nullptr},
      {"-bad.example", nullptr},
      {"bad-.example", nullptr},
      {"example.com:22", nullptr},
      {"host.example..", nullptr},
      {"with space.example", nullptr},
      {"a/b", nullptr},
      {"http://", nullptr},
      {"", nullptr},
      {"ünicode.example", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = normalizeSelfHostedHost(c.in);
    // A null `want` selects the refusal branch, so it must never be streamed or compared as text.
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "服务器地址格式无效");
    }
  }
  const std::string label63(63, 'a');
  // Three labels of 63, three dots and a last label of 61 make 189 + 3 + 61 = 253, the longest
  // name allowed.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(name253.size(), 253u);
  EXPECT_TRUE(normalizeSelfHostedHost(name253));
  // The last label grows to 62, still within its own limit of 63, so only the total length can
  // cause this refusal.
  EXPECT_FALSE(normalizeSelfHostedHost(name253 + "c"));
  // The reverse case: the whole name is short, and only the 64-character label breaks a rule.
  EXPECT_FALSE(validSelfHostedHostname(std::string(64, 'a') + ".example"));
}

TEST(SelfHostedRecord, RealityServerName) {
  EXPECT_EQ(*normalizeSelfHostedSNI(""), kDefaultRealitySNI);
  EXPECT_EQ(*normalizeSelfHostedSNI("  "), kDefaultRealitySNI);
  EXPECT_EQ(*normalizeSelfHostedSNI("WWW.Example.ORG."), "www.example.org");
  // IP addresses pass as a host but not here, where a domain name is required.
  for (const char* bad : {"192.0.2.1", "::1", "bad_name.example", "a..b"}) {
    auto got = normalizeSelfHostedSNI(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(), "Reality SNI 必须是有效域名");
  }
}

TEST(SelfHostedRecord, EffectiveTLSSettings) {
  SelfHostedServer s;
  s.host = "203.0.113.9";
  EXPECT_EQ(selfHostedTLSMode(s), "selfsigned");
  EXPECT_EQ(selfHostedTLSName(s), "203.0.113.9");
  // A certificate path alone implies the mode "existing". The host then no longer stands in for
  // the TLS name, which stays empty until it is filled in.
  s.tlsCertFile = "/etc/cert.pem";
  EXPECT_EQ(selfHostedTLSMode(s), "existing");
  EXPECT_EQ(selfHostedTLSName(s), "");
  s.tlsSource = "local";
  EXPECT_TRUE(usesLocalSelfHostedCertificate(s));
  s.tlsMode = "acme";
  s.tlsName = "vpn.example";
  EXPECT_EQ(selfHostedTLSMode(s), "acme");
  EXPECT_EQ(selfHostedTLSName(s), "vpn.example");
  // The source is still "local", but an uploaded certificate counts only in the mode "existing",
  // and the mode is now acme.
  EXPECT_FALSE(usesLocalSelfHostedCertificate(s));
  EXPECT_EQ(selfHostedAuthMethod(""), "password");
  EXPECT_EQ(selfHostedAuthMethod("private_key"), "private_key");
}

TEST(SelfHostedRecord, LinkDefaultsAndAddress) {
  SelfHostedServer s;
  s.host = "2001:db8::1";
  s.sshPort = 2222;
  s.xrayPort = 443;
  SelfHostedLink l;
  l.uuid = "u-1";
  // The link has no port of its own yet, so it shares the server's xrayPort.
  EXPECT_EQ(selfHostedLinkPort(s, l), 443);
  EXPECT_EQ(shRemoteID(l), "u-1");
  EXPECT_EQ(shUsername(l), "korb");
  EXPECT_EQ(shAddress(l), "10.66.0.2");
  l.port = 8443;
  l.remoteId = "r-1";
  l.username = "alice";
  l.clientAddress = "10.66.0.9";
  EXPECT_EQ(selfHostedLinkPort(s, l), 8443);
  EXPECT_EQ(shRemoteID(l), "r-1");
  EXPECT_EQ(shUsername(l), "alice");
  EXPECT_EQ(shAddress(l), "10.66.0.9");
  // An IPv6 host gets brackets, without which the colon before the port would look like part of
  // the address.
  EXPECT_EQ(selfHostedSSHAddress(s), "[2001:db8::1]:2222");
}

TEST(SelfHostedRecord, DuplicatesAreTheSameHostAndSSHPort) {
  std::vector<SelfHostedServer> servers(2);
  servers[0].id = 1;
  servers[0].host = "vps.example";
  servers[0].sshPort = 22;
  servers[1].id = 2;
  servers[1].host = "other.example";
  servers[1].sshPort = 22;
  // ID 0 belongs to neither record, so nothing is left out of the search, as when adding a server.
  // Case is ignored in the host.
  EXPECT_TRUE(hasDuplicateSelfHostedServer(servers, "VPS.example", 22, 0));
  EXPECT_FALSE(hasDuplicateSelfHostedServer(servers, "vps.example", 2222, 0));
  EXPECT_FALSE(hasDuplicateSelfHostedServer(servers, "vps.example", 22, 1));  // the record itself
  // Leaving out record 2 does not hide record 1, which has this host and port.
  EXPECT_TRUE(hasDuplicateSelfHostedServer(servers, "vps.example", 22, 2));
}

TEST(SelfHostedRecord, StatusOfARemoteRead) {
  // Only "active" counts as ready. A service that is stopped or has a bad configuration is
  // unverified, while one that is missing is still pending.
  EXPECT_EQ(selfHostedStatusForSnapshot("missing"), "pending");
  EXPECT_EQ(selfHostedStatusForSnapshot("active"), "ready");
  EXPECT_EQ(selfHostedStatusForSnapshot("inactive"), "unverified");
  EXPECT_EQ(selfHostedStatusForSnapshot("invalid"), "unverified");
  EXPECT_TRUE(selfHostedBusy("deploying"));
  EXPECT_FALSE(selfHostedBusy("failed"));
}

TEST(SelfHostedLocks, OneMutexPerServerAcrossRacingCallers) {
  SelfHostedLocks locks;
  std::vector<std::shared_ptr<std::mutex>> got(8);
  std::vector<std::thread> threads;
  // The vector has its full size beforehand and each thread writes only its own slot, so the
  // results need no lock. `i` is copied because the loop goes on changing it.
  for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = locks.lockFor(7); });
  // Joining comes before the comparison, or slots could be read while threads still write them.
  for (auto& t : threads) t.join();
  for (const auto& m : got) EXPECT_EQ(m, got[0]);
  EXPECT_NE(locks.lockFor(8), got[0]);
  // A holder keeps its mutex when the record goes; a new record gets a new one.
  std::lock_guard held(*got[0]);
  locks.remove(7);
  // The old mutex still exists through `got`, so its address cannot be reused and unequal pointers
  // really mean two mutexes.
  EXPECT_NE(locks.lockFor(7), got[0]);
}

}  // namespace
}  // namespace korb
