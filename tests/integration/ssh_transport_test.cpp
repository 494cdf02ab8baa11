// The SSH transport of self-hosted servers against a real OpenSSH server on
// loopback: the logins a record can ask for, the host-key pin, the dial's
// time-out, and commands with their output caps, exit codes, arguments,
// uploads, time-out and shut-down.
#include "self_hosted/ssh_transport.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "integration/sshd_server.h"
#include "self_hosted/ssh_client.h"
#include "self_hosted/ssh_output.h"
#include "support/netns.h"
#include "support/silent_listener.h"
#include "support/wait_until.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using testing::TestSshd;

#define REQUIRE_SSHD(server) \
  if (!(server).error().empty()) GTEST_SKIP() << (server).error()

SelfHostedServer passwordRecord(const TestSshd& sshd, std::string password = TestSshd::kPassword) {
  SelfHostedServer s = testing::loginRecord(sshd);
  s.id = 1;
  s.sshPassword = std::move(password);
  return s;
}

SelfHostedServer keyRecord(const TestSshd& sshd, std::string key, std::string passphrase) {
  SelfHostedServer s = passwordRecord(sshd, "");
  s.sshAuthMethod = "private_key";
  s.sshPrivateKey = std::move(key);
  s.sshKeyPassphrase = std::move(passphrase);
  return s;
}

RemoteCommand script(std::string text, std::vector<std::string> args = {}, std::chrono::milliseconds limit = 20s) {
  RemoteCommand c;
  c.script = std::move(text);
  c.args = std::move(args);
  c.timeout = limit;
  return c;
}

std::string errorText(const SelfHostedSSHDial& d) { return d.error ? d.error->message() : ""; }

// The dial succeeds and a command runs as the test account.
void expectLogin(const SelfHostedServer& record, const std::string& name) {
  auto d = dialSelfHostedSSH(record);
  ASSERT_TRUE(d.client) << name << ": " << errorText(d);
  EXPECT_TRUE(d.fingerprint.starts_with("SHA256:")) << name;
  auto r = runSelfHostedSSHCommand(*d.client, script("id -un"));
  EXPECT_FALSE(r.error) << name << ": " << r.error->message();
  EXPECT_EQ(r.output, "root\n") << name;
}

bool processAlive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  // A child that sshd has not reaped yet is gone all the same.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// The pids a remote script wrote into a file, one a line.
std::vector<pid_t> pidsIn(const std::string& path) {
  std::vector<pid_t> out;
  auto text = readFile(path);
  if (!text) return out;
  for (auto line : splitOn(*text, '\n')) {
    if (auto v = parseDecimalInt(trimASCIISpace(line))) out.push_back(static_cast<pid_t>(*v));
  }
  return out;
}

// Waits a few seconds for the pids to be gone; the ones still running.
std::vector<pid_t> survivors(const std::vector<pid_t>& pids) {
  std::vector<pid_t> alive;
  testing::waitUntil(
      [&] {
        alive.clear();
        for (pid_t p : pids) {
          if (processAlive(p)) alive.push_back(p);
        }
        return alive.empty();
      },
      5s);
  return alive;
}

// A script that notes its own pid and its child's, then sleeps.
constexpr const char* kLongRunner = "echo $$ > \"$1\"; sleep 60 & echo $! >> \"$1\"; wait";

TEST(SSHTransport, LogsInByPasswordKeyboardInteractiveOrKey) {
  TestSshd passwordOnly;
  REQUIRE_SSHD(passwordOnly);
  expectLogin(passwordRecord(passwordOnly), "password");
  auto wrong = dialSelfHostedSSH(passwordRecord(passwordOnly, "wrong"));
  EXPECT_FALSE(wrong.client);
  EXPECT_EQ(errorText(wrong),
            "ssh: handshake failed: ssh: unable to authenticate, attempted methods [none password], no supported "
            "methods remain");
  EXPECT_EQ(wrong.fingerprint, passwordOnly.hostKeyFingerprint()) << "seen before the login failed";

  TestSshd pamOnly({.usePam = true, .passwordAuthentication = false, .keyboardInteractive = true});
  REQUIRE_SSHD(pamOnly);
  expectLogin(passwordRecord(pamOnly), "keyboard-interactive only");

  testing::TempDir keys;
  const std::string ed25519 = testing::makeSshKey(keys, "ed", "ed25519", "");
  const std::string locked = testing::makeSshKey(keys, "locked", "ed25519", "key phrase");
  for (const char* pub : {"ed.pub", "locked.pub"}) passwordOnly.authorize(*readFile(keys.file(pub)));
  expectLogin(keyRecord(passwordOnly, ed25519, ""), "ed25519");
  expectLogin(keyRecord(passwordOnly, locked, "key phrase"), "encrypted key with its passphrase");
  auto noPhrase = dialSelfHostedSSH(keyRecord(passwordOnly, locked, ""));
  EXPECT_EQ(errorText(noPhrase), "该 SSH 私钥已加密，请填写私钥密码");
  EXPECT_EQ(noPhrase.fingerprint, "") << "no connection was made";
  auto stranger = dialSelfHostedSSH(keyRecord(passwordOnly, testing::makeSshKey(keys, "other", "ed25519", ""), ""));
  EXPECT_EQ(errorText(stranger),
            "ssh: handshake failed: ssh: unable to authenticate, attempted methods [none publickey], no supported "
            "methods remain");
}

TEST(SSHTransport, AOneTimeCodePromptNeverGetsThePassword) {
  TestSshd otp({.usePam = true,
                .passwordAuthentication = false,
                .keyboardInteractive = true,
                .pamAuth = std::string("auth required ") + TANDU_PAM_CODE_MODULE});
  REQUIRE_SSHD(otp);
  // The module takes "123456": a password that happens to be the code would
  // get in if the client answered every prompt with it.
  auto d = dialSelfHostedSSH(passwordRecord(otp, "123456"));
  EXPECT_FALSE(d.client);
  EXPECT_EQ(errorText(d),
            "ssh: handshake failed: SSH 服务器要求输入密码以外的验证信息（Verification code:），无法自动登录，"
            "请关闭二次验证或改用私钥登录");
}

TEST(SSHTransport, PinsTheHostKeyAndNamesBothKeysWhenItChanges) {
  TestSshd sshd;
  REQUIRE_SSHD(sshd);
  const std::string first = sshd.hostKeyFingerprint();
  ASSERT_TRUE(first.starts_with("SHA256:")) << first;
  SelfHostedServer record = passwordRecord(sshd);
  auto d = dialSelfHostedSSH(record);
  ASSERT_TRUE(d.client) << errorText(d);
  EXPECT_EQ(d.fingerprint, first) << "as ssh-keygen -l -E sha256 prints it";
  d.client.reset();

  record.hostKeyFingerprint = first;
  d = dialSelfHostedSSH(record);
  EXPECT_TRUE(d.client) << "the pinned key: " << errorText(d);
  d.client.reset();

  sshd.replaceHostKey();
  ASSERT_EQ(sshd.error(), "");
  const std::string second = sshd.hostKeyFingerprint();
  ASSERT_NE(second, first);
  d = dialSelfHostedSSH(record);
  EXPECT_FALSE(d.client);
  EXPECT_EQ(d.fingerprint, second);
  EXPECT_EQ(errorText(d), "ssh: handshake failed: SSH 主机密钥已变化，期望 " + first + "，实际 " + second);
}

TEST(SSHTransport, DialsEndWithinTheirTimeOutOrAtShutDown) {
  // A blackholed address, in a namespace of the test's own.
  testing::NetNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << ns.error();
  ASSERT_TRUE(ns.ip({"route", "add", "blackhole", "203.0.113.0/24"}));
  SelfHostedServer record;
  record.host = "203.0.113.9";
  record.sshPort = 22;
  record.sshUser = "root";
  record.sshPassword = "x";
  auto start = std::chrono::steady_clock::now();
  auto d = ns.onThread([&] { return dialSelfHostedSSH(record); });
  // The dial's time-out is 25 s; the kernel alone would try for minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_FALSE(d.client);
  EXPECT_EQ(d.fingerprint, "");
  EXPECT_TRUE(errorText(d).starts_with("dial tcp 203.0.113.9:22: ")) << errorText(d);

  // A port that takes connections and never speaks: the 25 s cover the
  // handshake too. Shut-down during such a dial ends it at once.
  testing::SilentListener silent;
  ASSERT_GT(silent.port(), 0);
  const std::string mute = silent.loopback();
  StopSignal shutDown;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(300ms);
    shutDown.stop();
  });
  start = std::chrono::steady_clock::now();
  d = dialSelfHostedSSHAt(record, mute, &shutDown);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(errorText(d), "ssh: handshake failed: operation was canceled");

  start = std::chrono::steady_clock::now();
  d = dialSelfHostedSSHAt(record, mute);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 24s);
  // Ends at its time-out; the margin is for a loaded machine.
  EXPECT_LT(took, 45s);
  EXPECT_EQ(errorText(d), "ssh: handshake failed: i/o timeout");
  EXPECT_EQ(d.fingerprint, "");
}

TEST(SSHTransport, CommandsGiveOutputExitStatusAndTheirArgumentsUnchanged) {
  TestSshd sshd;
  REQUIRE_SSHD(sshd);
  auto d = dialSelfHostedSSH(passwordRecord(sshd));
  ASSERT_TRUE(d.client) << errorText(d);
  RemoteRunner& client = *d.client;

  auto r = runSelfHostedSSHCommand(client, script("printf out; printf err >&2; exit 20"));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "Process exited with status 20");
  ASSERT_TRUE(r.error->find<SelfHostedExitStatus>());
  EXPECT_EQ(r.error->find<SelfHostedExitStatus>()->status, 20);
  EXPECT_EQ(r.output, "outerr");
  EXPECT_EQ(selfHostedCommandError(r.error, r.output), "outerr");

  // The snapshot read: standard output alone, and nothing when it failed.
  r = runSelfHostedSSHCommand(client, script("printf out; printf err >&2"), SelfHostedOutputMode::StandardOutputOnly);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.output, "out");
  r = runSelfHostedSSHCommand(client, script("printf out; exit 32"), SelfHostedOutputMode::StandardOutputOnly);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.output, "");

  const std::vector<std::string> args = {
      "two words", "it's \"quoted\"", "$(touch " + sshd.file("pwned") + ")", "`id`", "line\nbreak\n", "", "\\", "*"};
  std::string want;
  for (const auto& a : args) want += "[" + a + "]";
  r = runSelfHostedSSHCommand(client, script("for a in \"$@\"; do printf '[%s]' \"$a\"; done", args));
  EXPECT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(r.output, want);
  EXPECT_FALSE(fileExists(sshd.file("pwned")));

  // Standard input, and an upload: the bytes never on a command line.
  RemoteCommand cat = script("cat");
  cat.input = std::string("secret\0bytes\n", 13);
  r = runSelfHostedSSHCommandInput(client, cat);
  EXPECT_EQ(r.output, *cat.input);
  const std::string target = sshd.file("uploaded key.pem");
  const std::string key = "-----BEGIN PRIVATE KEY-----\n" + std::string(300000, 'k') + "\n";
  r = runSelfHostedSSHCommandInput(client, remoteUploadCommand(target, key, 0600, 20s));
  EXPECT_FALSE(r.error) << r.error->message() << r.output;
  EXPECT_EQ(*readFile(target), key);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(SSHTransport, StandardOutputIsCappedAndStandardErrorCut) {
  TestSshd sshd;
  REQUIRE_SSHD(sshd);
  auto d = dialSelfHostedSSH(passwordRecord(sshd));
  ASSERT_TRUE(d.client) << errorText(d);
  auto r = runSelfHostedSSHCommand(*d.client, script("head -c 5242880 /dev/zero"));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "远端响应过大，读取已停止");
  EXPECT_EQ(r.output, "");

  r = runSelfHostedSSHCommand(*d.client, script("printf ok; head -c 5242880 /dev/zero | tr '\\0' e >&2"));
  EXPECT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(r.output, "ok" + std::string(16384, 'e'));

  r = runSelfHostedSSHCommand(*d.client, script("head -c 4194304 /dev/zero"));
  EXPECT_FALSE(r.error) << "exactly the cap";
  EXPECT_EQ(r.output.size(), 4194304u);
}

TEST(SSHTransport, ATimedOutCommandLeavesNoProcessOnTheServer) {
  TestSshd sshd;
  REQUIRE_SSHD(sshd);
  auto d = dialSelfHostedSSH(passwordRecord(sshd));
  ASSERT_TRUE(d.client) << errorText(d);
  const std::string pidFile = sshd.file("pids");
  auto start = std::chrono::steady_clock::now();
  auto r = runSelfHostedSSHCommand(*d.client, script(kLongRunner, {pidFile}, 2s));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "命令执行超时（2s）");
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 20s);
  auto pids = pidsIn(pidFile);
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_EQ(survivors(pids), std::vector<pid_t>{});

  // The client goes on serving the next command.
  r = runSelfHostedSSHCommand(*d.client, script("echo next"));
  EXPECT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(r.output, "next\n");
}

TEST(SSHTransport, ShutDownEndsARunningCommandAtOnce) {
  TestSshd sshd;
  REQUIRE_SSHD(sshd);
  auto d = dialSelfHostedSSH(passwordRecord(sshd));
  ASSERT_TRUE(d.client) << errorText(d);
  const std::string pidFile = sshd.file("pids");
  StopSignal shutDown;
  RemoteCommand cmd = script(kLongRunner, {pidFile}, 480s);
  cmd.cancel = &shutDown;
  std::chrono::steady_clock::time_point firedAt;
  std::jthread stopper([&] {
    testing::waitUntil([&] { return pidsIn(pidFile).size() >= 2; }, 4s);
    firedAt = std::chrono::steady_clock::now();
    shutDown.stop();
  });
  auto r = runSelfHostedSSHCommand(*d.client, cmd);
  auto returnedAt = std::chrono::steady_clock::now();
  stopper.join();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "命令执行已取消");
  EXPECT_LT(returnedAt - firedAt, 10s);
  EXPECT_EQ(survivors(pidsIn(pidFile)), std::vector<pid_t>{});
  // Dropping the client closes the connection without waiting either.
  auto start = std::chrono::steady_clock::now();
  d.client.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// The session is cut under a running command (its sshd is killed, as a
// dropped connection would end it): that command and every later one on
// the client say the connection was cut, in the owner's words.
TEST(SSHTransport, ACutSessionIsNamedAsCut) {
  TestSshd sshd;
  REQUIRE_SSHD(sshd);
  auto d = dialSelfHostedSSH(passwordRecord(sshd));
  ASSERT_TRUE(d.client) << errorText(d);
  constexpr const char* kCut = R"(p=$PPID
while [ "$p" -gt 1 ]; do
  case $(cat "/proc/$p/comm") in sshd*) kill -9 "$p"; break ;; esac
  p=$(cut -d' ' -f4 "/proc/$p/stat")
done
sleep 5)";
  for (const char* what : {"cut while it runs", "run after the cut"}) {
    SCOPED_TRACE(what);
    auto r = runSelfHostedSSHCommand(*d.client, script(kCut));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), kSelfHostedConnectionLost);
    EXPECT_TRUE(r.error->find<SelfHostedConnectionLost>());
  }
}

size_t openDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

// However a dial or a client ends, its socket is closed and the server's
// processes for the connection go: the count of both is back where it was.
TEST(SSHTransport, EveryWayAConnectionEndsClosesIt) {
  TestSshd sshd;
  REQUIRE_SSHD(sshd);
  testing::SilentListener silent;
  ASSERT_GT(silent.port(), 0);
  const std::string mute = silent.loopback();
  SelfHostedServer otherKey = passwordRecord(sshd);
  otherKey.hostKeyFingerprint = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

  struct Case {
    const char* what;
    std::function<std::string()> run;  // the error the way ended with
    std::string error;
  } cases[] = {
      {"commands run, client dropped",
       [&] {
         auto d = dialSelfHostedSSH(passwordRecord(sshd));
         if (!d.client) return errorText(d);
         auto r = runSelfHostedSSHCommand(*d.client, script("true"));
         return r.error ? r.error->message() : "";
       },
       ""},
      {"a command timed out",
       [&] {
         auto d = dialSelfHostedSSH(passwordRecord(sshd));
         if (!d.client) return errorText(d);
         auto r = runSelfHostedSSHCommand(*d.client, script("sleep 30", {}, 1s));
         return r.error ? r.error->message() : "";
       },
       "命令执行超时（1s）"},
      {"login refused", [&] { return errorText(dialSelfHostedSSH(passwordRecord(sshd, "wrong"))); },
       "ssh: handshake failed: ssh: unable to authenticate, attempted methods [none password], no supported "
       "methods remain"},
      {"host key refused", [&] { return errorText(dialSelfHostedSSH(otherKey)); },
       "ssh: handshake failed: SSH 主机密钥已变化，期望 SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA，实际 " +
           sshd.hostKeyFingerprint()},
      {"a silent server, timed out",
       [&] {
         SshConnectOptions o;
         o.address = mute;
         o.user = "root";
         o.auth = {SshAuthMethod{SshAuthMethod::Kind::Password, "x", nullptr}};
         o.timeout = 1s;
         auto r = sshConnect(o);
         return r.error ? r.error->message() : "";
       },
       "ssh: handshake failed: i/o timeout"},
      {"a silent server, shut down",
       [&] {
         StopSignal shutDown;
         std::jthread stopper([&] {
           std::this_thread::sleep_for(200ms);
           shutDown.stop();
         });
         return errorText(dialSelfHostedSSHAt(passwordRecord(sshd), mute, &shutDown));
       },
       "ssh: handshake failed: operation was canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t fds = openDescriptors(), sessions = sshd.sessionProcesses();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c.run(), c.error);
    EXPECT_TRUE(testing::waitUntil([&] { return openDescriptors() == fds; }, 10s))
        << openDescriptors() << " descriptors open, " << fds << " before";
    EXPECT_TRUE(testing::waitUntil([&] { return sshd.sessionProcesses() == sessions; }, 10s))
        << sshd.sessionProcesses() << " server processes, " << sessions << " before";
  }
}

}  // namespace
}  // namespace korb
