// The snapshot a server read reports: the parser's refusals, and the
// reconciliation of a stored record with what the server holds, against
// golden records for a configuration this system wrote, the same read by
// another router, and one that people and other tools wrote.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json_fields.h"
#include "base/json_text.h"
#include "base/strings.h"
#include "fixture_servers.h"
#include "self_hosted/self_hosted_inbounds.h"
#include "self_hosted/self_hosted_remote.h"
#include "self_hosted/self_hosted_snapshot.h"
#include "self_hosted/self_hosted_xray_config.h"
#include "support/golden_file.h"

namespace korb {
namespace {

using nlohmann::json;
using testing::fixtureLink;

// Checks how a server's deployment state is read, merged and written back, with text and JSON made
// in memory standing in for the server. Report composes the script's output for
// parseSelfHostedSnapshot; activeSnapshot goes around the parser and wraps a configuration
// directly, so the restore tests look at the merge alone. That merge takes a snapshot and a stored
// record and gives a new record, and several tests feed the result back in as the stored one to
// show that a second read changes nothing. The apply tests put a fake RemoteRunner in place of the
// SSH session and look at which error comes back and what is attached to it.
constexpr const char* kIncomplete = "无法完整读取远端部署配置，请重新检测连接";
constexpr const char* kVersion = "远端管理信息版本不支持，请升级客户端";

std::string fixture(const std::string& name) {
  return std::string(TANDU_SOURCE_DIR) + "/tests/fixtures/self_hosted/" + name;
}

// A valid report whose fields a test changes one at a time. The lines are told apart by position
// alone: marker, state, hash, file, TLS mode, fingerprint, name, end marker. The file is held in
// the clear and encoded by text(), while name holds the base64 form already, so a test can put a
// malformed one there.
struct Report {
  std::string state = "active";
  std::string file = R"({"inbounds": []})";
  std::string hash;  // empty: the file's
  std::string mode = "selfsigned";
  std::string fingerprint = std::string(64, 'f');
  std::string name = base64Encode("203.0.113.9");
  std::string end = "KORB_REMOTE_END";

  // An empty hash is replaced by the hash of the current file, so a test that changes only the
  // file still gets past the hash check and reaches the refusal it is about. A test of the hash
  // itself sets the field.
  std::string text() const {
    return "KORB_REMOTE_V1\n" + state + "\n" + (hash.empty() ? shHash(file) : hash) + "\n" + base64Encode(file) + "\n" +
           mode + "\n" + fingerprint + "\n" + name + "\n" + end + "\n";
  }
};

TEST(SelfHostedSnapshotParse, ReadsWhatTheScriptPrints) {
  // With no configuration on the server the report ends after its second line, with no hash, file
  // or end marker. The word "missing" then serves as the version too, and the same word is a valid
  // expected version for an apply. The last newline may be absent.
  for (const char* missing : {"KORB_REMOTE_V1\nmissing\n", "KORB_REMOTE_V1\nmissing"}) {
    auto snap = parseSelfHostedSnapshot(missing);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->state, "missing");
    EXPECT_EQ(snap->hash, "missing");
    EXPECT_TRUE(snap->config.is_null());
  }
  Report r;
  // Reading stops at the end marker, so output that follows it neither fails the parse nor changes
  // the result.
  auto snap = parseSelfHostedSnapshot(r.text() + "later lines are not read\n");
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->state, "active");
  EXPECT_EQ(snap->hash, shHash(r.file));
  EXPECT_EQ(snap->config, json({{"inbounds", json::array()}}));
  EXPECT_EQ(snap->tlsMode, "selfsigned");
  EXPECT_EQ(snap->tlsFingerprint, std::string(64, 'f'));
  EXPECT_EQ(snap->tlsName, "203.0.113.9");
  // Without TLS settings the three lines are still there, only blank. They keep the end marker in
  // its place as the eighth line, and an empty name decodes to an empty name.
  r.mode = r.fingerprint = r.name = "";
  snap = parseSelfHostedSnapshot(r.text());
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->tlsName, "");
}

// What the upstream installer leaves in a new configuration directory, and
// files like it, serve nothing: they read as no inbounds, and the rest of
// the file stays as it was.
TEST(SelfHostedSnapshotParse, AFileWithoutInboundsReadsAsAnEmptyOne) {
  // Each pair is the file as the server has it and the configuration expected after reading. An
  // absent list and a null one both become an empty array, which spares restore from telling the
  // two apart, and other keys such as outbounds come through.
  const struct {
    const char* file;
    json config;
  } cases[] = {
      {"{}\n", {{"inbounds", json::array()}}},
      {R"({"inbounds": null})", {{"inbounds", json::array()}}},
      {R"({"outbounds": [{"protocol": "freedom"}]})",
       {{"inbounds", json::array()}, {"outbounds", {{{"protocol", "freedom"}}}}}},
  };
  for (const auto& c : cases) {
    Report r;
    r.state = "inactive";
    r.file = c.file;
    auto snap = parseSelfHostedSnapshot(r.text());
    ASSERT_TRUE(snap) << c.file;
    // The hash covers the raw bytes, here even the newline after {}, and not the configuration
    // with the added inbounds list. Hashing the completed form would give a version that does not
    // match the file on the server.
    EXPECT_EQ(snap->hash, shHash(c.file)) << "the version is the file's own";
    EXPECT_EQ(snap->config, c.config) << c.file;
    auto restored = snap->restore(SelfHostedServer{});
    ASSERT_TRUE(restored) << c.file;
    EXPECT_TRUE(restored->links.empty());
    EXPECT_EQ(restored->status, "unverified");
  }
}

TEST(SelfHostedSnapshotParse, RefusesEveryIncompleteReport) {
  // Starts from a fresh valid report for each case, so one case's change cannot leak into the
  // next.
  auto with = [](auto change) {
    Report r;
    change(r);
    return r.text();
  };
  // The padding alone is as long as the limit, so the keys and quotes around it push the dumped
  // file over. Its hash is computed from the same bytes and fits, which leaves the size as the
  // reason to refuse.
  json big = {{"inbounds", json::array()}, {"pad", std::string(kSelfHostedConfigMaxBytes, 'x')}};
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"nothing", ""},
      {"another protocol", "KORB_REMOTE_V2\nmissing\n"},
      {"the marker alone", "KORB_REMOTE_V1"},
      {"cut after the file", "KORB_REMOTE_V1\nactive\n" + shHash("{}") + "\n" + base64Encode("{}") + "\n"},
      {"no end marker", with([](Report& r) { r.end = "KORB_REMOTE_MORE"; })},
      {"an unknown state", with([](Report& r) { r.state = "running"; })},
      {"a hash of other bytes", with([](Report& r) { r.hash = shHash("{}"); })},
      {"a hash in capitals", with([](Report& r) { r.hash = asciiUpper(shHash(r.file)); })},
      {"the file not base64", "KORB_REMOTE_V1\nactive\nx\n!!!!\n\n\n\nKORB_REMOTE_END\n"},
      {"a file over 2 MiB", with([&](Report& r) { r.file = jsonf::dump(big, -1); })},
      {"not JSON", with([](Report& r) { r.file = "inbounds: []"; })},
      {"a JSON array", with([](Report& r) { r.file = "[]"; })},
      {"nested past the reader's bound", with([](Report& r) {
         // The brackets are balanced and the text is valid JSON: 100 arrays inside the outer
         // object make a depth of 101. Only a bound on the depth can refuse it.
         r.file = R"({"inbounds": [], "x": )" + std::string(100, '[') + std::string(100, ']') + "}";
       })},
      {"inbounds not a list", with([](Report& r) { r.file = R"({"inbounds": {}})"; })},
      {"a name not base64", with([](Report& r) { r.name = "203.0.113.9"; })},
  };
  for (const auto& c : cases) {
    // Whatever the cause, the caller gets the same message, which asks for a new connection check.
    // A partial snapshot is not handed out.
    auto snap = parseSelfHostedSnapshot(c.text);
    ASSERT_FALSE(snap) << c.what;
    EXPECT_EQ(snap.error().message(), kIncomplete) << c.what;
  }
}

// The record as data.json would hold it.
std::string recordText(const SelfHostedServer& s) {
  // An ordered_json keeps the fields in the order to_json writes them; a plain json object would
  // sort them by key and the golden files would no longer match.
  nlohmann::ordered_json j;
  to_json(j, s);
  return jsonf::dump(j, 2) + "\n";
}

// Builds a snapshot as if the parser had accepted it. The hash is taken over the two-space dump,
// the form an apply uploads too. The TLS fields stay at their defaults; a test that needs them
// sets them afterwards.
SelfHostedSnapshot activeSnapshot(const json& config) {
  SelfHostedSnapshot snap;
  snap.state = "active";
  snap.config = config;
  snap.hash = shHash(jsonf::dump(config, 2));
  return snap;
}

// Unwraps restore for tests that expect success. ASSERT cannot be used in a function that returns
// a value, so a failure is recorded with EXPECT and an empty record is returned, which lets the
// caller run on without reading a result that is not there.
SelfHostedServer restored(const SelfHostedSnapshot& snap, const SelfHostedServer& stored) {
  auto r = snap.restore(stored);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : SelfHostedServer{};
}

// Another router that knows the server by address and login only.
SelfHostedServer newcomer() {
  // There are no links, no keys and no TLS settings here, so whatever of these shows up in a
  // restored record came from the snapshot.
  SelfHostedServer s;
  s.id = 9;
  s.name = "同一台";
  s.host = "203.0.113.9";
  s.sshPort = 22;
  s.xrayPort = 443;
  s.status = "pending";
  return s;
}

TEST(SelfHostedRestore, GoldenRecords) {
  // The configuration is built from this very record, so restoring it onto the same record is a
  // round trip, and restoring it onto newcomer() shows how much the server's file carries by
  // itself.
  const SelfHostedServer every = testing::fixtureServerWithEveryProtocol();
  SelfHostedSnapshot own = activeSnapshot(*jsonf::parse(*buildSelfHostedXrayConfig(every)));
  own.tlsMode = "selfsigned";
  own.tlsName = "203.0.113.9";
  own.tlsFingerprint = testing::kFingerprint;

  // A record that knows some accounts in advance, with a name and keys of its own, to be matched
  // against a file this system did not write.
  SelfHostedServer knowsSome = newcomer();
  knowsSome.links = {fixtureLink(5, "vmess", 10086, "vm-1"), fixtureLink(6, "wireguard", 51820, "wg-1"),
                     fixtureLink(8, "http", 8080, "http-pass")};
  knowsSome.links[0].name = "我的 VMess";
  knowsSome.links[1].clientPublicKey = "puQoFn0jqoStD0i137DYfIsBxFkxq3Y+uNbnIfsZmkk=";
  knowsSome.links[1].clientPrivateKey = "MLGSGM2XZhSJMAh84FqyxxIcoOUyUgeOrzxu/U/XX6M=";
  knowsSome.links[2].username = "bob";
  // The counter lies behind the stored IDs 5, 6 and 8. An ID taken from it without looking at the
  // links could collide with one of them.
  knowsSome.nextLinkId = 0;
  const SelfHostedSnapshot foreign = activeSnapshot(*jsonf::parse(*readFile(fixture("foreign_config.json"))));

  const struct {
    const char* golden;
    SelfHostedSnapshot snap;
    SelfHostedServer stored;
  } cases[] = {
      {"restore_own.json", own, every},
      {"restore_by_another_router.json", own, newcomer()},
      {"restore_foreign.json", foreign, knowsSome},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    const SelfHostedServer r = restored(c.snap, c.stored);
    testing::expectGoldenFile(fixture(c.golden), recordText(r));
    // A second read of the same file finds the same links under the same
    // IDs, and hands out no new ones.
    EXPECT_EQ(restored(c.snap, r), r);
  }
}

// Follows one stored record through the states a server can report, to show which fields the
// snapshot replaces and which belong to the record alone. The stored values are deliberately not
// the defaults, since a reset to zero or empty could not be seen otherwise.
TEST(SelfHostedRestore, StatesAndTheRecordsFieldsOfTheirOwn) {
  SelfHostedServer stored = testing::fixtureServerWithEveryProtocol();
  stored.tlsMode = "existing";
  stored.tlsSource = "local";
  stored.tlsCertPem = "CERT";
  stored.tlsCertFileName = "fullchain.pem";
  stored.hostKeyFingerprint = "SHA256:pinned";
  stored.networkShares = {SelfHostedNetworkShare{.deviceId = "gone"}};
  stored.unsupportedInbounds = 3;
  stored.reservedPorts = {1, 2};

  // A missing configuration clears what described it: links, shares, counts, reserved ports and
  // REALITY keys. TLS settings and the pinned host key stay, because the report said nothing about
  // them.
  SelfHostedSnapshot missing;
  missing.state = "missing";
  missing.hash = "missing";
  SelfHostedServer r = restored(missing, stored);
  EXPECT_EQ(r.status, "pending");
  EXPECT_FALSE(r.remoteDetected);
  EXPECT_TRUE(r.links.empty());
  // An empty list and a null one are different states of links; after a read the record holds a
  // list, even with nothing in it.
  EXPECT_FALSE(r.links.isNull());
  EXPECT_TRUE(r.networkShares.empty());
  EXPECT_EQ(r.unsupportedInbounds, 0);
  EXPECT_TRUE(r.reservedPorts.empty());
  EXPECT_EQ(r.realityPrivateKey, "");
  EXPECT_EQ(r.shortId, "");
  EXPECT_EQ(r.xrayPort, 443);
  EXPECT_EQ(r.tlsCertPem, "CERT") << "no mode reported: the record's TLS settings stay";
  EXPECT_EQ(r.hostKeyFingerprint, "SHA256:pinned");

  const json config = *jsonf::parse(*buildSelfHostedXrayConfig(testing::fixtureServer()));
  // Only a running service makes the record ready. The other two states still count as detected,
  // because a configuration was found even though it is not being served.
  for (const auto& [state, status] :
       {std::pair{"active", "ready"}, {"inactive", "unverified"}, {"invalid", "unverified"}}) {
    SelfHostedSnapshot snap = activeSnapshot(config);
    snap.state = state;
    r = restored(snap, stored);
    EXPECT_EQ(r.status, status) << state;
    EXPECT_TRUE(r.remoteDetected);
  }
  // The record written by this system names a TLS mode: it replaces the
  // uploaded pair by the files the certificate script publishes.
  r = restored(activeSnapshot(config), stored);
  EXPECT_EQ(r.tlsMode, "selfsigned");
  EXPECT_EQ(r.tlsName, "203.0.113.9");
  EXPECT_EQ(r.tlsSource, "remote");
  EXPECT_EQ(r.tlsCertPem, "");
  EXPECT_EQ(r.tlsCertFile, "/usr/local/etc/xray/korb-tls/current/cert.pem");
  // The uploaded certificate's text is cleared when the mode changes, but the file name stored
  // with it is kept.
  EXPECT_EQ(r.tlsCertFileName, "fullchain.pem");
  EXPECT_EQ(r.realityPrivateKey, testing::kRealityPrivate);
  EXPECT_EQ(r.realityPublicKey, testing::kRealityPublic);
}

// Management data that is present must be an object with version 1 and a list of links, or the
// whole restore fails and no partly understood record comes out. An absent korb key is accepted,
// whereas a null one is refused: the check is on the key being there, not on its value being
// empty.
TEST(SelfHostedRestore, ManagementRecordsOfAnotherVersionStopIt) {
  const json base = *jsonf::parse(*buildSelfHostedXrayConfig(testing::fixtureServer()));
  const struct {
    const char* what;
    json korb;
  } cases[] = {
      {"version 2", {{"version", 2}}},
      {"links as text", {{"version", 1}, {"links", "many"}}},
      {"no version", json::object()},
      {"null", nullptr},
      {"a number", 1},
  };
  for (const auto& c : cases) {
    json config = base;
    config["korb"] = c.korb;
    auto r = activeSnapshot(config).restore(testing::fixtureServer());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), kVersion) << c.what;
  }
  json config = base;
  config.erase("korb");
  EXPECT_TRUE(activeSnapshot(config).restore(testing::fixtureServer())) << "no record at all is fine";
  config["korb"] = {{"version", 1.0}};
  EXPECT_TRUE(activeSnapshot(config).restore(testing::fixtureServer())) << "1.0 is version 1";
}

// However many accounts and management entries a server's file holds, a
// record takes the first ones up to the bound and counts the other accounts
// as unsupported.
TEST(SelfHostedRestore, TakesAtMostTheBoundOfAccounts) {
  // The file gets bound + 7 accounts with credentials and one without. Accounts 0 to bound - 1
  // become links, the seven after them are counted as unsupported, and the empty one adds one
  // more, which gives 8.
  const size_t bound = kSelfHostedMaxAccounts;
  json config = *jsonf::parse(*buildSelfHostedXrayConfig(testing::fixtureServer()));
  json clients = json::array(), entries = json::array();
  for (size_t i = 0; i < bound + 7; ++i) {
    const std::string id = "acct-" + std::to_string(i);
    clients.push_back({{"id", id}, {"email", "e-" + std::to_string(i)}});
    entries.push_back({{"uuid", id},
                       {"remoteId", id},
                       {"name", "named " + std::to_string(i)},
                       {"protocol", "vmess"},
                       {"port", 8443},
                       {"inboundTag", "many"}});
  }
  // A credential-less account past the bound is counted once, as before.
  clients.push_back(json::object());
  config["inbounds"].push_back(
      {{"tag", "many"}, {"port", 8443}, {"protocol", "vmess"}, {"settings", {{"clients", clients}}}});
  // Replaces the management links with one entry per account, more than the bound as well. The
  // name checked on the last link shows that entries are still matched at the far end of the
  // range.
  config["korb"]["links"] = entries;
  const SelfHostedServer r = restored(activeSnapshot(config), testing::fixtureServer());
  ASSERT_EQ(r.links.size(), bound);
  EXPECT_EQ(r.unsupportedInbounds, 7 + 1);
  EXPECT_EQ(r.links.back().uuid, "acct-" + std::to_string(bound - 1));
  EXPECT_EQ(r.links.back().name, "named " + std::to_string(bound - 1)) << "the management entries match";
  EXPECT_EQ(restored(activeSnapshot(config), r), r) << "a second read finds the same links";
}

// Anyone who writes the server's file (another router sharing it) may put
// thousands of accounts ahead of this router's own. The accounts of stored
// links stay links with their IDs and nodes wherever they are; the new ones
// fill what is left of the bound in file order, and copies of an own account
// are new ones.
TEST(SelfHostedRestore, TheRoutersOwnAccountsOutlastTheBound) {
  // Two places are held for the stored accounts, so the new ones get bound - 2, the last being
  // acct-(bound - 3). Of the bound + 5 new accounts 7 are left over, and the three copies of an
  // own account bring the unsupported count to 10.
  const size_t bound = kSelfHostedMaxAccounts;
  SelfHostedServer stored = testing::fixtureServer();
  stored.links = {fixtureLink(1, "vmess", 8443, "own-1"), fixtureLink(2, "vmess", 8444, "own-2")};
  stored.nextLinkId = 3;
  auto built = buildSelfHostedXrayConfig(stored);
  ASSERT_TRUE(built) << built.error().message();
  json config = *jsonf::parse(*built);
  // Kept from before the changes, to be put back at the end of the test.
  const json own = config;
  // This reference points into the inbounds array. The insert further down moves the elements of
  // that array, so the reference must not be used after it.
  json& ownClients = config["inbounds"][1]["settings"]["clients"];
  ASSERT_EQ(ownClients.size(), 1u) << config.dump();
  const json copy = ownClients[0];
  for (int i = 0; i < 3; ++i) ownClients.push_back(copy);
  json clients = json::array();
  for (size_t i = 0; i < bound + 5; ++i) clients.push_back({{"id", "acct-" + std::to_string(i)}});
  // Goes in at index 1, ahead of the inbounds of both stored links. Simply taking accounts in file
  // order would fill the bound before reaching them.
  config["inbounds"].insert(
      config["inbounds"].begin() + 1,
      json{{"tag", "many"}, {"port", 9443}, {"protocol", "vmess"}, {"settings", {{"clients", clients}}}});

  const SelfHostedServer r = restored(activeSnapshot(config), stored);
  ASSERT_EQ(r.links.size(), bound);
  EXPECT_EQ(r.links[bound - 3].uuid, "acct-" + std::to_string(bound - 3));
  // Links come out in file order, so the two stored ones sit last, at bound - 2 and bound - 1,
  // with their ID, node and name unchanged.
  for (size_t i = 0; i < 2; ++i) {
    const SelfHostedLink& l = r.links[bound - 2 + i];
    EXPECT_EQ(l.uuid, stored.links[i].uuid);
    EXPECT_EQ(l.id, stored.links[i].id);
    EXPECT_EQ(l.nodeId, stored.links[i].nodeId);
    EXPECT_EQ(l.name, stored.links[i].name);
  }
  EXPECT_EQ(r.unsupportedInbounds, 7 + 3) << "the last new accounts and the copies";
  EXPECT_EQ(restored(activeSnapshot(config), r), r) << "a second read finds the same links";

  // The file put back: the own links are still the same links.
  const SelfHostedServer back = restored(activeSnapshot(own), r);
  // The record now holds a full bound of links, yet the accounts gone from the file are dropped,
  // and the two that remain are recognised by their old IDs and nodes.
  ASSERT_EQ(back.links.size(), 2u);
  EXPECT_EQ(back.links[0].id, 1);
  EXPECT_EQ(back.links[0].nodeId, 101);
  EXPECT_EQ(back.links[1].id, 2);
}

TEST(SelfHostedRestore, NamesFromAnotherRouterWinAndIDsStayLocal) {
  // The counter is 2 while IDs 4 and 7 are in use. The new account therefore gets 7 + 1 = 8, and
  // the counter moves on to 9.
  SelfHostedServer stored = testing::fixtureServer();
  stored.links = {fixtureLink(4, "vless", 0, "u-1"), fixtureLink(7, "trojan", 2443, "t-1")};
  stored.links[0].name = "old name";
  stored.nextLinkId = 2;
  json config = *jsonf::parse(*buildSelfHostedXrayConfig(stored));
  // The management entries belong to the server's file and are shared between routers, so their
  // name, enabled flag and egress device replace the stored ones. The enabled flag is stored the
  // other way round, as disabled.
  config["korb"]["links"][0]["name"] = "renamed elsewhere";
  config["korb"]["links"][1]["enabled"] = false;
  config["korb"]["links"][1]["egressDeviceId"] = "dev-2";
  // Appended to the first inbound, so file order places it between the two stored links: it
  // becomes links[1], and the Trojan link moves to links[2].
  config["inbounds"][0]["settings"]["clients"].push_back({{"id", "u-new"}, {"flow", "xtls-rprx-vision"}});
  const SelfHostedServer r = restored(activeSnapshot(config), stored);
  ASSERT_EQ(r.links.size(), 3u);
  EXPECT_EQ(r.links[0].name, "renamed elsewhere");
  EXPECT_EQ(r.links[0].id, 4);
  EXPECT_EQ(r.links[0].nodeId, 104);
  EXPECT_EQ(r.links[1].uuid, "u-new");
  EXPECT_EQ(r.links[1].id, 8) << "above every stored ID";
  EXPECT_EQ(r.links[2].id, 7);
  EXPECT_TRUE(r.links[2].disabled);
  EXPECT_EQ(r.links[2].egressDeviceId, "dev-2");
  EXPECT_EQ(r.nextLinkId, 9);
}

// The inbound whose keys the record takes is the one an account delete
// must keep: both agree on which that is.
TEST(SelfHostedRestore, TheKeyInboundIsTheOneKeysComeFrom) {
  // selfHostedKeyInbound returns an index into inbounds, or -1 when no inbound has a usable key.
  // If it chose another inbound than restore does, deleting an account could remove the keys the
  // record depends on.
  const json foreign = *jsonf::parse(*readFile(fixture("foreign_config.json")));
  EXPECT_EQ(selfHostedKeyInbound(foreign), 2) << "the first VLESS-REALITY inbound with a key, even on ws";
  SelfHostedServer s = testing::fixtureServer();
  json own = *jsonf::parse(*buildSelfHostedXrayConfig(s));
  EXPECT_EQ(selfHostedKeyInbound(own), 0);
  // Emptied of its accounts, it still gives the record its keys.
  own["inbounds"][0]["settings"]["clients"] = json::array();
  EXPECT_EQ(restored(activeSnapshot(own), s).realityPrivateKey, testing::kRealityPrivate);
  // An empty key counts as none. The record's key then becomes empty too, and the one in the
  // stored record is not used in its place.
  own["inbounds"][0]["streamSettings"]["realitySettings"]["privateKey"] = "";
  EXPECT_EQ(selfHostedKeyInbound(own), -1);
  EXPECT_EQ(restored(activeSnapshot(own), s).realityPrivateKey, "");
  EXPECT_EQ(selfHostedKeyInbound(json::object()), -1);
}

// An apply with a version of the wrong form never reaches the server.
TEST(SelfHostedApply, RefusesAMalformedVersionBeforeSendingAnything) {
  // Counts the commands and would report success for each, so a version that slipped through shows
  // up both as a missing error and as a call.
  struct NoServer : RemoteRunner {
    int calls = 0;
    Result<RemoteResult> run(const RemoteCommand&) override {
      ++calls;
      return RemoteResult{};
    }
  } runner;
  // The last value is exactly 64 characters long, 7 of shell text and 57 letters, so a check of
  // the length alone would let it through. The capital MISSING shows that the word is matched
  // exactly.
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'g'), std::string(""),
                                 std::string("MISSING"), std::string("'$(id)'") + std::string(57, 'a')}) {
    auto st = applySelfHostedSnapshot(runner, json::object(), bad, false);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message(), "无效的远端配置版本") << bad;
  }
  EXPECT_EQ(runner.calls, 0);
  EXPECT_TRUE(validSelfHostedConfigVersion("missing"));
  // Hex digits in capitals are accepted here, unlike in a report, where the hash must be in lower
  // case.
  EXPECT_TRUE(validSelfHostedConfigVersion(std::string(64, 'A')));
}

// Only the script's own statuses say the live file is the old one. A
// signal's status may come after the move, and a lost session or a
// time-out says nothing: those leave the outcome to be read again, with
// what was uploaded.
TEST(SelfHostedApply, TrustsOnlyTheScriptsOwnStatusesForAKeptFile) {
  // Ends each command in a chosen way: with a result holding a status, signal or time-out, or,
  // when broke is set, with an error and no result at all.
  struct Ends : RemoteRunner {
    RemoteResult result;
    bool broke = false;
    Result<RemoteResult> run(const RemoteCommand&) override {
      if (broke) return fail("Socket error: disconnected");
      return result;
    }
  };
  constexpr const char* kChanged = "服务器配置已被其他设备修改，请检测连接后重试";
  // Statuses of 128 and above are how a shell reports a signal: 128 + 1 for HUP, + 2 for INT, + 13
  // for PIPE and + 15 for TERM. They look like ordinary exit codes, so treating each nonzero
  // status as a refusal would wrongly claim that the old file is still live. Status 31 is the
  // script's own, but after a failed roll-back the live file is uncertain as well.
  const struct {
    const char* what;
    int status;
    const char* signal;
    bool timedOut;
    bool broke;
    const char* error;
  } cases[] = {
      {"Xray's test refused it", 23, "", false, false, kSelfHostedApplyFailed},
      {"the lock wait ended", 1, "", false, false, kSelfHostedApplyFailed},
      {"rolled back", 30, "", false, false, kSelfHostedApplyFailed},
      {"too large", 32, "", false, false, kSelfHostedApplyFailed},
      {"changed meanwhile", 33, "", false, false, kChanged},
      {"roll-back failed", 31, "", false, false, kSelfHostedApplyUnknown},
      {"HUP", 129, "", false, false, kSelfHostedApplyUnknown},
      {"INT", 130, "", false, false, kSelfHostedApplyUnknown},
      {"PIPE", 141, "", false, false, kSelfHostedApplyUnknown},
      {"TERM", 143, "", false, false, kSelfHostedApplyUnknown},
      {"killed", -1, "KILL", false, false, kSelfHostedApplyUnknown},
      {"timed out", -1, "", true, false, kSelfHostedApplyUnknown},
      {"session lost", -1, "", false, true, kSelfHostedApplyUnknown},
  };
  const json config = {{"inbounds", json::array()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The flag must not change how an ending is judged; it is only passed on in the details of an
    // unknown outcome.
    for (bool metadataOnly : {false, true}) {
      Ends runner;
      runner.result.exitStatus = c.status;
      runner.result.exitSignal = c.signal;
      runner.result.timedOut = c.timedOut;
      runner.broke = c.broke;
      // "missing" is a well-formed version, so the call gets past the check on its form and
      // reaches the runner.
      auto st = applySelfHostedSnapshot(runner, config, "missing", metadataOnly);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      const SelfHostedApplyCutOff* cut = st.error().find<SelfHostedApplyCutOff>();
      // The details are attached exactly when the outcome is unknown. A caller can therefore
      // decide by their presence whether to read the server again, without comparing message
      // texts.
      EXPECT_EQ(cut != nullptr, std::string_view(c.error) == kSelfHostedApplyUnknown);
      if (cut) {
        // The hash is over the two-space dump, the bytes that were uploaded. Comparing it with the
        // hash in a later report tells whether the new file went live.
        EXPECT_EQ(cut->uploadedHash, shHash(jsonf::dump(config, 2)));
        EXPECT_EQ(cut->metadataOnly, metadataOnly);
      }
    }
  }
}

}  // namespace
}  // namespace korb
