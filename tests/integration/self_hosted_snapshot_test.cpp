// The remote snapshot protocol against a real OpenSSH server whose
// /usr/local holds a stand-in Xray and systemctl: reads in every state, the
// compare-and-swap between two routers (two processes), the failures that
// leave or put back the previous file, the size cap, the one-time backup,
// metadata-only applies, and the lock that bounds a read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>

#include "base/files.h"
#include "base/json_fields.h"
#include "base/json_text.h"
#include "base/sha256.h"
#include "integration/server_standins.h"
#include "integration/sshd_server.h"
#include "self_hosted/fixture_servers.h"
#include "self_hosted/self_hosted_remote.h"
#include "self_hosted/self_hosted_scripts.h"
#include "self_hosted/self_hosted_xray_config.h"
#include "self_hosted/ssh_transport.h"
#include "support/forked.h"
#include "support/test_ca.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::TestSshd;

using testing::kServerXrayConfig;
constexpr const char* kChanged = "服务器配置已被其他设备修改，请检测连接后重试";
constexpr const char* kApplyFailed = "远端配置应用失败，请检测连接后重试；原配置已保留或恢复";
constexpr const char* kReadFailed = "远端配置读取失败，请检查 SSH 权限和 Xray 状态";

// The fixture server as this test's sshd serves it.
SelfHostedServer serverOn(const TestSshd& sshd) {
  SelfHostedServer s = testing::fixtureServerWithEveryProtocol();
  s.host = "127.0.0.1";
  s.sshPort = sshd.port();
  s.sshUser = TestSshd::kUser;
  s.sshPassword = TestSshd::kPassword;
  return s;
}

// The error text of an apply; "" when it succeeded.
std::string applyError(RemoteRunner& client, const json& config, const std::string& version, bool metadataOnly) {
  auto st = applySelfHostedSnapshot(client, config, version, metadataOnly);
  return st ? std::string() : st.error().message();
}

std::string hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hexDigest();
}

// A configuration with one more account than the fixture writes, so two
// routers' edits differ.
json editedConfig(const SelfHostedServer& s, const std::string& uuid) {
  json c = *jsonf::parse(*buildSelfHostedXrayConfig(s));
  c["inbounds"][0]["settings"]["clients"].push_back({{"id", uuid}, {"flow", "xtls-rprx-vision"}});
  return c;
}

class Snapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sshd_.error().empty()) GTEST_SKIP() << sshd_.error();
    testing::installServerStandIns(sshd_);
    record_ = serverOn(sshd_);
    client_ = connect();
    ASSERT_TRUE(client_);
  }

  std::unique_ptr<RemoteRunner> connect() {
    auto d = dialSelfHostedSSH(record_);
    EXPECT_TRUE(d.client) << (d.error ? d.error->message() : "");
    return std::move(d.client);
  }
  std::string onServer(const std::string& path) const { return sshd_.serverPath(path); }
  std::string file() const { return readFile(onServer(kServerXrayConfig)).value_or("<none>"); }
  void putFile(const std::string& text) {
    ASSERT_TRUE(makeDirs(onServer("/usr/local/etc/xray")));
    ASSERT_TRUE(writeFile(onServer(kServerXrayConfig), text, 0600));
  }
  Result<SelfHostedSnapshot> read() {
    SelfHostedServer r = record_;
    auto snap = readSelfHostedSnapshot(*client_, r);
    if (snap) record_ = r;
    return snap;
  }
  // The apply script itself, for its exit status and its words.
  SelfHostedCommandOutput runApply(const std::string& input, const std::string& expected, bool metadataOnly = false) {
    RemoteCommand cmd;
    cmd.script = selfHostedScript(SelfHostedScript::SnapshotApply);
    cmd.args = {expected, metadataOnly ? "1" : "0"};
    cmd.input = input;
    cmd.timeout = 60s;
    return runSelfHostedSSHCommandInput(*client_, cmd);
  }
  static int exitStatus(const SelfHostedCommandOutput& r) {
    if (!r.error) return 0;
    auto* s = r.error->find<SelfHostedExitStatus>();
    return s ? s->status : -1;
  }
  std::string calls() const { return testing::standInCalls(sshd_); }

  TestSshd sshd_{{.serverTree = true}};
  SelfHostedServer record_;
  std::unique_ptr<RemoteRunner> client_;
};

TEST_F(Snapshot, ReadsEachStateWithTheFileItsHashAndTheCertificate) {
  auto snap = read();
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->state, "missing");
  EXPECT_EQ(snap->hash, "missing");
  EXPECT_TRUE(snap->config.is_null());
  EXPECT_EQ(record_.status, "pending");
  EXPECT_TRUE(record_.links.empty());
  EXPECT_EQ(calls(), "") << "no lock, no test, no service query without a file";

  const std::string text = *buildSelfHostedXrayConfig(serverOn(sshd_));
  putFile(text);
  snap = read();
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->state, "inactive");
  EXPECT_EQ(snap->hash, hex(text));
  EXPECT_EQ(snap->config, *jsonf::parse(text));
  EXPECT_EQ(snap->tlsMode, "");
  EXPECT_EQ(snap->tlsFingerprint, "");
  EXPECT_EQ(snap->tlsName, "");
  EXPECT_EQ(record_.status, "unverified");
  EXPECT_EQ(record_.links.size(), 12u);

  testing::setStandInFlag(sshd_, "xray-active", true);
  snap = read();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->state, "active");
  EXPECT_EQ(record_.status, "ready");
  testing::setStandInFlag(sshd_, "fail-test", true);
  snap = read();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->state, "invalid") << "whatever the service does";
  testing::setStandInFlag(sshd_, "fail-test", false);

  // The certificate the certificate script published.
  const std::string tls = onServer("/usr/local/etc/xray/korb-tls");
  ASSERT_TRUE(makeDirs(tls + "/current"));
  ASSERT_TRUE(copyFile(testing::testCA().certFile(), tls + "/current/cert.pem", 0640));
  ASSERT_TRUE(writeFile(tls + "/mode", "selfsigned\n", 0644));
  snap = read();
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->tlsMode, "selfsigned");
  EXPECT_EQ(snap->tlsName, "127.0.0.1") << "the first of IP:127.0.0.1, DNS:localhost";
  auto der = testing::runForTest({"openssl", "x509", "-in", testing::testCA().certFile(), "-outform", "DER"});
  EXPECT_EQ(snap->tlsFingerprint, hex(der));
  EXPECT_EQ(record_.tlsMode, "selfsigned");
  EXPECT_EQ(record_.tlsFingerprint, snap->tlsFingerprint);
  ASSERT_TRUE(writeFile(tls + "/mode", "manual\n", 0644));
  snap = read();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->tlsMode, "") << "only the modes the certificate script writes";
}

TEST_F(Snapshot, ReadsKeepLinkIDsAndNumberNewAccounts) {
  SelfHostedServer s = serverOn(sshd_);
  putFile(*buildSelfHostedXrayConfig(s));
  auto first = read();
  ASSERT_TRUE(first);
  const auto links = record_.links;
  ASSERT_EQ(links.size(), 12u);
  std::map<std::string, int32_t> ids;
  for (const auto& l : s.links) ids[l.uuid] = l.id;
  for (const auto& l : links) EXPECT_EQ(l.id, ids[l.uuid]) << l.uuid;

  auto again = read();
  ASSERT_TRUE(again);
  EXPECT_EQ(record_.links, links) << "a second read changes nothing";

  // Another router adds an account: it gets the next ID, the others keep
  // theirs.
  ASSERT_EQ(applyError(*client_, editedConfig(s, "c0ffee00-0000-4000-8000-000000000001"), first->hash, true), "");
  ASSERT_TRUE(read());
  ASSERT_EQ(record_.links.size(), 13u);
  // The main inbound's accounts come first: two links, then the new one.
  const SelfHostedLink& added = record_.links[2];
  EXPECT_EQ(added.uuid, "c0ffee00-0000-4000-8000-000000000001");
  EXPECT_EQ(added.id, 13);
  EXPECT_EQ(added.name, "VLESS Vision + Reality · 443 · 3");
  EXPECT_EQ(record_.nextLinkId, 14);
  for (const auto& l : record_.links) {
    if (l.uuid != added.uuid) {
      EXPECT_EQ(l.id, ids[l.uuid]) << l.uuid;
    }
  }
}

TEST_F(Snapshot, OfTwoRoutersApplyingOneVersionExactlyOneWins) {
  const SelfHostedServer s = serverOn(sshd_);
  putFile(*buildSelfHostedXrayConfig(s));
  auto snap = read();
  ASSERT_TRUE(snap);
  const json edits[] = {editedConfig(s, "a0000000-0000-4000-8000-000000000001"),
                        editedConfig(s, "b0000000-0000-4000-8000-000000000002")};
  // Each router is a process of its own with its own connection.
  Result<std::string> results[2] = {fail("not run"), fail("not run")};
  {
    std::jthread routers[2];
    for (int i = 0; i < 2; ++i) {
      routers[i] = std::jthread([&, i] {
        results[i] = testing::runForked(nullptr, [&] {
          auto d = dialSelfHostedSSH(s);
          if (!d.client) return std::string("dial: ") + d.error->message();
          auto st = applySelfHostedSnapshot(*d.client, edits[i], snap->hash, false);
          return st ? std::string("ok") : st.error().message();
        });
      });
    }
  }
  ASSERT_TRUE(results[0]) << results[0].error().message();
  ASSERT_TRUE(results[1]) << results[1].error().message();
  const int winner = *results[0] == "ok" ? 0 : 1;
  EXPECT_EQ(*results[winner], "ok");
  EXPECT_EQ(*results[1 - winner], kChanged);
  EXPECT_EQ(file(), jsonf::dump(edits[winner], 2));
  EXPECT_EQ(readFile(onServer("/usr/local/standin/running.json")).value_or(""), file());

  // The loser's version is gone for good; a fresh read gives the one to use.
  EXPECT_EQ(applyError(*client_, edits[1 - winner], snap->hash, false), kChanged);
  auto fresh = read();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(applyError(*client_, edits[1 - winner], fresh->hash, false), "");
  EXPECT_EQ(file(), jsonf::dump(edits[1 - winner], 2));
}

TEST_F(Snapshot, AFailedApplyLeavesOrPutsBackThePreviousFile) {
  const SelfHostedServer s = serverOn(sshd_);
  // The first write needs the server to have no file still.
  const json first = *jsonf::parse(*buildSelfHostedXrayConfig(s));
  ASSERT_EQ(applyError(*client_, first, "missing", false), "");
  const std::string before = file();
  EXPECT_EQ(before, jsonf::dump(first, 2));
  EXPECT_EQ(applyError(*client_, first, "missing", false), kChanged);
  const std::string version = hex(before);

  // Xray's test refuses it: the live file and the service are untouched.
  const std::string calledBefore = calls();
  auto r = runApply(R"({"inbounds": "not a list"})", version);
  EXPECT_EQ(exitStatus(r), 23) << r.output;
  EXPECT_NE(r.output.find("Failed to start: invalid configuration"), std::string::npos) << r.output;
  EXPECT_EQ(applyError(*client_, json{{"inbounds", 1}}, version, false), kApplyFailed);
  EXPECT_EQ(file(), before);
  EXPECT_EQ(calls().substr(calledBefore.size()).find("systemctl [restart]"), std::string::npos);

  // Xray does not start with it: the old file is back and runs again.
  json refused = first;
  refused["refuseStart"] = true;
  r = runApply(jsonf::dump(refused, 2), version);
  EXPECT_EQ(exitStatus(r), 30);
  EXPECT_NE(r.output.find("Xray failed to start; previous configuration restored"), std::string::npos) << r.output;
  EXPECT_EQ(file(), before);
  EXPECT_EQ(readFile(onServer("/usr/local/standin/running.json")).value_or(""), before);
  EXPECT_TRUE(fileExists(onServer("/usr/local/standin/xray-active")));
  EXPECT_EQ(applyError(*client_, refused, version, false), kApplyFailed);
  EXPECT_EQ(file(), before);

  // Xray starts with neither file: the old one is back, and the script and
  // the router say that Xray is not running it.
  testing::setStandInFlag(sshd_, "fail-restart", true);
  r = runApply(jsonf::dump(first, 2) + " ", version);
  EXPECT_EQ(exitStatus(r), 34) << r.output;
  EXPECT_NE(r.output.find("previous configuration restored, but Xray is not running"), std::string::npos) << r.output;
  EXPECT_EQ(file(), before);
  EXPECT_FALSE(fileExists(onServer("/usr/local/standin/xray-active")));
  EXPECT_EQ(applyError(*client_, refused, version, false), kSelfHostedApplyEngineStopped);
  EXPECT_EQ(file(), before);
  testing::setStandInFlag(sshd_, "fail-restart", false);
  ASSERT_FALSE(
      runSelfHostedSSHCommand(*client_, RemoteCommand{.script = "systemctl restart xray", .timeout = 20s}).error);

  // With no previous file the refused one is removed.
  ASSERT_EQ(::unlink(onServer(kServerXrayConfig).c_str()), 0);
  r = runApply(jsonf::dump(refused, 2), "missing");
  EXPECT_EQ(exitStatus(r), 30);
  EXPECT_FALSE(fileExists(onServer(kServerXrayConfig)));

  // Nothing of an apply stays beside the file.
  for (const auto& e : std::filesystem::directory_iterator(onServer("/usr/local/etc/xray"))) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".korb-")) << e.path();
  }
}

// The session drops once the new file is in place: the script still
// restarts Xray with it and leaves no temporary file (the backup holds the
// server's private key) under a shell that runs no EXIT trap on a signal.
// The router cannot tell from the broken session which file is in place;
// a read on a new connection tells it.
TEST_F(Snapshot, ASessionCutAfterTheMoveIsSettledByReadingTheFileAgain) {
  const std::string original = *buildSelfHostedXrayConfig(serverOn(sshd_));
  putFile(original);
  // What an apply killed outright left behind goes with the next apply.
  ASSERT_TRUE(writeFile(onServer("/usr/local/etc/xray/.korb-backup-Ab12Cd"), "stale", 0600));
  json next = *jsonf::parse(original);
  next["korb"]["links"][0]["name"] = "改名";
  const std::string sent = jsonf::dump(next, 2);

  testing::setStandInFlag(sshd_, "cut-session", true);
  auto st = applySelfHostedSnapshot(*client_, next, hex(original), false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kSelfHostedApplyUnknown) << "nothing was checked yet";
  const SelfHostedApplyCutOff* cut = st.error().find<SelfHostedApplyCutOff>();
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->uploadedHash, hex(sent));

  auto again = connect();
  ASSERT_TRUE(again);
  EXPECT_TRUE(settleSelfHostedApply(*again, *cut, hex(original))) << "the read waits for the apply to end";
  EXPECT_EQ(file(), sent);
  EXPECT_EQ(readFile(onServer("/usr/local/standin/running.json")).value_or(""), sent) << "restarted with it";
  for (const auto& e : std::filesystem::directory_iterator(onServer("/usr/local/etc/xray"))) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".korb-")) << e.path();
  }

  // The file the apply was made against still there is a failure the
  // router may report as such; any other file is an unknown outcome.
  const struct {
    std::string uploaded;
    std::string expected;
    const char* error;
  } outcomes[] = {
      {hex("other"), hex(sent), kApplyFailed},
      {hex("other"), hex(original), kSelfHostedApplyUnknown},
  };
  for (const auto& o : outcomes) {
    auto settled = settleSelfHostedApply(*again, SelfHostedApplyCutOff{o.uploaded}, o.expected);
    ASSERT_FALSE(settled);
    EXPECT_EQ(settled.error().message(), o.error);
  }
}

// A signal that reaches the script while it moves the new file in place
// (here: sent by the mv stand-in before the move returns) no longer stops
// it: Xray is restarted on the new file and the script says so.
TEST_F(Snapshot, ASignalAtTheMoveDoesNotStopTheScript) {
  sshd_.installTool("mv", testing::kMoveStandIn);
  std::string version = hex(*buildSelfHostedXrayConfig(serverOn(sshd_)));
  putFile(*buildSelfHostedXrayConfig(serverOn(sshd_)));
  for (const char* signal : {"TERM", "INT", "HUP", "PIPE"}) {
    SCOPED_TRACE(signal);
    json next = *jsonf::parse(file());
    next["korb"]["links"][0]["name"] = signal;
    const std::string sent = jsonf::dump(next, 2);
    ASSERT_TRUE(writeFile(onServer("/usr/local/standin/after-move"), signal, 0644));
    auto r = runApply(sent, version);
    EXPECT_FALSE(fileExists(onServer("/usr/local/standin/after-move"))) << "the file was not moved";
    EXPECT_EQ(exitStatus(r), 0) << r.output;
    EXPECT_NE(r.output.find("active"), std::string::npos) << r.output;
    EXPECT_EQ(file(), sent);
    EXPECT_EQ(readFile(onServer("/usr/local/standin/running.json")).value_or(""), sent);
    version = hex(sent);
  }
  for (const auto& e : std::filesystem::directory_iterator(onServer("/usr/local/etc/xray"))) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".korb-")) << e.path();
  }
}

TEST_F(Snapshot, TheBackupIsMadeOnceAndMetadataOnlyDoesNotRestart) {
  const std::string original = *buildSelfHostedXrayConfig(serverOn(sshd_));
  putFile(original);
  json next = *jsonf::parse(original);
  next["korb"]["links"][0]["name"] = "改名";
  std::string version = hex(original);

  auto r = runApply(jsonf::dump(next, 2), version, true);
  EXPECT_EQ(exitStatus(r), 0) << r.output;
  EXPECT_NE(r.output.find("metadata-updated"), std::string::npos) << r.output;
  EXPECT_EQ(file(), jsonf::dump(next, 2));
  EXPECT_EQ(calls().find("restart"), std::string::npos) << calls();
  EXPECT_EQ(readFile(onServer("/usr/local/etc/xray/config.json.tandu-backup")).value_or(""), original);
  struct stat st {};
  ASSERT_EQ(::stat(onServer(kServerXrayConfig).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  version = hex(file());
  next["korb"]["links"][0]["name"] = "again";
  ASSERT_EQ(applyError(*client_, next, version, false), "");
  EXPECT_NE(calls().find("systemctl [restart] [xray]"), std::string::npos) << calls();
  EXPECT_NE(calls().find("systemctl [enable] [xray]"), std::string::npos) << calls();
  EXPECT_EQ(readFile(onServer("/usr/local/etc/xray/config.json.tandu-backup")).value_or(""), original)
      << "the first file this system replaced, never a later one";
}

TEST_F(Snapshot, FilesOverTheSizeCapAreRefused) {
  // Exactly the cap is read; one byte more is not.
  json big = {{"inbounds", json::array()}, {"pad", ""}};
  const size_t frame = jsonf::dump(big, -1).size();
  big["pad"] = std::string(kSelfHostedConfigMaxBytes - frame, 'x');
  const std::string atCap = jsonf::dump(big, -1);
  ASSERT_EQ(atCap.size(), kSelfHostedConfigMaxBytes);
  putFile(atCap);
  auto snap = read();
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->hash, hex(atCap));
  putFile(atCap + "\n");
  snap = read();
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().message(), kReadFailed);

  // An apply of more than a read takes never reaches the server, and the
  // script refuses it too.
  putFile(atCap);
  big["pad"] = std::string(kSelfHostedConfigMaxBytes, 'x');
  const std::string calledBefore = calls();
  EXPECT_EQ(applyError(*client_, big, hex(atCap), false), kApplyFailed);
  auto r = runApply(jsonf::dump(big, 2), hex(atCap));
  EXPECT_EQ(exitStatus(r), 32);
  EXPECT_EQ(file(), atCap);
  EXPECT_EQ(calls(), calledBefore) << "nothing was tested or restarted";
}

TEST_F(Snapshot, AHeldLockEndsTheReadAtItsBound) {
  putFile(*buildSelfHostedXrayConfig(serverOn(sshd_)));
  ASSERT_TRUE(read());
  // Another apply holds the lock (here: this process, on the same file).
  int fd = ::open(onServer("/usr/local/etc/xray/.korb.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const auto start = std::chrono::steady_clock::now();
  auto snap = read();
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().message(), kReadFailed);
  EXPECT_GE(took, 30s);
  // Ends at its bound; the margin is for a loaded machine.
  EXPECT_LT(took, 60s);
  EXPECT_TRUE(read()) << "the lock is free again";
}

}  // namespace
}  // namespace korb
